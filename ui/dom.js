// Small helpers every part of the window uses to read the state and build its DOM.

export function $(id) {
  return document.getElementById(id);
}

// Lists of the state may come as null; they count as empty.
export function list(v) {
  return Array.isArray(v) ? v : [];
}

// A list of records: entries that are not objects are left out.
export function records(v) {
  return list(v).filter((o) => o !== null && typeof o === 'object' && !Array.isArray(o));
}

export function text(v) {
  return v === null || v === undefined ? '' : String(v);
}

export function has(v) {
  return v !== null && v !== undefined;
}

// el('div', {class: 'x', title: 't'}, child, 'text', ...): builds DOM without parsing any outside
// text as markup.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const k of Object.keys(attrs)) {
      const v = attrs[k];
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else if (v === true) node.setAttribute(k, '');
      else node.setAttribute(k, String(v));
    }
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return node;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

export function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const k of Object.keys(attrs || {})) node.setAttribute(k, String(attrs[k]));
  for (const c of children) if (c) node.appendChild(c);
  return node;
}

export function icon(name) {
  return svg('svg', { class: 'ic', 'aria-hidden': 'true' }, svg('use', { href: '#' + name }));
}

// Rebuilding part of the window must not throw a keyboard user out of it: the element that had
// the focus is found again by its data-focus key.
export function keepFocus(box, rebuild) {
  const a = document.activeElement;
  const key = a && box.contains(a) ? a.getAttribute('data-focus') : null;
  rebuild();
  if (!key || box.contains(a)) return;
  const again = box.querySelector('[data-focus="' + CSS.escape(key) + '"]');
  if (again && !again.disabled) again.focus();
}
