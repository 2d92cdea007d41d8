// Today's orders as the portal lists them, the day's figures above them, and the count in the top
// bar of failed orders the shop keeper has not looked at yet. The list is drawn again only when
// it changed, and then only the rows that changed. Reads: today.
import { $, el, list, text, has } from './dom.js';
import { t, money, lang, agentText } from './i18n.js';

// The failed orders already looked at, so that a reload does not count them again.
const SEEN_KEY = 'agentSeenFailures';
const STATUS_CLASS = {
  printed: 'chip',
  pending: 'chip warn',
  processing: 'chip blue',
  awaiting_approval: 'chip warn',
  failed: 'chip bad',
  rejected: 'chip bad',
  expired: 'chip grey',
  awaiting_confirmation: 'chip grey',
};
const FIELDS = ['job_id', 'order_label', 'printer_type', 'status', 'pages', 'copies', 'price', 'time', 'reason', 'reason_code'];

let drawn = null; // the rows drawn last
let drawnList = null; // the list they came from: the same list again (the agent left it out) is no news
let drawnLang = '';
const rows = new Map(); // row key -> { node, sig }
let failedKeys = [];
let unseen = new Set();

function sameRows(a, b) {
  if (!a || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (!x || !y) return false;
    for (const f of FIELDS) if (x[f] !== y[f]) return false;
  }
  return true;
}

function failureKey(o) {
  return has(o.job_id) && o.job_id !== 0 ? 'job:' + o.job_id : 'label:' + text(o.order_label);
}

function loadSeen() {
  try {
    const v = JSON.parse(window.localStorage.getItem(SEEN_KEY) || '[]');
    return new Set(Array.isArray(v) ? v.map(String) : []);
  } catch {
    return new Set();
  }
}

export function renderToday(s, force) {
  const today = list(s.today);
  if (!force && drawnLang === lang() && (today === drawnList || sameRows(drawn, today))) return;
  drawnList = today;
  drawn = today.map((o) => (o && typeof o === 'object' ? { ...o } : {}));
  drawnLang = lang();
  $('orderCount').textContent = String(today.length);
  figures(today);
  drawRows(today, force);
  attention(today);
}

function figures(today) {
  let printed = 0;
  let failed = 0;
  let rejected = 0;
  let earned = 0;
  for (const o of today) {
    if (!o) continue;
    if (o.status === 'printed') {
      printed++;
      const p = Number(o.price);
      if (has(o.price) && Number.isFinite(p)) earned += p;
    } else if (o.status === 'failed') failed++;
    else if (o.status === 'rejected') rejected++;
  }
  $('figPrinted').textContent = String(printed);
  $('figFailed').textContent = String(failed);
  $('figRejected').textContent = String(rejected);
  $('figMoney').textContent = money(earned);
}

function rowSig(o) {
  return FIELDS.map((f) => JSON.stringify(o[f] ?? null)).join('\u0001');
}

function row(o) {
  const type = text(o.printer_type);
  const short = t('short.' + type) === 'short.' + type ? type : t('short.' + type);
  const what = short + (has(o.pages) ? t('today.pages', o.pages, text(o.copies)) : t('today.copies', text(o.copies)));
  const when = text(o.time) + (has(o.price) ? ' \u00b7 ' + money(o.price) : '');
  const status = text(o.status);
  const chip = t('chip.' + status) === 'chip.' + status ? status : t('chip.' + status);
  const reason = text(o.reason);
  return el(
    'li',
    { class: 'today-row' + (status === 'failed' ? ' failed' : '') },
    el('b', { class: 'today-label' }, text(o.order_label)),
    el(
      'div',
      { class: 'today-mid' },
      el('div', null, what),
      el('small', null, when),
      reason ? el('p', { class: 'today-reason' }, agentText(reason, text(o.reason_code))) : null
    ),
    el('span', { class: STATUS_CLASS[status] || 'chip grey' }, chip)
  );
}

function drawRows(today, force) {
  const box = $('orders');
  if (today.length === 0) {
    rows.clear();
    box.replaceChildren(el('li', { class: 'today-empty' }, el('b', null, t('today.none')), el('span', null, t('today.noneSub'))));
    return;
  }
  const nodes = [];
  const keys = new Set();
  today.forEach((o, i) => {
    if (!o || typeof o !== 'object') o = {};
    let key = failureKey(o);
    if (keys.has(key)) key += '#' + i;
    keys.add(key);
    const sig = rowSig(o);
    let r = rows.get(key);
    if (!r || r.sig !== sig || force) {
      const node = row(o);
      if (r) r.node.replaceWith(node);
      r = { node, sig, key };
      rows.set(key, r);
    }
    nodes.push(r.node);
  });
  for (const [key, r] of rows) {
    if (!keys.has(key)) {
      r.node.remove();
      rows.delete(key);
    }
  }
  for (const child of [...box.children]) if (!child.classList.contains('today-row')) child.remove();
  // Rows that kept their place are not touched; a new order at the top is one insertion.
  for (let i = 0; i < nodes.length; i++) {
    const at = box.children[i];
    if (at !== nodes[i]) box.insertBefore(nodes[i], at || null);
  }
  while (box.children.length > nodes.length) box.lastElementChild.remove();
}

function attention(today) {
  failedKeys = today.filter((o) => o && o.status === 'failed').map(failureKey);
  const seen = loadSeen();
  unseen = new Set(failedKeys.filter((k) => !seen.has(k)));
  showAttention();
}

function showAttention() {
  const btn = $('attnBtn');
  btn.hidden = unseen.size === 0;
  btn.textContent = unseen.size ? t('top.attention', unseen.size) : '';
  for (const r of rows.values()) r.node.classList.toggle('unseen', unseen.has(r.key));
}

// Today's orders were opened: every failure in them now counts as looked at.
function looked() {
  if (!unseen.size) return;
  try {
    window.localStorage.setItem(SEEN_KEY, JSON.stringify(failedKeys));
  } catch {
    // Storage switched off: they count as looked at for this window only.
  }
  unseen = new Set();
  showAttention();
}

function openToday() {
  const first = [...rows.values()].find((r) => unseen.has(r.key));
  $('todayCard').scrollIntoView({ block: 'start' });
  if (first) first.node.scrollIntoView({ block: 'nearest' });
  $('ordersBox').focus({ preventScroll: true });
  looked();
}

export function initToday() {
  $('attnBtn').addEventListener('click', openToday);
  $('ordersBox').addEventListener('focus', looked);
  $('todayCard').addEventListener('pointerdown', looked);
}
