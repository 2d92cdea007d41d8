// The set-up screen, shown while this computer is not paired with a shop: the Shop ID, the
// server address and Connect. Reads: server, default_server, version.
import { $ } from './dom.js';
import { t } from './i18n.js';
import { toast } from './toast.js';
import { api, usable, errorOf } from './api.js';
import { refresh } from './poll.js';
import { dropWorkCopy } from './printers.js';
import { closeMenu } from './top.js';

export function showSetup(s) {
  const setup = $('setup');
  const wasHidden = setup.hidden;
  setup.hidden = false;
  $('main').hidden = true;
  $('mainPage').hidden = true;
  closeMenu();
  const server = $('serverUrl');
  if (server.value === '') server.value = String(s.server || '') || String(s.default_server || '');
  $('setupVer').textContent = String(s.version ?? '');
  if (wasHidden && (document.activeElement === document.body || !document.activeElement)) $('shopId').focus();
}

export function showMain() {
  $('setup').hidden = true;
  $('main').hidden = false;
  $('mainPage').hidden = false;
}

let connecting = false;

function connect() {
  const btn = $('setupGo');
  if (btn.disabled) return;
  const err = $('setupErr');
  btn.disabled = true;
  connecting = true;
  btn.textContent = t('setup.going');
  err.hidden = true;
  const done = () => {
    btn.disabled = false;
    connecting = false;
    btn.textContent = t('setup.go');
  };
  const fail = (msg) => {
    err.textContent = msg;
    err.hidden = false;
  };
  api('/api/activate', { shop_id: $('shopId').value, server: $('serverUrl').value }).then(
    (r) => {
      done();
      if (!usable(r)) return fail(t('call.noReply'));
      if (!r.ok) return fail(errorOf(r, t('setup.failed')));
      dropWorkCopy();
      return refresh().then(() => toast(t('setup.done')));
    },
    () => {
      done();
      fail(t('call.noReply'));
    }
  );
}

// The Connect button's text follows the language unless a connection is on its way.
export function redrawSetup() {
  if (!connecting) $('setupGo').textContent = t('setup.go');
}

export function showSetupLost() {
  const err = $('setupErr');
  err.textContent = t('oc.lost');
  err.hidden = false;
}

export function initSetup() {
  redrawSetup();
  $('setupGo').addEventListener('click', connect);
  $('shopId').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      connect();
    }
  });
}
