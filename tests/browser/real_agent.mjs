// The real agent and the simulated portal, for browser tests and screenshots: starts
// portal-sim and kovra-print-agent as child processes in a throwaway folder, sets the scene
// through the simulator's /sim/ admin API, and stops both by their process ids.
//
// The agent's print server is the stand-in tools/print-server/fake_scheduler.py, which lists the
// printers (and their states) of a file the test can rewrite; browsers, xdg-open and xdotool on
// its PATH only record their arguments, so the agent never opens a real window. The print program is the stand-in
// tools/fake-print, which KPA_PRINT_PROGRAM names and which records each run. HOME, XDG_* and TMPDIR point into the folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { pause, until } from './chromium.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD_DIR = path.resolve(process.env.KPA_BUILD_DIR || path.join(root, 'build', 'linux'));
const AGENT_EXE = path.join(BUILD_DIR, 'kovra-print-agent');
const SIM_EXE = path.join(BUILD_DIR, 'tools', 'portal-sim', 'portal-sim');
const FAKE_PRINT = path.join(BUILD_DIR, 'tools', 'fake-print', 'fake-print');
const FAKE_SCHEDULER = path.join(root, 'tools', 'print-server', 'fake_scheduler.py');
const START_LIMIT_MS = 10000;
const STOP_LIMIT_MS = 5000;

export const SHOP = {
  shop_code: 'SHOP_7K2M9Q4D',
  name: 'Sunrise Copy Centre',
  brand: 'Kovra Print',
  open: true,
  supply_status: 'ok',
  counter_approval: false,
  print_types: ['bw', 'color', 'duplex'],
  rates: { bw: 2.5, color: 10, duplex: 3.456 },
  // 37 bytes: a level-M code of 29 modules.
  upload_url: 'https://kovra.example/s/SHOP_7K2M9Q4D',
  announcement: '',
  latest_version: 'v5.2',
  download_url: '',
};
export const PRINTERS = ['Office Laser', 'Photo Jet'];

function need(file, what) {
  if (!fs.existsSync(file)) {
    throw new Error(`${what} is missing at ${file}: build first (cmake --build ${BUILD_DIR}) or set KPA_BUILD_DIR`);
  }
}

function writeScript(file, body) {
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
}

function makeStandIns(bin, callsLog) {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome', 'microsoft-edge', 'xdg-open', 'xdotool']) {
    // One line per call: the program's name and its arguments, separated by tabs.
    writeScript(
      path.join(bin, name),
      `{ printf '%s' '${name}'; for a in "$@"; do printf '\\t%s' "$a"; done; printf '\\n'; } >> '${callsLog}'`
    );
  }
}

// Starts a program and resolves with the first match of `pattern` on its standard output.
function startProgram(exe, args, env, pattern, what) {
  const child = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${out}${err}`)), START_LIMIT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = pattern.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.stderr.on('data', (d) => (err += d));
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code ?? signal}) before it was ready: ${out}${err}`));
    });
  });
  return { child, exited, ready };
}

async function stopProgram(proc) {
  const { child, exited } = proc;
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(child.pid, 'SIGTERM');
  } catch {
    return;
  }
  const done = await Promise.race([exited.then(() => true), pause(STOP_LIMIT_MS).then(() => false)]);
  if (!done) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await exited;
  }
}

async function json(url, opts = {}) {
  const r = await fetch(url, opts);
  const text = await r.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`${opts.method || 'GET'} ${url} answered ${r.status} without JSON: ${text.slice(0, 200)}`);
  }
}

// Starts the simulator with one shop (SHOP with `shop` merged in) and the agent; with
// `paired` the agent is paired with that shop through its own /api/activate, with `slots`
// it saves them through /api/save.
export async function startScene({ shop = {}, printers = PRINTERS, paired = true, slots = null, printSleepMs = 1200 } = {}) {
  need(AGENT_EXE, 'the agent');
  need(SIM_EXE, 'portal-sim');
  need(FAKE_PRINT, 'fake-print');

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kpa-e2e-'));
  const bin = path.join(dir, 'bin');
  const home = path.join(dir, 'home');
  const tmp = path.join(dir, 'tmp');
  const dataDir = path.join(dir, 'data');
  for (const d of [bin, home, tmp]) fs.mkdirSync(d, { recursive: true });
  const callsLog = path.join(dir, 'stand-in-calls.log');
  const printersFile = path.join(dir, 'printers.txt');
  const printLog = path.join(dir, 'printed.log');
  fs.writeFileSync(callsLog, '');
  fs.writeFileSync(printLog, '');
  const setPrinters = (names) => fs.writeFileSync(printersFile, names.map((n) => n + '\n').join(''));
  setPrinters(printers);
  makeStandIns(bin, callsLog);

  const procs = [];
  const stop = async () => {
    for (const p of [...procs].reverse()) await stopProgram(p);
    fs.rmSync(dir, { recursive: true, force: true });
  };

  try {
    const simEnv = { PATH: process.env.PATH, HOME: home, TMPDIR: tmp };
    const sim = startProgram(SIM_EXE, ['--port', '0'], simEnv, /listening on (http:\/\/127\.0\.0\.1:\d+)/, 'portal-sim');
    procs.push(sim);
    const simUrl = (await sim.ready)[1];
    // The printer list: one line per printer (a name, or a name, a tab and the fake_scheduler.py
    // state fields), the first one the default.
    const cupsSocket = path.join(dir, 'cups.sock');
    const scheduler = startProgram('python3', [FAKE_SCHEDULER, cupsSocket, printersFile], simEnv, /listening on/, 'the print server');
    procs.push(scheduler);
    await scheduler.ready;

    const agentEnv = {
      PATH: `${bin}:${process.env.PATH}`,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      TMPDIR: tmp,
      LANG: 'C.UTF-8',
      CUPS_SERVER: cupsSocket,
      KPA_PRINT_PROGRAM: FAKE_PRINT,
      KPA_FAKE_PRINT_LOG: printLog,
      KPA_FAKE_PRINT_SLEEP_MS: String(printSleepMs),
    };
    if (process.env.TZ) agentEnv.TZ = process.env.TZ;

    const simApi = (p, body) =>
      json(`${simUrl}/sim/${p}`, body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const simOk = async (p, body) => {
      const r = await simApi(p, body);
      if (!r.ok) throw new Error(`/sim/${p}: ${r.error}`);
      return r;
    };
    await simOk('shops', { ...SHOP, ...shop });

    // The agent on this data folder; again after a restart, with a new token and port.
    const lockFile = path.join(dataDir, 'agent.lock');
    async function launchAgent() {
      const proc = startProgram(
        AGENT_EXE,
        ['-port', '0', '-data-dir', dataDir, '-no-browser', '-server', simUrl],
        agentEnv,
        /Kovra Print Agent v\S+ listening on (http:\/\/127\.0\.0\.1:\d+)/,
        'the agent'
      );
      procs.push(proc);
      const origin = (await proc.ready)[1];
      const lock = await until(() => {
        try {
          const l = JSON.parse(fs.readFileSync(lockFile, 'utf8'));
          return l.pid === proc.child.pid ? l : null;
        } catch {
          return null;
        }
      }, 'agent.lock');
      if (`http://127.0.0.1:${lock.port}` !== origin) throw new Error(`agent.lock names port ${lock.port}, the banner ${origin}`);
      const api = (p, body) =>
        json(origin + p, {
          method: body === undefined ? 'GET' : 'POST',
          headers: { 'X-Token': lock.token, 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
      const ok = async (p, body) => {
        const r = await api(p, body);
        if (r.ok !== true) throw new Error(`${p}: ${r.error}`);
        return r;
      };
      return {
        origin,
        token: lock.token,
        pid: lock.pid,
        pageUrl: `${origin}/?t=${lock.token}`,
        dataDir,
        lockFile,
        api,
        ok,
        state: () => api('/api/state'),
        exited: proc.exited,
        // Ends the agent alone (SIGTERM, as at a log-off), leaving the simulator running.
        stop: () => stopProgram(proc),
        running: () => proc.child.exitCode === null && proc.child.signalCode === null,
      };
    }
    const agent = await launchAgent();
    const agentOk = agent.ok;

    const scene = {
      dir,
      sim: {
        url: simUrl,
        pid: sim.child.pid,
        api: simApi,
        state: () => simApi('state'),
        async shop(code = SHOP.shop_code) {
          return (await simApi('state')).shops.find((s) => s.shop_code === code);
        },
        // Changes keys of the shop; the simulator replaces a shop as a whole.
        async updateShop(changes, code = SHOP.shop_code) {
          return (await simOk('shops', { ...(await this.shop(code)), ...changes })).shop;
        },
        async addJob(job) {
          return (await simOk('jobs', { shop_code: SHOP.shop_code, ...job })).job;
        },
        async job(id) {
          return (await simApi('state')).jobs.find((j) => j.job_id === id);
        },
        fault: (f) => simOk('faults', f),
        clearFaults: () => simOk('faults/clear', {}),
        async requests(script, since = 0) {
          const q = new URLSearchParams({ since: String(since) });
          if (script) q.set('script', script);
          return (await simApi(`requests?${q}`)).requests;
        },
      },
      agent,
      // Ends the agent (SIGTERM) and starts it again on the same data folder, as at a restart of
      // the computer; scene.agent is the new one.
      async restartAgent() {
        await scene.agent.stop();
        scene.agent = await launchAgent();
        return scene.agent;
      },
      setPrinters,
      // Every run of the print program: its argument list.
      printed: () =>
        fs
          .readFileSync(printLog, 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l)),
      // Every call of a stand-in browser, xdg-open or xdotool: [name, ...arguments].
      standIns: () =>
        fs
          .readFileSync(callsLog, 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((l) => l.split('\t')),
      stop,
    };

    if (paired) {
      await agentOk('/api/activate', { shop_id: SHOP.shop_code, server: '' });
      if (slots) await agentOk('/api/save', { slots, autostart: true });
    }
    return scene;
  } catch (e) {
    await stop();
    throw e;
  }
}

// A slot table for /api/save: every type off unless given.
export function slotTable(on = {}) {
  const out = {};
  for (const t of ['bw', 'color', 'duplex', 'a3', 'photo']) {
    out[t] = { enabled: false, printer: '', printer_high: '', duplex_mode: 'auto', ...(on[t] || {}) };
  }
  return out;
}
