// The window's view of the agent: one request for the state outstanding at a time. An agent that
// numbers its snapshots (state_rev) holds the next request until something changes, so a change
// is drawn the moment it happens; an agent that does not, or a request that failed, is asked
// again after the plain pause. An agent that numbers the day's list (today_rev) leaves it out of
// its answer while the window has it; the window keeps the list it has then. A window whose agent
// refuses it, or has not answered for 10 s, has lost it.
import { api, Refused } from './api.js';
import { list } from './dom.js';

const HOLD_LIMIT_MS = 35000; // the agent answers a held request within 25 s
const PLAIN_LIMIT_MS = 10000;
const LOST_AFTER_MS = 10000;

let handlers = { draw() {}, lost() {}, found() {} };
let last = null;
let lastRev = null; // state_rev of the state drawn last; null while the agent sends none
let todayRev = null; // today_rev of the day's list the window has; null while it has none numbered
let today = []; // that list
let failingSince = 0;
let isLost = false;

export function lastState() {
  return last;
}

export function lostAgent() {
  return isLost;
}

export function hasWork(s) {
  return (
    !!s &&
    (list(s.approvals).length > 0 ||
      !!s.active_order ||
      list(s.printing).length > 0 ||
      list(s.queued).length > 0 ||
      list(s.incoming).length > 0)
  );
}

function request(since) {
  const ctl = new AbortController();
  const limit = setTimeout(() => ctl.abort(), since === null ? PLAIN_LIMIT_MS : HOLD_LIMIT_MS);
  let path = '/api/state?ui=1';
  if (since !== null) path += '&since=' + since;
  if (todayRev !== null) path += '&today=' + todayRev;
  return api(path, undefined, { signal: ctl.signal }).finally(() => clearTimeout(limit));
}

function take(s) {
  const rev = typeof s.state_rev === 'number' ? s.state_rev : null;
  // Two requests can be out at once (a control's refresh beside the held one): a reply older than
  // the state drawn last is no news.
  if (rev !== null && lastRev !== null && rev < lastRev) return;
  lastRev = rev;
  if (Array.isArray(s.today)) {
    today = s.today;
    todayRev = typeof s.today_rev === 'number' ? s.today_rev : null;
  } else {
    // Left out: the window has this list. Another revision without its list is not one the window
    // has, so the next request asks for the list again.
    if (s.today_rev !== todayRev) todayRev = null;
    s.today = today;
  }
  last = s;
  failingSince = 0;
  if (isLost) {
    isLost = false;
    handlers.found();
  }
  try {
    handlers.draw(s);
  } catch (e) {
    // A drawing fault is the page's, not the agent's: reported, and the next answer is drawn.
    if (typeof window.reportError === 'function') window.reportError(e);
  }
}

function failed(e) {
  const now = performance.now();
  if (!failingSince) failingSince = now;
  if (!isLost && (e instanceof Refused || now - failingSince >= LOST_AFTER_MS)) {
    isLost = true;
    handlers.lost();
  }
}

// One extra request outside the loop's rhythm, answered at once; settles when it is drawn or has
// failed.
export function refresh() {
  return request(null).then(take, failed);
}

export function start(h) {
  handlers = { ...handlers, ...h };
  let held = false; // the last answer numbered its state: the next request may be held
  const next = () => {
    const since = held && lastRev !== null ? lastRev : null;
    const sent = performance.now();
    request(since).then(
      (s) => {
        take(s);
        held = typeof s.state_rev === 'number';
        // An agent that gives back the same state at once is not holding requests: no faster than
        // the plain poll then.
        const spun = since !== null && s.state_rev === since && performance.now() - sent < 1000;
        if (held && !spun) next();
        else setTimeout(next, hasWork(last) ? 1000 : 2000);
      },
      (e) => {
        failed(e);
        held = false;
        setTimeout(next, hasWork(last) ? 1000 : 2000);
      }
    );
  };
  next();
}
