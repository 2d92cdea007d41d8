// The printer set-up card: one card per print type with its printers, the working copy of the
// slots being edited, Save, Sync now, Refresh printers, and the print path in use. Reads: slots,
// slots_rev, types, printers, printer_states, default_printer, rates, print_path.
import { $, el, icon, list, text, keepFocus } from './dom.js';
import { t, money, lang } from './i18n.js';
import { toast } from './toast.js';
import { api, usable, errorOf } from './api.js';
import { refresh, lastState } from './poll.js';

let work = null; // working copy of the slots
let dirty = false; // unsaved changes in the working copy or the autostart box
let copiedRev = -1; // slots_rev the working copy was taken from
let sig = '';

export function isDirty() {
  return dirty;
}

export function markDirty() {
  dirty = true;
  $('dirtyNote').hidden = false;
}

export function dropWorkCopy() {
  work = null;
  dirty = false;
}

function emptySlot() {
  return { enabled: false, printer: '', printer_high: '', duplex_mode: 'auto' };
}

export function renderSlots(s, force) {
  const types = list(s.types);
  if (!work || (!dirty && s.slots_rev !== copiedRev)) {
    work = JSON.parse(JSON.stringify(s.slots && typeof s.slots === 'object' ? s.slots : {}));
    copiedRev = s.slots_rev;
  }
  for (const type of types) if (!work[type] || typeof work[type] !== 'object') work[type] = emptySlot();
  $('dirtyNote').hidden = !dirty;

  const path = text(s.print_path);
  $('printPath').hidden = !path;
  $('printPath').textContent = path ? t('ps.path.' + path) : '';

  const now = JSON.stringify([lang(), work, s.printers, s.printer_states, s.default_printer, s.rates, types]);
  if (now === sig && !force) return;
  sig = now;
  const box = $('slots');
  keepFocus(box, () => box.replaceChildren(...types.map((type) => slotCard(s, type))));
  fitMissing();
}

export function forgetDrawing() {
  sig = '';
}

const TYPE_NUMBER = { bw: 1, color: 2, duplex: 3, a3: 4, photo: 5 };

function slotCard(s, type) {
  const title = t('type.' + type) === 'type.' + type ? type : t('type.' + type);
  const sub = t('typeSub.' + type) === 'typeSub.' + type ? '' : t('typeSub.' + type);
  const slot = work[type];
  const on = !!slot.enabled;
  const idBase = 'slot-' + type;
  const num = TYPE_NUMBER[type] || '';

  const sw = el('input', {
    class: 'switch',
    type: 'checkbox',
    role: 'switch',
    'aria-label': t('slot.offer', title),
    'data-focus': type + ':on',
  });
  sw.checked = on;
  sw.addEventListener('change', () => {
    slot.enabled = sw.checked;
    markDirty();
    renderSlots(lastState() || s, true);
  });

  const card = el(
    'section',
    { class: 'slot ' + (on ? 'on' : 'off'), 'data-type': type, 'aria-labelledby': idBase + '-title' },
    el(
      'div',
      { class: 'slot-head' },
      el('span', { class: 'slot-num', 'aria-hidden': 'true' }, String(num)),
      el('div', { class: 'slot-names' }, el('b', { id: idBase + '-title' }, title), el('small', null, sub)),
      sw
    )
  );

  if (!on) {
    card.appendChild(el('p', { class: 'slot-off-line' }, t('slot.off')));
    return card;
  }

  const gear = el(
    'button',
    {
      class: 'gear',
      type: 'button',
      title: t('slot.gear'),
      'aria-label': t('slot.gearName'),
      'data-focus': type + ':gear',
    },
    icon('i-gear')
  );
  gear.addEventListener('click', () => {
    const state = lastState() || s;
    const printer = slot.printer || text(state.default_printer);
    api('/api/printer-prefs', { printer }).catch(() => toast(t('call.noReply'), true));
  });
  card.appendChild(
    el(
      'div',
      null,
      el('label', { class: 'slot-label', for: idBase + '-printer' }, t('slot.printer')),
      el('div', { class: 'pick-row' }, printerSelect(s, slot, 'printer', t('slot.default'), idBase + '-printer', type), gear),
      printerStateLine(s, text(slot.printer) || text(s.default_printer), idBase + '-printer-state')
    )
  );

  if (type === 'duplex') {
    const modes = el('fieldset', { class: 'modes' }, el('legend', { class: 'slot-label' }, t('slot.mode')));
    for (const [value, key] of [
      ['auto', 'slot.auto'],
      ['manual', 'slot.manual'],
    ]) {
      const radio = el('input', { type: 'radio', name: idBase + '-mode', value, 'data-focus': type + ':mode:' + value });
      radio.checked = slot.duplex_mode === value;
      radio.addEventListener('change', () => {
        if (!radio.checked) return;
        slot.duplex_mode = value;
        markDirty();
        sig = '';
      });
      modes.appendChild(el('label', null, radio, t(key)));
    }
    card.appendChild(modes);
  }

  card.appendChild(
    el(
      'div',
      null,
      el('label', { class: 'slot-label', for: idBase + '-high' }, t('slot.high')),
      printerSelect(s, slot, 'printer_high', t('slot.same'), idBase + '-high', type),
      text(slot.printer_high) ? printerStateLine(s, text(slot.printer_high), idBase + '-high-state') : null
    )
  );

  if (type === 'photo') card.appendChild(el('p', { class: 'slot-note' }, t('slot.photoNote')));
  if (type === 'a3') card.appendChild(el('p', { class: 'slot-note' }, t('slot.a3Note')));

  const rates = s.rates && typeof s.rates === 'object' ? s.rates : null;
  if (rates && rates[type] !== null && rates[type] !== undefined) {
    card.appendChild(el('p', { class: 'rate' }, t('slot.rate', money(rates[type]))));
  }
  return card;
}

const STATE_WORDS = { paused: 'state.paused', stopped: 'state.stopped', offline: 'state.offline' };
const REASON_WORDS = ['out-of-paper', 'paper-jam', 'door-open', 'toner-low', 'toner-empty', 'ink-low', 'ink-empty'];
const MINOR_REASONS = ['toner-low', 'ink-low'];

// What stands in the way of printing on this printer, as of the last printer refresh; nothing
// when it is ready.
function printerStateLine(s, name, id) {
  const states = s.printer_states && typeof s.printer_states === 'object' ? s.printer_states : null;
  const st = name && states && Object.prototype.hasOwnProperty.call(states, name) ? states[name] : null;
  if (!st || typeof st !== 'object') return null;
  const words = [];
  if (STATE_WORDS[st.state]) words.push(t(STATE_WORDS[st.state]));
  if (st.accepting === false) words.push(t('state.notAccepting'));
  let minor = words.length === 0;
  for (const r of list(st.reasons)) {
    if (!REASON_WORDS.includes(r)) continue;
    words.push(t('reason.' + r));
    if (!MINOR_REASONS.includes(r)) minor = false;
  }
  if (!words.length) return null;
  return el('p', { class: 'printer-state' + (minor ? ' minor' : ''), id, role: 'status' }, words.join(' \u00b7 '));
}

function printerSelect(s, slot, field, firstLabel, id, type) {
  const value = text(slot[field]);
  const sel = el('select', { class: 'select', id, 'data-focus': type + ':' + field });
  sel.appendChild(el('option', { value: '' }, firstLabel));
  const names = list(s.printers).map(text);
  for (const name of names) sel.appendChild(el('option', { value: name }, name));
  if (value && !names.includes(value)) {
    sel.appendChild(el('option', { value, class: 'missing' }, value + ' ' + t('slot.notFound')));
    sel.classList.add('has-missing');
  }
  sel.value = value;
  sel.title = sel.selectedOptions[0]?.textContent || '';
  sel.addEventListener('change', () => {
    slot[field] = sel.value;
    sel.title = sel.selectedOptions[0]?.textContent || '';
    markDirty();
  });
  return sel;
}

// A printer that is no longer installed must say so however narrow its picker: when the whole
// entry does not fit, the name is shortened in the middle and "(not found)" kept whole.
const measure = document.createElement('canvas').getContext('2d');
const ARROW_PX = 30; // the picker's own arrow and the space beside it

function fitMissing() {
  for (const sel of document.querySelectorAll('#slots select.has-missing')) {
    const opt = sel.querySelector('option.missing');
    if (!opt) continue;
    const full = opt.textContent;
    const tail = ' ' + t('slot.notFound');
    const name = full.slice(0, full.length - tail.length);
    const cs = getComputedStyle(sel);
    measure.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
    const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - ARROW_PX;
    if (room <= 0 || measure.measureText(full).width <= room) {
      opt.removeAttribute('label');
      continue;
    }
    let keep = name.length;
    const shown = (n) => name.slice(0, Math.ceil(n / 2)) + '\u2026' + name.slice(name.length - Math.floor(n / 2)) + tail;
    while (keep > 0 && measure.measureText(shown(keep)).width > room) keep--;
    opt.label = keep > 0 ? shown(keep) : '\u2026' + tail;
  }
}

function save() {
  const btn = $('saveBtn');
  btn.disabled = true;
  api('/api/save', { slots: work || {}, autostart: $('autoStart').checked }).then(
    (r) => {
      btn.disabled = false;
      if (!usable(r)) return toast(t('call.noReply'), true);
      if (!r.ok) return toast(errorOf(r, t('ps.notSaved')), true);
      dirty = false;
      copiedRev = -1;
      sig = '';
      $('dirtyNote').hidden = true;
      toast(t('ps.saved'));
      refresh();
    },
    () => {
      btn.disabled = false;
      toast(t('call.noReply'), true);
    }
  );
}

function simpleCall(path, okKey) {
  api(path, {}).then(
    () => {
      toast(t(okKey));
      refresh();
    },
    () => toast(t('call.noReply'), true)
  );
}

export function initPrinters() {
  $('saveBtn').addEventListener('click', save);
  $('syncBtn').addEventListener('click', () => simpleCall('/api/sync', 'ps.synced'));
  $('refreshPrinters').addEventListener('click', () => simpleCall('/api/refresh-printers', 'ps.refreshed'));
  if (typeof ResizeObserver === 'function') new ResizeObserver(fitMissing).observe($('slots'));
}
