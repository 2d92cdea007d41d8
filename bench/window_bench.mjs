#!/usr/bin/env node
// From an order's change in the agent to the page's drawing of it, in Chromium: the real agent
// (KPA_BUILD_DIR, the linux-release build from bench/run.sh) paired with the simulated portal,
// counter approval on, and the window open in headless Chromium. Each run an order arrives and
// waits for approval; the benchmark approves it through the agent's own endpoint (as the window's
// button does) and the page notes when the order's card stops saying that it waits. The time runs
// from the moment the decision is sent (the agent passes it to the simulated portal on this
// machine first, a millisecond or so) to that drawing; both clocks are this machine's.
//
//   node bench/window_bench.mjs [RUNS] [DAY]
//
// DAY (default 2000) orders are on the day's list before the first run. Prints one table row
// (see bench/bench_util.h) on standard output and notes on standard error; exits 1 only when it
// could not run.
import { startScene, slotTable } from '../tests/browser/real_agent.mjs';
import { launchChromium, until } from '../tests/browser/chromium.mjs';

const RUNS = Math.max(5, Number(process.argv[2]) || 25);
const DAY = Math.max(0, Number(process.argv[3] ?? 2000));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
const row = (name, measured, goal, passed) =>
  console.log(`| ${name.padEnd(66)} | ${measured.padEnd(30)} | ${goal.padEnd(10)} | ${(passed === null ? 'info' : passed ? 'passed' : 'FAILED').padEnd(6)} |`);

let scene;
let chromium;
try {
  scene = await startScene({
    shop: { counter_approval: true },
    slots: slotTable({ bw: { enabled: true, printer: 'Office Laser' }, color: { enabled: true, printer: 'Photo Jet' } }),
    printSleepMs: 20,
  });
  for (let i = 0; i < DAY; i++) {
    await scene.sim.addJob({ order_label: `D-${i}`, printer_type: i % 4 ? 'bw' : 'color', pages: 1 + (i % 17), copies: 1 + (i % 3), price: 2 + (i % 9), status: 'printed' });
  }
  await scene.agent.ok('/api/sync', {});
  chromium = await launchChromium('kpa-bench-window-');
  const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 860 }, reducedMotion: 'reduce' });
  await context.addInitScript(() => localStorage.setItem('agentSound', '0'));
  const page = await context.newPage();
  await page.goto(scene.agent.pageUrl);
  await page.waitForFunction((n) => document.querySelectorAll('#orders li').length >= n, Math.max(1, DAY), { timeout: 30000 });
  await page.evaluate(() => {
    window.__moved = new Map();
    new MutationObserver(() => {
      for (const c of document.querySelectorAll('#ocList .order')) {
        const id = Number(c.dataset.job);
        const mode = c.querySelector('.order-mode')?.textContent;
        if (mode && mode !== 'Waiting for your approval' && window.__waiting?.has(id) && !window.__moved.has(id)) {
          window.__moved.set(id, performance.timeOrigin + performance.now());
        }
      }
    }).observe(document.getElementById('ocList'), { subtree: true, childList: true, characterData: true });
    window.__waiting = new Set();
  });

  const drawn = [];
  const answered = [];
  for (let i = 0; i < RUNS; i++) {
    const job = await scene.sim.addJob({ order_label: `M-${i}`, printer_type: 'bw', pages: 1, copies: 1, price: 2, needs_approval: true });
    await page.waitForFunction(
      (id) => document.querySelector(`#ocList .order[data-job="${id}"] .order-mode`)?.textContent === 'Waiting for your approval',
      job.job_id,
      { timeout: 20000 }
    );
    await page.evaluate((id) => window.__waiting.add(id), job.job_id);
    // The page has drawn the waiting order; the window's next request is on its way or held.
    await new Promise((r) => setTimeout(r, 300));
    const sent = Date.now();
    const reply = await scene.agent.api('/api/decision', { job_id: job.job_id, decision: 'approve' });
    const back = Date.now();
    if (reply.ok !== true) throw new Error(`the decision was refused: ${reply.error}`);
    await page.waitForFunction((id) => window.__moved.has(id), job.job_id, { timeout: 10000, polling: 10 });
    const at = await page.evaluate((id) => window.__moved.get(id), job.job_id);
    drawn.push(at - sent);
    answered.push(back - sent);
    await until(async () => (await scene.sim.job(job.job_id))?.status === 'printed', 'the order printed', 20000);
  }
  await context.close();
  const m = median(drawn);
  row(
    `order's change in the agent to the page's drawing, Chromium, median`,
    `${m.toFixed(1)} ms (p90 ${pct(drawn, 90).toFixed(1)}, ${RUNS} runs)`,
    '<= 100 ms',
    m <= 100
  );
  console.error(
    `window: ${DAY} orders on the day's list; from the decision sent to the card drawn: median ${m.toFixed(1)} ms, ` +
      `p90 ${pct(drawn, 90).toFixed(1)} ms, max ${Math.max(...drawn).toFixed(1)} ms; the decision's own answer came ` +
      `after ${median(answered).toFixed(1)} ms (median); Chromium ${chromium.browser.version()}`
  );
} catch (e) {
  console.error(`window_bench: ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  await chromium?.close();
  await scene?.stop();
}
