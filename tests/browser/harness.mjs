// What the browser tests need from "an agent": where its window page is, a way to put it
// into a known situation, and a record of the calls the page made. For now this is the
// window preview server (tools/ui-preview), started as a child process; pointing the tests
// at the real agent and the portal simulator means re-implementing this module only.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export { order, todayOrder, incomingOrder, steps, SHOP, DEFAULT_SERVER, TYPES } from '../../tools/ui-preview/scenarios.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const serverScript = path.join(root, 'tools', 'ui-preview', 'server.mjs');
const START_LIMIT_MS = 10000;

// Starts the preview in the given scenario with the print run stepped by hand (tick).
export async function startAgent({ scenario = 'idle' } = {}) {
  const child = spawn(process.execPath, [serverScript, '--port', '0', '--scenario', scenario, '--manual'], {
    cwd: root,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`preview server did not start: ${err}`)), START_LIMIT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /ui-preview: (\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.stderr.on('data', (d) => (err += d));
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`preview server ended with ${code}: ${err}`));
    });
  });
  const origin = new URL(url).origin;
  const token = new URL(url).searchParams.get('t');

  async function control(p, body) {
    const r = await fetch(`${origin}/__preview/${p}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Token': token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return r.json();
  }

  return {
    url,
    origin,
    token,
    // Puts the agent into a named situation: fresh, idle, approval, flip, alerts, busy.
    load: (name) => control('scenario', { name }),
    // Changes keys of the state snapshot the page polls.
    patch: (keys) => control('state', keys),
    state: () => control('state'),
    // The control calls the page made (state polls left out), optionally of one path.
    calls: async (p) => (await control('calls')).filter((c) => !p || c.path === p),
    clearCalls: () => control('calls/clear', {}),
    // The next reply of a path: a JSON value, a plain-text refusal, a dropped connection,
    // or the usual reply after a pause.
    replyNext: (p, reply, times = 1) => control('reply', { path: p, reply, times }),
    refuseNext: (p, times = 1) => control('reply', { path: p, raw: { status: 403, body: 'forbidden\n' }, times }),
    dropNext: (p, times = 1) => control('reply', { path: p, drop: true, times }),
    delayNext: (p, ms) => control('reply', { path: p, delay: ms }),
    // Moves the simulated print run of the active or next queued order by n steps.
    tick: (n = 1) => control('tick', { n }),
    // Answers again after a Quit.
    revive: () => control('revive', {}),
    // Acts as an agent of before the numbered snapshot ({legacy: true}), or holds polls shorter.
    mode: (m) => control('agent', m),
    // The state requests that arrived: how many, and the revision each one named (null: none).
    polls: () => control('polls'),
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      process.kill(child.pid, 'SIGTERM');
      await gone;
    },
  };
}
