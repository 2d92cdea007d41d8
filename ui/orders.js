// The order center: a card for each order in work and for each one just finished, the counter
// approval switch and the chime. Cards stay where they are: a card keeps its place while its order
// moves on, a new one joins at the end, one that leaves keeps its place while the pointer is over
// the list (for a moment at most), and a button whose card appeared or moved a moment ago ignores
// a tap, so a second tap never lands on an order the shop keeper did not mean.
// Reads: approvals, printing, active_order, queued, incoming, recent, counter_approval.
import { $, el, icon, list, records, text, has, keepFocus } from './dom.js';
import { t, money, agentText, applyStatic, lang, fileSize } from './i18n.js';
import { toast } from './toast.js';
import { api, usable, errorOf } from './api.js';
import { refresh } from './poll.js';
import { chime } from './sound.js';

const FINISHED = new Set(['done', 'failed', 'rejected']);
const SHOW_FINISHED_MS = 10000;
const MAX_WITH_FINISHED = 4;
const SETTLE_MS = 600; // a tap on a button whose card appeared or moved this recently does nothing
const LEAVE_HOLD_MS = 2500; // longest a leaving card keeps its place under the pointer
const FLIP_WAIT_MS = 15 * 60 * 1000; // the agent waits this long for Continue
const STEP_ICON = ['\u{1F4C4}', '\u23F1', '\u{1F5A8}', '\u{1F5D1}', '\u2601', '\u2714'];

const chimed = new Set(); // approvals the chime has sounded for
const firstSeen = new Map(); // job id -> ms when first seen in recent
let firstRender = true;
const cards = new Map(); // job id -> { node, sig, top, movedAt, leaving, leftAt }
const busy = new Set(); // job ids whose decision or Continue is out, until the state after it is drawn
const flipSeen = new Map(); // job id and flip message -> ms when that wait was first seen
let caPending = false; // a counter-approval change is on its way
let pointerIn = false;
let lastDrawn = null;
let expireTimer = 0;
let leaveTimer = 0;
let settleTimer = 0;
let flipTimer = 0;

function ordersToShow(s) {
  const out = [];
  const seen = new Set();
  const add = (o, kind) => {
    if (!o || typeof o !== 'object' || Array.isArray(o) || seen.has(o.job_id)) return;
    seen.add(o.job_id);
    out.push({ o, kind });
  };
  for (const o of records(s.approvals)) add(o, 'order');
  // All orders printing now, one per printer; an agent that knows only one sends active_order.
  add(s.active_order, 'order');
  for (const o of records(s.printing)) add(o, 'order');
  for (const o of records(s.queued)) add(o, 'order');
  for (const o of records(s.incoming)) add(o, 'incoming');
  const now = Date.now();
  for (const o of records(s.recent)) {
    if (!firstSeen.has(o.job_id)) firstSeen.set(o.job_id, now);
    if (now - firstSeen.get(o.job_id) < SHOW_FINISHED_MS && out.length < MAX_WITH_FINISHED) add(o, 'order');
  }
  return out;
}

export function renderOrderCenter(s) {
  lastDrawn = s;
  if (firstRender) {
    // Results from before the window opened are not news.
    for (const o of records(s.recent)) firstSeen.set(o.job_id, 1);
    firstRender = false;
  }
  const want = ordersToShow(s);
  const approvals = records(s.approvals);

  let fresh = false;
  for (const o of approvals) {
    if (!chimed.has(o.job_id)) {
      chimed.add(o.job_id);
      fresh = true;
    }
  }
  // The pages of a manual double-sided order wait to be turned: once for each wait.
  const flips = new Set();
  for (const { o } of want) {
    if (o.status !== 'flip') continue;
    const k = o.job_id + '\n' + text(o.message);
    flips.add(k);
    if (!flipSeen.has(k)) {
      flipSeen.set(k, performance.now());
      fresh = true;
    }
  }
  for (const k of [...flipSeen.keys()]) if (!flips.has(k)) flipSeen.delete(k);
  if (fresh) chime();

  const n = approvals.length;
  $('orderCenter').classList.toggle('attn', n > 0);
  const printingNow = !!s.active_order || records(s.printing).length > 0;
  $('ocSub').textContent = n >= 1 ? t('oc.waiting', n) : printingNow ? t('oc.printing') : t('oc.empty');
  $('ocIdleTxt').textContent = s.counter_approval ? t('oc.manual') : t('oc.auto');
  if (!caPending) setCounterSwitch(!!s.counter_approval);

  updateCards(want);
  $('ocIdle').hidden = want.length > 0;
  scheduleExpiry(s);
  scheduleFlipClock();
}

// Everything drawn again, as after a change of language.
export function redrawOrders() {
  for (const c of cards.values()) c.sig = '';
  if (lastDrawn) renderOrderCenter(lastDrawn);
}

function cardSig(w) {
  const o = w.o;
  if (w.kind === 'incoming') return JSON.stringify([lang(), 'in', o.order_label, o.printer_type, o.bytes, o.total]);
  return JSON.stringify([
    lang(),
    o.status,
    o.message,
    o.message_code,
    o.steps,
    o.label,
    o.filename,
    o.mobile,
    o.type,
    o.pages,
    o.copies,
    o.price,
  ]);
}

function updateCards(want) {
  const box = $('ocList');
  const now = performance.now();
  const wanted = new Set(want.map((w) => w.o.job_id));
  for (const [id, c] of cards) {
    if (wanted.has(id) || c.leaving) continue;
    c.leaving = true;
    c.leftAt = now;
    c.node.classList.add('leaving');
    c.node.inert = true;
    c.node.setAttribute('aria-hidden', 'true');
  }
  for (const w of want) {
    const id = w.o.job_id;
    let c = cards.get(id);
    if (c && c.leaving) {
      c.leaving = false;
      c.node.classList.remove('leaving');
      c.node.inert = false;
      c.node.removeAttribute('aria-hidden');
    }
    if (!c) {
      c = { node: el('article', { 'data-job': text(id) }), sig: '', top: null, movedAt: now, leaving: false, leftAt: 0 };
      cards.set(id, c);
      box.appendChild(c.node);
    }
    const sig = cardSig(w);
    if (sig !== c.sig) {
      c.sig = sig;
      keepFocus(c.node, () => fill(c, w));
      settling(c, now);
    }
  }
  collapseLeaving();
  measure();
}

function collapseLeaving() {
  const now = performance.now();
  let next = Infinity;
  let gone = false;
  for (const [id, c] of [...cards]) {
    if (!c.leaving) continue;
    if (!pointerIn || now - c.leftAt >= LEAVE_HOLD_MS) {
      c.node.remove();
      cards.delete(id);
      gone = true;
    } else {
      next = Math.min(next, c.leftAt + LEAVE_HOLD_MS - now);
    }
  }
  clearTimeout(leaveTimer);
  if (next < Infinity) leaveTimer = setTimeout(collapseLeaving, next);
  if (gone) measure();
}

// Where a card is laid out on the page, its entry motion and the page's scrolling left out.
function layoutTop(node) {
  let y = 0;
  for (let n = node; n; n = n.offsetParent) y += n.offsetTop;
  return y;
}

// Notes each card whose place on the page changed since the last look: its buttons wait a
// moment before they take a tap.
function measure() {
  const now = performance.now();
  for (const c of cards.values()) {
    const top = layoutTop(c.node);
    if (c.top !== null && Math.abs(top - c.top) > 0.5) settling(c, now);
    c.top = top;
  }
}

function settling(c, now) {
  c.movedAt = now;
  c.node.setAttribute('data-settling', '');
  clearTimeout(settleTimer);
  settleTimer = setTimeout(settled, SETTLE_MS);
}

function settled() {
  const now = performance.now();
  let next = Infinity;
  for (const c of cards.values()) {
    if (!c.node.hasAttribute('data-settling')) continue;
    const left = c.movedAt + SETTLE_MS - now;
    if (left <= 0) c.node.removeAttribute('data-settling');
    else next = Math.min(next, left);
  }
  if (next < Infinity) settleTimer = setTimeout(settled, next);
}

// A finished card leaves 10 s after it was first seen, whether or not the agent has news then.
function scheduleExpiry(s) {
  clearTimeout(expireTimer);
  const now = Date.now();
  let due = Infinity;
  for (const o of records(s.recent)) {
    const seen = firstSeen.get(o.job_id);
    if (seen && cards.has(o.job_id) && now - seen < SHOW_FINISHED_MS) due = Math.min(due, seen + SHOW_FINISHED_MS - now);
  }
  if (due < Infinity) expireTimer = setTimeout(() => lastDrawn && renderOrderCenter(lastDrawn), due);
}

// ---------- one card ----------

function fact(caption, value, cls) {
  return el('div', { class: 'fact' + (cls ? ' ' + cls : '') }, el('small', null, caption), el('b', null, value));
}

function stepItem(st, i, nameOverride) {
  const state = text(st && st.state) || 'todo';
  let bubble;
  if (state === 'active') bubble = el('span', { class: 'bubble' }, el('span', { class: 'spinner' }));
  else if (state === 'done') bubble = el('span', { class: 'bubble' }, icon('i-check'));
  else if (state === 'error') bubble = el('span', { class: 'bubble' }, '\u2715');
  else bubble = el('span', { class: 'bubble', 'aria-hidden': 'true' }, STEP_ICON[i] || '\u2022');
  const time = text(st && st.time);
  const short = nameOverride || (i < 6 ? t('step.' + i) : text(st && st.name));
  return el(
    'li',
    { class: state, title: text(st && st.name) || null },
    bubble,
    el('span', { class: 'step-name' }, short),
    time ? el('span', { class: 'step-time' }, time) : null
  );
}

function guarded(c, action) {
  return (e) => {
    // A keyboard press goes to the focused button, which follows its order wherever it moves.
    if (e.detail !== 0 && performance.now() - c.movedAt < SETTLE_MS) return;
    action();
  };
}

function fill(c, w) {
  const o = w.o;
  const id = o.job_id;
  if (w.kind === 'incoming') return fillIncoming(c, o);
  const status = text(o.status);
  const label = text(o.label);
  const finished = FINISHED.has(status);
  const file = text(o.filename);
  const mobile = text(o.mobile);
  c.node.className = 'order ' + status + (finished ? ' finished' : '');
  c.node.setAttribute('aria-label', t('order.label', label));
  const kids = [
    el(
      'div',
      { class: 'order-head' },
      el('span', { class: 'order-icon' }, icon(status === 'done' ? 'i-check' : 'i-printer')),
      el(
        'div',
        { class: 'order-title' },
        el('div', { class: 'order-mode' }, t('mode.' + status) === 'mode.' + status ? status : t('mode.' + status)),
        el('div', { class: 'order-label' }, t('order.label', label)),
        el('div', { class: 'order-file', title: file }, file + (mobile ? '  \u00b7  ' + mobile : ''))
      ),
      el(
        'div',
        { class: 'facts' },
        fact(t('fact.type'), typeShort(o.type) || '-'),
        fact(t('fact.pages'), has(o.pages) ? String(o.pages) : '?'),
        fact(t('fact.copies'), text(o.copies)),
        fact(t('fact.amount'), has(o.price) ? money(o.price) : '\u20B9 ?', 'amount')
      )
    ),
    el('ol', { class: 'track', 'aria-label': t('order.progress') }, ...list(o.steps).map((st, i) => stepItem(st, i))),
  ];
  const msg = agentText(o.message, text(o.message_code));
  if (msg) {
    const bad = status === 'failed' || status === 'rejected';
    kids.push(el('div', { class: 'order-msg' + (bad ? ' bad' : ''), role: bad ? 'alert' : 'status' }, msg));
  }
  if (status === 'flip') kids.push(flipHelp(o));
  const off = busy.has(id);
  if (status === 'waiting') {
    const approve = el(
      'button',
      { class: 'btn green grow', type: 'button', 'data-focus': id + ':approve', disabled: off },
      icon('i-printer'),
      t('order.approve')
    );
    const reject = el('button', { class: 'btn red', type: 'button', 'data-focus': id + ':reject', disabled: off }, t('order.reject'));
    approve.addEventListener('click', guarded(c, () => decide(c, o, 'approve')));
    reject.addEventListener('click', guarded(c, () => decide(c, o, 'reject')));
    kids.push(el('div', { class: 'order-acts' }, approve, reject));
  } else if (status === 'flip') {
    const cont = el(
      'button',
      { class: 'btn gold grow', type: 'button', 'data-focus': id + ':continue', disabled: off },
      t('order.continue')
    );
    cont.addEventListener('click', guarded(c, () => continueFlip(c, o)));
    kids.push(el('div', { class: 'order-acts' }, cont));
  }
  c.node.replaceChildren(...kids);
}

function typeShort(type) {
  const key = 'short.' + text(type);
  return t(key) === key ? text(type) : t(key);
}

function fillIncoming(c, o) {
  const label = text(o.order_label);
  const bytes = Math.max(0, Number(o.bytes) || 0);
  const total = Math.max(0, Number(o.total) || 0);
  c.node.className = 'order incoming';
  c.node.setAttribute('aria-label', t('order.label', label));
  const pct = total > 0 ? Math.min(100, Math.floor((bytes * 100) / total)) : null;
  const bar = el('div', {
    class: 'dl-bar' + (pct === null ? ' unknown' : ''),
    role: 'progressbar',
    'aria-label': t('download.bar'),
    'aria-valuemin': 0,
    'aria-valuemax': 100,
    'aria-valuenow': pct === null ? null : pct,
  });
  const fillBar = el('span');
  if (pct !== null) fillBar.style.width = pct + '%';
  bar.appendChild(fillBar);
  const steps = [{ state: 'active' }, {}, {}, {}, {}, {}];
  c.node.replaceChildren(
    el(
      'div',
      { class: 'order-head' },
      el('span', { class: 'order-icon' }, icon('i-download')),
      el(
        'div',
        { class: 'order-title' },
        el('div', { class: 'order-mode' }, t('mode.downloading')),
        el('div', { class: 'order-label' }, t('order.label', label))
      ),
      el('div', { class: 'facts' }, fact(t('fact.type'), typeShort(o.printer_type) || '-'))
    ),
    el(
      'ol',
      { class: 'track', 'aria-label': t('order.progress') },
      ...steps.map((st, i) => stepItem(st, i, i === 0 ? t('step.downloading') : null))
    ),
    el(
      'div',
      { class: 'dl' },
      bar,
      el(
        'span',
        { class: 'dl-text' },
        pct === null ? t('download.sofar', fileSize(bytes)) : t('download.of', fileSize(bytes), fileSize(total), pct)
      )
    )
  );
}

// The countdown of the 15 minutes and the picture of how to turn the stack.
function flipHelp(o) {
  const pic = document.getElementById('flipPicture').content.cloneNode(true);
  applyStatic(pic);
  return el(
    'div',
    { class: 'flip-help' },
    el('p', { class: 'flip-left', role: 'timer', 'data-flip': o.job_id + '\n' + text(o.message) }, flipLeftText(o.job_id + '\n' + text(o.message))),
    pic
  );
}

function flipLeftText(key) {
  const start = flipSeen.get(key) ?? performance.now();
  const left = FLIP_WAIT_MS - (performance.now() - start);
  if (left <= 0) return t('flip.over');
  const secs = Math.ceil(left / 1000);
  return t('flip.left', Math.floor(secs / 60) + ':' + String(secs % 60).padStart(2, '0'));
}

function scheduleFlipClock() {
  const any = flipSeen.size > 0;
  if (any && !flipTimer) {
    flipTimer = setInterval(() => {
      for (const p of document.querySelectorAll('#ocList .flip-left')) p.textContent = flipLeftText(p.getAttribute('data-flip'));
    }, 1000);
  } else if (!any && flipTimer) {
    clearInterval(flipTimer);
    flipTimer = 0;
  }
}

// ---------- the buttons ----------

function setBusy(id, on) {
  const c = cards.get(id);
  if (!c) return;
  for (const b of c.node.querySelectorAll('.order-acts button')) b.disabled = on;
}

// The card's buttons stay off until the agent has answered and the state after that is drawn.
function settle(id) {
  refresh().then(() => {
    busy.delete(id);
    setBusy(id, false);
  });
}

function decide(c, o, decision) {
  const id = o.job_id;
  const label = text(o.label);
  if (busy.has(id)) return;
  if (decision === 'reject' && !window.confirm(t('order.rejectAsk', label))) return;
  busy.add(id);
  setBusy(id, true);
  const again = (msg) => {
    busy.delete(id);
    setBusy(id, false);
    toast(msg, true);
  };
  api('/api/decision', { job_id: id, decision }).then(
    (r) => {
      if (!usable(r)) return again(t('call.noReply'));
      if (!r.ok) return again(errorOf(r, t('order.notPassed')));
      toast(decision === 'approve' ? t('order.approved', label) : t('order.wasRejected', label));
      c.sig = '';
      settle(id);
    },
    () => again(t('call.noReply'))
  );
}

function continueFlip(c, o) {
  const id = o.job_id;
  if (busy.has(id)) return;
  busy.add(id);
  setBusy(id, true);
  api('/api/continue', { job_id: id }).then(
    () => {
      c.sig = '';
      settle(id);
    },
    () => {
      toast(t('call.noReply'), true);
      c.sig = '';
      settle(id);
    }
  );
}

// ---------- counter approval ----------

function setCounterSwitch(on) {
  $('counterApproval').checked = on;
  $('caTxt').textContent = on ? t('oc.on') : t('oc.off');
}

function counterApproval() {
  const on = $('counterApproval').checked;
  $('caTxt').textContent = on ? t('oc.on') : t('oc.off');
  caPending = true;
  const back = () => setCounterSwitch(!on);
  api('/api/counter-approval', { on })
    .then(
      (r) => {
        if (!usable(r)) {
          back();
          toast(t('call.noReply'), true);
        } else if (!r.ok) {
          back();
          toast(errorOf(r, t('call.caFailed')), true);
        } else {
          toast(on ? t('call.caOn') : t('call.caOff'));
        }
      },
      () => {
        back();
        toast(t('call.noReply'), true);
      }
    )
    .then(() => {
      caPending = false;
      refresh();
    });
}

// ---------- the lost agent ----------

export function showLost() {
  $('orderCenter').classList.remove('attn');
  $('ocList').hidden = true;
  $('ocIdle').hidden = true;
  $('ocLost').hidden = false;
  $('ocSub').textContent = '';
}

export function showFound() {
  $('ocList').hidden = false;
  $('ocLost').hidden = true;
}

export function initOrders() {
  $('counterApproval').addEventListener('change', counterApproval);
  const box = $('ocList');
  box.addEventListener('pointerenter', () => (pointerIn = true));
  box.addEventListener('pointerleave', () => {
    pointerIn = false;
    collapseLeaving();
  });
}
