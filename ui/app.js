// The agent window: follows the agent's state, draws it and turns each click into one API call.
// The page keeps no business state; the shop keeper's choices of sound and language are stored in
// local storage. Each part of the screen is a module of its own that draws from the state it reads:
// top.js (top bar, alerts, shop bar, menu), setup.js, printers.js, orders.js, today.js, qr.js.
import { $ } from './dom.js';
import { loadLang, onLangChange, t } from './i18n.js';
import { start, lastState, lostAgent } from './poll.js';
import { loadSound } from './sound.js';
import { renderTop, renderAlerts, showLost as topLost, initTop } from './top.js';
import { showSetup, showMain, initSetup, redrawSetup, showSetupLost } from './setup.js';
import { renderOrderCenter, redrawOrders, showLost as ordersLost, showFound as ordersFound, initOrders } from './orders.js';
import { renderSlots, initPrinters, forgetDrawing } from './printers.js';
import { renderToday, initToday } from './today.js';
import { renderQr, initQr } from './qr.js';

let stopped = false; // the agent was told to quit: nothing is drawn any more

function render(s) {
  if (stopped) return;
  if (!s.configured) {
    showSetup(s);
    return;
  }
  showMain();
  renderTop(s);
  renderAlerts(s);
  renderOrderCenter(s);
  renderSlots(s, false);
  renderToday(s, false);
  renderQr(s);
}

function lost() {
  if (stopped) return;
  document.body.classList.add('lost');
  if (!$('setup').hidden) return showSetupLost();
  topLost();
  ordersLost();
}

function found() {
  document.body.classList.remove('lost');
  if ($('setupErr').textContent === t('oc.lost')) $('setupErr').hidden = true;
  ordersFound();
}

function redraw() {
  redrawSetup();
  if (stopped) return;
  const s = lastState();
  if (!s) return;
  forgetDrawing();
  if (!s.configured) {
    showSetup(s);
  } else {
    renderTop(s);
    renderAlerts(s);
    redrawOrders();
    renderSlots(s, true);
    renderToday(s, true);
    renderQr(s);
  }
  if (lostAgent()) lost();
}

loadLang();
loadSound();
initTop({ onQuit: () => (stopped = true) });
initSetup();
initOrders();
initPrinters();
initToday();
initQr();
onLangChange(redraw);
start({ draw: render, lost, found });
