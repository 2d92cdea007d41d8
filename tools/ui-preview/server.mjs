#!/usr/bin/env node
// Development preview of the agent window: serves ui/ the way the agent does (page at
// "/?t=TOKEN" with the token written in, static files under "/static/", the same security
// headers) and answers /api/* from a scripted state, so the page can be developed, looked
// at and tested without the agent or a portal.
//
//   node tools/ui-preview/server.mjs [--port 47700] [--scenario idle] [--token HEX]
//                                    [--step-ms 1500] [--manual]
//
// The first line on standard output is "ui-preview: http://127.0.0.1:PORT/?t=TOKEN".
//
// Control endpoints for scripts and tests (all need the token in X-Token, like /api/*):
//   POST /__preview/scenario {"name": "idle"}          load a scenario (see scenarios.mjs)
//   GET  /__preview/state                               the scripted state
//   POST /__preview/state {...}                         merge keys into the state
//   GET  /__preview/calls   POST /__preview/calls/clear the API calls received (not polls)
//   GET  /__preview/polls                               how many polls arrived, and the since
//                                                       value of each (null when it had none)
//   POST /__preview/reply {"path", "reply"|"raw"|"drop", "delay", "times"}
//                                                       script the next replies of one path:
//                                                       a JSON reply, a raw {status,type,body},
//                                                       a dropped connection; after delay ms
//   POST /__preview/run {"auto": bool, "stepMs": n}     the simulated print run
//   POST /__preview/tick {"n": 1}                       move the print run n steps
//   POST /__preview/revive                              answer again after a Quit
//   POST /__preview/agent {"legacy": bool, "holdMs": n} act as an agent of before the numbered
//                                                       snapshot (no state_rev and none of the keys
//                                                       that came with it, every poll answered at
//                                                       once), or hold a poll for up to n ms
//
// Like the agent, the preview numbers its snapshots (state_rev, the last key) and holds
// "GET /api/state?ui=1&since=V" while the snapshot is still revision V, until it changes or 25 s
// have passed. It numbers the day's list too (today_rev, after today) and leaves the list out of an
// answer to a request that says it has that list ("&today=R").
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { scenario, clock, shopInfo, unpairedInfo, SHOP, TYPES } from './scenarios.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const uiDir = path.join(root, 'ui');
const modules = path.join(root, 'node_modules');

const SECURITY_HEADERS = {
  'Content-Security-Policy':
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src 'self'; " +
    "frame-ancestors 'none'",
  'X-Content-Type-Options': 'nosniff',
  'Cache-Control': 'no-store',
  'X-Frame-Options': 'DENY',
  'Referrer-Policy': 'no-referrer',
};

// The keys of the snapshot in the agent's order; state_rev comes last. The ones marked NEW came with
// the numbered snapshot, and an agent of before it (legacy) sends none of them.
const KEY_ORDER = [
  'version', 'configured', 'server', 'default_server', 'shop_name', 'shop_code', 'online', 'last_sync',
  'last_err', 'last_err_code', 'err_code', 'journal_err', 'journal_err_code', 'printers', 'default_printer',
  'printer_states', 'print_path', 'slots', 'slots_rev', 'types', 'autostart', 'rates', 'counter_approval',
  'shop_open', 'supply', 'upload_url', 'announcement', 'brand', 'latest_version', 'release_notes',
  'download_url', 'update_available', 'today', 'today_rev', 'approvals', 'queued', 'incoming', 'active_order',
  'printing', 'recent',
];
const NEW_KEYS = new Set(['last_err_code', 'journal_err', 'journal_err_code', 'print_path', 'incoming', 'printing', 'today_rev']);
const NEW_ORDER_KEYS = ['message_code'];
const HOLD_MS = 25000;

// The page for an address of an earlier start of the agent (its token is not this one's).
const LOST_PAGE =
  '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Print Agent</title></head><body>' +
  '<p>This window has lost its agent. Open Kovra Print Agent from its desktop icon.</p></body></html>\n';

const TYPES_BY_END = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

// Where each name under /static/ comes from: the list of page files the agent embeds
// (src/server/CMakeLists.txt), read afresh for each request so that a new file needs no restart.
export function pageFiles() {
  const cmake = fs.readFileSync(path.join(root, 'src', 'server', 'CMakeLists.txt'), 'utf8');
  const block = /set\(_page_files\s([\s\S]*?)\)/.exec(cmake);
  const files = new Map();
  for (const line of (block ? block[1] : '').split('\n')) {
    const m = /^\s*([^=\s]+)=(\S+)\s*$/.exec(line);
    if (!m) continue;
    files.set(m[1], m[2].replace('${CMAKE_SOURCE_DIR}', root).replace('${_npm}', modules));
  }
  return files;
}

function staticFile(name) {
  const files = pageFiles();
  return name !== 'index.html' && files.has(name) ? files.get(name) : null;
}

function parseArgs(argv) {
  const opts = { port: 47700, scenario: 'idle', token: '', stepMs: 1500, auto: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(next());
    else if (a === '--scenario') opts.scenario = next();
    else if (a === '--token') opts.token = next();
    else if (a === '--step-ms') opts.stepMs = Number(next());
    else if (a === '--manual') opts.auto = false;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port must be 0 to 65535');
  return opts;
}

export function createPreview(opts = {}) {
  const token = opts.token || crypto.randomBytes(24).toString('hex');
  let st = scenario(opts.scenario || 'idle');
  let calls = [];
  let polls = 0;
  let sinces = []; // the revision each state request named, null for none; the last 100
  let scripted = new Map(); // path -> [{reply|raw|drop}]
  let stopped = false;
  let quitTimer = null;
  const run = { auto: opts.auto !== false, stepMs: opts.stepMs || 1500, timer: null, passes: new Map() };
  let port = 0;
  let legacy = false;
  let holdMs = HOLD_MS;
  let rev = 1;
  let drawnText = JSON.stringify(st);
  let todayRev = 1;
  let todayText = JSON.stringify(st.today ?? []);
  const waiting = new Map(); // held polls: the function that answers one, to its reply

  // Numbers every change of what the snapshot shows and answers the polls held for one.
  function touch() {
    const now = JSON.stringify(st);
    if (now === drawnText) return;
    drawnText = now;
    rev++;
    const day = JSON.stringify(st.today ?? []);
    if (day !== todayText) {
      todayText = day;
      todayRev++;
    }
    for (const answer of [...waiting.keys()]) answer();
  }

  // The snapshot; without the day's list for a request that has it (todayHave, its today_rev).
  function snapshot(todayHave = null) {
    const out = {};
    const stripOrder = (o) => {
      if (!o || typeof o !== 'object') return o;
      const c = { ...o };
      for (const k of NEW_ORDER_KEYS) delete c[k];
      return c;
    };
    const printing = st.printing !== undefined ? st.printing : st.active_order ? [st.active_order] : null;
    const view = { ...st, printing, today_rev: todayRev };
    for (const k of [...KEY_ORDER, ...Object.keys(view)]) {
      if (k in out || !(k in view)) continue;
      if (legacy && NEW_KEYS.has(k)) continue;
      out[k] = view[k];
    }
    if (legacy) {
      for (const k of ['approvals', 'queued', 'recent']) if (Array.isArray(out[k])) out[k] = out[k].map(stripOrder);
      out.active_order = stripOrder(out.active_order);
      if (Array.isArray(out.today)) out.today = out.today.map((r) => {
        const c = { ...r };
        delete c.reason;
        return c;
      });
    } else {
      if (todayHave === todayRev) delete out.today;
      out.state_rev = rev;
    }
    return out;
  }

  // ----- the simulated agent -----

  const arr = (v) => (Array.isArray(v) ? v : []);
  const now = () => clock();

  function mark(o, i, state) {
    o.steps[i].state = state;
    if (state === 'active' || state === 'done' || state === 'error') o.steps[i].time = now();
  }

  function finish(o) {
    st.approvals = arr(st.approvals).filter((x) => x !== o);
    st.queued = arr(st.queued).filter((x) => x !== o);
    if (st.active_order === o) st.active_order = null;
    st.recent = [o, ...arr(st.recent)].slice(0, 15);
    run.passes.delete(o.job_id);
    const row = arr(st.today).find((r) => r.job_id === o.job_id);
    if (row) row.status = o.status === 'done' ? 'printed' : o.status === 'rejected' ? 'rejected' : 'failed';
  }

  function manualDuplex(o) {
    return o.type === 'duplex' && st.slots?.duplex?.duplex_mode === 'manual';
  }

  // One step of the print run of the active (or next queued) order.
  function tick() {
    const o = st.active_order;
    if (!o) {
      const next = arr(st.queued)[0];
      if (!next) return false;
      st.queued = arr(st.queued).slice(1);
      st.active_order = next;
      next.status = 'printing';
      if (next.steps[1].state !== 'done') mark(next, 1, 'skipped');
      mark(next, 2, 'active');
      run.passes.set(next.job_id, { copy: 1, side: 'odd' });
      const row = arr(st.today).find((r) => r.job_id === next.job_id);
      if (row) row.status = 'processing';
      return true;
    }
    if (o.status === 'flip') return false; // waits for Continue
    const pass = run.passes.get(o.job_id) || { copy: 1, side: 'odd' };
    const copies = Math.max(1, Number(o.copies) || 1);
    if (o.steps[2].state === 'active') {
      if (manualDuplex(o) && pass.side === 'odd') {
        o.status = 'flip';
        o.message = `Copy ${pass.copy} of ${copies}: take the printed pages, flip them and put them back in the tray, then press Continue.`;
        pass.side = 'even';
        run.passes.set(o.job_id, pass);
        return true;
      }
      if (manualDuplex(o) && pass.copy < copies) {
        run.passes.set(o.job_id, { copy: pass.copy + 1, side: 'odd' });
        return true;
      }
      mark(o, 2, 'done');
      mark(o, 3, 'active');
      return true;
    }
    if (o.steps[3].state === 'active') {
      mark(o, 3, 'done');
      mark(o, 4, 'active');
      return true;
    }
    mark(o, 4, 'done');
    mark(o, 5, 'done');
    o.status = 'done';
    finish(o);
    return true;
  }

  function schedule() {
    clearInterval(run.timer);
    run.timer = run.auto
      ? setInterval(() => {
          tick();
          touch();
        }, run.stepMs)
      : null;
  }
  schedule();

  function validServer(s) {
    try {
      const u = new URL(s);
      return (u.protocol === 'https:' || u.protocol === 'http:') && u.hostname !== '';
    } catch {
      return false;
    }
  }

  const handlers = {
    '/api/activate': (body) => {
      const shopId = String(body.shop_id ?? '').trim();
      if (!shopId) return { ok: false, error: 'Please enter your Shop ID.' };
      const server = String(body.server ?? '').trim().replace(/\/+$/, '') || st.server;
      if (!validServer(server)) return { ok: false, error: 'The server address must start with https://' };
      if (shopId !== SHOP.code) return { ok: false, error: 'No shop has this Shop ID. Check it on your shop dashboard.' };
      const first = !st.configured;
      Object.assign(st, shopInfo(), { configured: true, server, online: true, last_err: '', err_code: '', last_sync: now() });
      if (first) st.autostart = true;
      if (!st.printers) {
        st.printers = ['HP LaserJet Pro M404', 'Epson EcoTank L3250', 'Canon PIXMA G3010', 'Microsoft Print to PDF'];
        st.default_printer = st.printers[0];
      }
      return { ok: true };
    },
    '/api/save': (body) => {
      const slots = body.slots && typeof body.slots === 'object' ? body.slots : {};
      const table = {};
      for (const t of TYPES) {
        const s = slots[t] && typeof slots[t] === 'object' ? slots[t] : {};
        const printer = String(s.printer ?? '').trim();
        const high = String(s.printer_high ?? '').trim();
        if (Buffer.byteLength(printer) > 200 || Buffer.byteLength(high) > 200) {
          return { ok: false, error: 'A printer name is too long.' };
        }
        table[t] = {
          enabled: s.enabled === true,
          printer,
          printer_high: high,
          duplex_mode: s.duplex_mode === 'manual' ? 'manual' : 'auto',
        };
      }
      if (!table.bw.enabled && !table.color.enabled) {
        return { ok: false, error: 'Keep Black & White or Colour switched on - customers need at least one of them.' };
      }
      st.slots = table;
      st.autostart = body.autostart === true;
      st.slots_rev += 1;
      return { ok: true };
    },
    '/api/counter-approval': (body) => {
      st.counter_approval = body.on === true;
      return { ok: true };
    },
    '/api/refresh-printers': () => ({ ok: true }),
    '/api/sync': () => {
      if (st.configured) st.last_sync = now();
      return { ok: true };
    },
    '/api/decision': (body) => {
      if (body.decision !== 'approve' && body.decision !== 'reject') return { ok: false, error: 'bad request' };
      const o = arr(st.approvals).findLast((x) => x.job_id === body.job_id);
      if (!o) return { ok: false, error: 'this order is no longer waiting' };
      if (body.decision === 'reject') {
        mark(o, 1, 'error');
        o.status = 'rejected';
        o.message = 'You rejected this order.';
        finish(o);
      } else {
        mark(o, 1, 'done');
        o.status = 'queued';
        st.approvals = arr(st.approvals).filter((x) => x !== o);
        st.queued = [...arr(st.queued), o];
      }
      return { ok: true };
    },
    '/api/continue': (body) => {
      const o = st.active_order;
      if (o && o.job_id === body.job_id && o.status === 'flip') {
        o.status = 'printing';
        o.message = '';
      }
      return { ok: true };
    },
    '/api/printer-prefs': () => ({ ok: true }),
    '/api/shortcut': () => ({ ok: true }),
    '/api/unpair': () => {
      Object.assign(st, unpairedInfo(), { configured: false, online: false });
      return { ok: true };
    },
    '/api/quit': () => {
      clearTimeout(quitTimer);
      quitTimer = setTimeout(() => {
        stopped = true;
        for (const held of waiting.values()) held.destroy();
        waiting.clear();
      }, 300);
      return { ok: true };
    },
  };
  const POST_ONLY = new Set(['/api/shortcut', '/api/activate', '/api/save', '/api/counter-approval', '/api/decision', '/api/continue', '/api/printer-prefs']);
  const WITH_BODY = new Set(['/api/activate', '/api/save', '/api/counter-approval', '/api/decision', '/api/continue', '/api/printer-prefs']);

  // ----- HTTP -----

  function send(res, status, type, body, headers = {}) {
    res.writeHead(status, { 'Content-Type': type, ...headers });
    res.end(body);
  }
  const textError = (res, status, msg) => send(res, status, 'text/plain; charset=utf-8', msg + '\n');
  const json = (res, value) => send(res, 200, 'application/json', JSON.stringify(value) + '\n');

  function same(a, b) {
    const x = Buffer.from(String(a));
    const y = Buffer.from(String(b));
    return x.length === y.length && crypto.timingSafeEqual(x, y);
  }

  function readBody(req) {
    return new Promise((resolve) => {
      const chunks = [];
      let size = 0;
      req.on('data', (c) => {
        size += c.length;
        if (size <= 1 << 20) chunks.push(c);
      });
      req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      req.on('error', () => resolve(''));
    });
  }

  function parseObject(text) {
    try {
      const v = JSON.parse(text);
      return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
    } catch {
      return null;
    }
  }

  async function control(req, res, p) {
    const body = req.method === 'POST' ? parseObject(await readBody(req)) || {} : {};
    if (p === '/__preview/scenario') {
      try {
        st = scenario(body.name);
      } catch (e) {
        return json(res, { ok: false, error: e.message });
      }
      run.passes.clear();
      // A scenario starts from the newest agent, answering as usual.
      legacy = false;
      holdMs = HOLD_MS;
      scripted = new Map();
      touch();
      return json(res, { ok: true });
    }
    if (p === '/__preview/state') {
      if (req.method === 'POST') Object.assign(st, body);
      touch();
      return json(res, st);
    }
    if (p === '/__preview/agent') {
      if (typeof body.legacy === 'boolean') legacy = body.legacy;
      if (Number(body.holdMs) > 0) holdMs = Number(body.holdMs);
      return json(res, { ok: true, legacy, holdMs, rev });
    }
    if (p === '/__preview/calls') return json(res, calls);
    if (p === '/__preview/calls/clear') {
      calls = [];
      return json(res, { ok: true });
    }
    if (p === '/__preview/polls') return json(res, { polls, since: sinces });
    if (p === '/__preview/reply') {
      const q = scripted.get(body.path) || [];
      for (let i = 0; i < (body.times || 1); i++) q.push(body);
      scripted.set(body.path, q);
      return json(res, { ok: true });
    }
    if (p === '/__preview/run') {
      if (typeof body.auto === 'boolean') run.auto = body.auto;
      if (Number(body.stepMs) > 0) run.stepMs = Number(body.stepMs);
      schedule();
      return json(res, { ok: true, auto: run.auto, stepMs: run.stepMs });
    }
    if (p === '/__preview/tick') {
      let moved = 0;
      for (let i = 0; i < (body.n || 1); i++) if (tick()) moved++;
      touch();
      return json(res, { ok: true, moved });
    }
    if (p === '/__preview/revive') {
      clearTimeout(quitTimer);
      stopped = false;
      scripted = new Map();
      return json(res, { ok: true });
    }
    return textError(res, 404, '404 page not found');
  }

  async function api(req, res, p) {
    if (p === '/api/state') {
      const ui = new URL(req.url, 'http://x').searchParams.get('ui');
      if (ui === '1') polls++;
      const since = new URL(req.url, 'http://x').searchParams.get('since');
      sinces = [...sinces.slice(-99), since === null ? null : Number(since)];
    }
    const script = scripted.get(p);
    const body = req.method === 'POST' ? await readBody(req) : '';
    if (p !== '/api/state') calls.push({ path: p, method: req.method, body: parseObject(body), at: Date.now() });
    if (script && script.length) {
      const s = script.shift();
      if (s.delay) await new Promise((r) => setTimeout(r, s.delay));
      // Bytes that are not HTTP: the browser gives up at once instead of retrying the request.
      if (s.drop) return req.socket.end('XX\r\n\r\n', () => req.socket.destroy());
      if (s.raw) return send(res, s.raw.status || 200, s.raw.type || 'text/plain; charset=utf-8', s.raw.body ?? '');
      if (s.reply !== undefined) return json(res, s.reply);
    }
    if (p === '/api/state') return state(req, res);
    const h = handlers[p];
    if (!h) return textError(res, 404, '404 page not found');
    if (POST_ONLY.has(p) && req.method !== 'POST') return json(res, { ok: false, error: 'bad request' });
    let parsed = {};
    if (WITH_BODY.has(p)) {
      parsed = parseObject(body);
      if (!parsed) return json(res, { ok: false, error: 'bad request' });
    }
    const reply = h(parsed);
    touch();
    return json(res, reply);
  }

  // The snapshot at once, or, asked with the revision it already has, once it changes.
  function state(req, res) {
    const params = new URL(req.url, 'http://x').searchParams;
    const since = params.get('since');
    const today = params.get('today');
    const has = today !== null && /^\d+$/.test(today) ? Number(today) : null;
    if (legacy || since === null || Number(since) !== rev) return json(res, snapshot(has));
    let timer = null;
    const answer = () => {
      clearTimeout(timer);
      waiting.delete(answer);
      if (!res.writableEnded && !res.destroyed) json(res, snapshot(has));
    };
    timer = setTimeout(answer, holdMs);
    waiting.set(answer, res);
    res.on('close', () => {
      clearTimeout(timer);
      waiting.delete(answer);
    });
  }

  const server = http.createServer(async (req, res) => {
    const host = req.headers.host || '';
    if (host !== `127.0.0.1:${port}` && host !== `localhost:${port}`) return textError(res, 403, 'forbidden');
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    if (p.startsWith('/__preview/')) {
      if (!same(req.headers['x-token'] || '', token)) return textError(res, 403, 'forbidden');
      return control(req, res, p);
    }
    if (stopped) return req.socket.destroy();
    for (const [k, v] of Object.entries(SECURITY_HEADERS)) res.setHeader(k, v);
    if (p.startsWith('/api/')) {
      if (!same(req.headers['x-token'] || '', token)) return textError(res, 403, 'forbidden');
      return api(req, res, p);
    }
    if (p === '/') {
      if (!same(url.searchParams.get('t') ?? '', token)) return send(res, 403, TYPES_BY_END['.html'], LOST_PAGE);
      let page;
      try {
        page = fs.readFileSync(path.join(uiDir, 'index.html'), 'utf8');
      } catch {
        return textError(res, 404, '404 page not found');
      }
      return send(res, 200, TYPES_BY_END['.html'], page.replaceAll('__TOKEN__', token));
    }
    if (p.startsWith('/static/')) {
      const file = staticFile(p.slice('/static/'.length));
      if (!file) return textError(res, 404, '404 page not found');
      fs.readFile(file, (err, data) => {
        if (err) return textError(res, 404, '404 page not found');
        send(res, 200, TYPES_BY_END[path.extname(file)] || 'application/octet-stream', data);
      });
      return;
    }
    return textError(res, 404, '404 page not found');
  });

  return {
    token,
    listen(p = 0, host = '127.0.0.1') {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(p, host, () => {
          port = server.address().port;
          resolve(`http://127.0.0.1:${port}/?t=${token}`);
        });
      });
    },
    close() {
      clearInterval(run.timer);
      for (const answer of [...waiting.keys()]) answer();
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
    scenario(opts.scenario);
  } catch (e) {
    process.stderr.write(`ui-preview: ${e.message}\n`);
    process.exit(2);
  }
  const preview = createPreview(opts);
  preview.listen(opts.port).then(
    (url) => process.stdout.write(`ui-preview: ${url}\n`),
    (e) => {
      process.stderr.write(`ui-preview: cannot listen on port ${opts.port}: ${e.message}\n`);
      process.exit(1);
    }
  );
  const stop = () => preview.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
