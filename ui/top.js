// The top bar (name, title, status pill, last sync, version), the alerts under it, the shop bar
// and the menu. Reads: brand, version, online, err_code, last_err, last_err_code, journal_err,
// journal_err_code, last_sync, update_available, latest_version, download_url, announcement,
// supply, shop_name, shop_code, shop_open, autostart, upload_url, approvals, and for the status
// line the agent's slots, printers, default_printer and printer_states.
import { $, el, list, records, text } from './dom.js';
import { t, agentText, lang, setLang } from './i18n.js';
import { toast, stopToasts } from './toast.js';
import { api, errorOf } from './api.js';
import { refresh, lastState } from './poll.js';
import { isDirty, markDirty, dropWorkCopy } from './printers.js';

// What stands in the way of printing on a printer, as the trouble keys of the tables.
const BLOCKING_STATES = ['paused', 'stopped', 'offline'];
const BLOCKING_REASONS = ['out-of-paper', 'paper-jam', 'door-open', 'toner-empty', 'ink-empty'];

export function printerTroubles(s, name) {
  const names = list(s.printers).map(text);
  if (names.length && !names.includes(name)) return ['missing'];
  const states = s.printer_states && typeof s.printer_states === 'object' ? s.printer_states : null;
  const st = states && Object.prototype.hasOwnProperty.call(states, name) ? states[name] : null;
  if (!st || typeof st !== 'object') return [];
  const out = [];
  if (BLOCKING_STATES.includes(st.state)) out.push(st.state);
  if (st.accepting === false) out.push('notAccepting');
  for (const r of list(st.reasons)) if (BLOCKING_REASONS.includes(r) && !out.includes(r)) out.push(r);
  return out;
}

// The first switched-on slot whose printer cannot print, in words; empty when every one can.
function printerTroubleLine(s) {
  const slots = s.slots && typeof s.slots === 'object' ? s.slots : {};
  for (const type of list(s.types)) {
    const slot = slots[type];
    if (!slot || !slot.enabled) continue;
    for (const name of [text(slot.printer) || text(s.default_printer), text(slot.printer_high)]) {
      if (!name) continue;
      const troubles = printerTroubles(s, name);
      if (troubles.length) {
        return t(
          'top.printerTrouble',
          t('type.' + type),
          name,
          troubles.map((k) => t('trouble.' + k))
        );
      }
    }
  }
  return '';
}

export function renderTop(s) {
  const name = text(s.brand) || 'Print Agent';
  $('appName').textContent = name;
  $('setupBrand').textContent = name;
  const n = records(s.approvals).length;
  document.title = (n >= 1 ? t('title.approve', n) : name) + ' \u00b7 Print Agent';

  const online = !!s.online;
  const errCode = text(s.err_code);
  const trouble = online && !errCode ? printerTroubleLine(s) : '';
  $('statusPill').classList.toggle('bad', !(online && !errCode) || !!trouble);
  $('statusText').textContent = online ? t('top.online') : t('top.offline');
  $('statusSub').textContent = online ? (errCode ? t('top.notPrinting') : trouble || t('top.ready')) : t('top.unreachable');
  $('statusSub').title = $('statusSub').textContent;
  $('lastSync').textContent = text(s.last_sync) || '-';
  $('ver').textContent = text(s.version);
  $('verBadge').hidden = !s.update_available;
  if (!isDirty()) $('autoStart').checked = !!s.autostart;

  $('shopName').textContent = text(s.shop_name) || '-';
  $('shopName').title = text(s.shop_name);
  $('shopCode').textContent = text(s.shop_code) || '-';
  $('connTxt').textContent = online ? t('shop.connected') : t('shop.notConnected');
  $('openTxt').textContent = s.shop_open ? t('shop.open') : t('shop.closed');
}

function band(kind, main, detail, button) {
  return el(
    'div',
    { class: 'alert ' + kind, role: kind === 'red' ? 'alert' : null },
    el('span', { class: 'alert-main' }, main),
    detail ? el('small', { class: 'alert-detail' }, detail) : null,
    button
  );
}

// Why the portal cannot be reached, for the line under the plain one: the agent's own words, and
// in another language the sentence of their code beside them.
function offlineDetail(s) {
  const said = text(s.last_err);
  const code = text(s.last_err_code);
  if (!said || lang() === 'en' || !code.startsWith('offline.')) return said;
  const own = t('code.' + code);
  return own === 'code.' + code ? said : own + ' (' + said + ')';
}

export function renderAlerts(s) {
  const box = $('alerts');
  const bands = [];
  const lastErr = text(s.last_err);
  if (!s.online) {
    bands.push(lastErr ? band('red', t('alert.noPortal'), offlineDetail(s)) : band('red', t('alert.offline')));
  } else if (lastErr) {
    bands.push(band('red', agentText(lastErr, text(s.last_err_code))));
  }
  const journal = text(s.journal_err);
  if (journal) bands.push(band('red', agentText(journal, text(s.journal_err_code))));
  if (s.update_available) {
    const url = text(s.download_url);
    bands.push(
      band(
        'blue',
        t('alert.update', text(s.latest_version), text(s.version)),
        null,
        el('button', {
          class: 'btn dark small',
          type: 'button',
          text: t('alert.download'),
          onclick: () => {
            if (url) window.open(url, '_blank');
            else toast(t('alert.noDownload'), true);
          },
        })
      )
    );
  }
  const ann = text(s.announcement);
  if (ann) bands.push(band('gold', '\u{1F4E2} ' + ann));
  const supply = text(s.supply);
  if (supply && supply !== 'ok') bands.push(band('gold', supply === 'low_ink' ? t('alert.lowInk') : t('alert.noPaper')));

  // Rebuilding the update band would drop keyboard focus from its button on every answer.
  const sig = JSON.stringify([
    lang(),
    lastErr,
    s.last_err_code,
    !!s.online,
    journal,
    s.journal_err_code,
    !!s.update_available,
    s.latest_version,
    s.version,
    s.download_url,
    ann,
    supply,
  ]);
  if (box.getAttribute('data-sig') === sig) return;
  box.setAttribute('data-sig', sig);
  const hadFocus = box.contains(document.activeElement);
  box.replaceChildren(...bands);
  if (hadFocus) box.querySelector('button')?.focus();
}

// The agent is gone or has turned this window away: nothing on screen is true any more.
export function showLost() {
  $('statusPill').classList.add('bad');
  $('statusText').textContent = t('top.disconnected');
  $('statusSub').textContent = '';
  $('statusSub').title = '';
  $('connTxt').textContent = '-';
  $('alerts').replaceChildren();
  $('alerts').removeAttribute('data-sig');
  document.title = (text(lastState()?.brand) || 'Print Agent') + ' \u00b7 Print Agent';
}

// ---------- menu ----------

function openMenu(open) {
  $('menuPop').hidden = !open;
  $('menuBtn').setAttribute('aria-expanded', open ? 'true' : 'false');
}

export function closeMenu() {
  openMenu(false);
}

function shortcut() {
  api('/api/shortcut', {}).then(
    (r) => {
      if (r.ok === true) toast(t('call.iconAdded'));
      else toast(errorOf(r, t('call.iconFailed')), true);
    },
    () => toast(t('call.noReply'), true)
  );
}

function openUpload() {
  const url = text(lastState()?.upload_url);
  if (!url) return toast(t('qr.noUrl'), true);
  window.open(url, '_blank');
}

function changeShop() {
  if (!window.confirm(t('call.changeAsk'))) return;
  api('/api/unpair', {}).then(
    () => {
      dropWorkCopy();
      refresh();
    },
    () => toast(t('call.noReply'), true)
  );
}

let quitHandler = () => {};

function quit() {
  if (!window.confirm(t('call.quitAsk'))) return;
  api('/api/quit', {}).then(
    () => {
      quitHandler();
      stopToasts();
      document.body.replaceChildren(document.createTextNode(t('call.stopped')));
      document.body.className = 'stopped';
    },
    () => toast(t('call.noReply'), true)
  );
}

function copyCode() {
  const code = text(lastState()?.shop_code);
  if (code) window.Portal.copyText(code);
  toast(t('shop.copied'));
}

function showLang() {
  for (const r of document.querySelectorAll('input[name="agentLang"]')) r.checked = r.value === lang();
}

export function initTop({ onQuit }) {
  quitHandler = onQuit;
  $('menuBtn').addEventListener('click', (e) => {
    e.stopPropagation();
    openMenu($('menuPop').hidden);
  });
  $('menuPop').addEventListener('click', (e) => e.stopPropagation());
  document.addEventListener('click', (e) => {
    const pop = $('menuPop');
    if (pop && !pop.hidden && !pop.contains(e.target)) closeMenu();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && $('menuPop') && !$('menuPop').hidden) {
      closeMenu();
      $('menuBtn').focus();
    }
  });
  $('autoStart').addEventListener('change', markDirty);
  showLang();
  for (const r of document.querySelectorAll('input[name="agentLang"]')) {
    r.addEventListener('change', () => {
      if (r.checked) setLang(r.value);
    });
  }
  $('mShortcut').addEventListener('click', shortcut);
  $('mUpload').addEventListener('click', openUpload);
  $('mChange').addEventListener('click', changeShop);
  $('mQuit').addEventListener('click', quit);
  $('copyCode').addEventListener('click', copyCode);
}
