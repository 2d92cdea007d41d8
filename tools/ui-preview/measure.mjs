#!/usr/bin/env node
// Figures of the agent window in Chromium, against the preview server:
//   node tools/ui-preview/measure.mjs [--runs 40] [--only tap|cost|contrast] [--agent]
// - tap to approve: from the tap on "Approve & Print" to its card's buttons going off, and to the
//   card showing the order in line;
// - change to drawing: from a change of the agent's state to the page showing it (the held poll);
// - the main-thread time the page spends on one answer that changes nothing it draws, with an
//   empty day and with 2,000 of the day's orders (Chromium's own task counters);
// - the contrast of every pair of text and background colours the page shows, in each screen
//   state, in English and Hindi.
// With --agent also the tap to approve against the real agent (it must be built).
// Prints a table; measures, asserts nothing.
import fs from 'node:fs';
import { createPreview } from './server.mjs';
import { order, todayOrder } from './scenarios.mjs';
import { launchChromium } from '../../tests/browser/chromium.mjs';

const argRuns = process.argv.indexOf('--runs');
const RUNS = argRuns > 0 ? Number(process.argv[argRuns + 1]) : 40;

const preview = createPreview({ scenario: 'idle', auto: false });
const url = await preview.listen(0);
const origin = new URL(url).origin;
const control = (p, body) =>
  fetch(origin + '/__preview/' + p, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Token': preview.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).then((r) => r.json());
const chromium = await launchChromium('kpa-measure-');
const browser = chromium.browser;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
const ms = (v) => v.toFixed(1) + ' ms';

async function openPage({ lang = 'en', width = 1280, reducedMotion = 'reduce' } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 860 }, reducedMotion });
  await context.addInitScript((l) => localStorage.setItem('agentLang', l), lang);
  await context.addInitScript(() => localStorage.setItem('agentSound', '0'));
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => !document.getElementById('setup').hidden || !document.getElementById('main').hidden);
  return page;
}

// ---------- tap to approve ----------

async function tapToApprove() {
  const off = [];
  const changed = [];
  for (let i = 0; i < RUNS; i++) {
    const id = 5000 + i;
    await control('scenario', { name: 'idle' });
    await control('state', { counter_approval: true, approvals: [order({ job_id: id, label: `A-${id}`, status: 'waiting' })] });
    const page = await openPage();
    const button = page.locator(`#ocList .order[data-job="${id}"]:not([data-settling]) .btn.green`);
    await button.waitFor();
    await page.evaluate((job) => {
      const cardOf = () => document.querySelector(`#ocList .order[data-job="${job}"]`);
      window.__tap = null;
      document.addEventListener('pointerdown', () => (window.__tap = performance.now()), { capture: true, once: true });
      new MutationObserver(() => {
        const c = cardOf();
        if (window.__tap === null || !c) return;
        if (window.__off === undefined && c.querySelector('.btn.green')?.disabled) window.__off = performance.now() - window.__tap;
        if (window.__changed === undefined && c.querySelector('.order-mode')?.textContent === 'In line - prints next') {
          window.__changed = performance.now() - window.__tap;
        }
      }).observe(document.getElementById('ocList'), { subtree: true, childList: true, attributes: true, characterData: true });
    }, id);
    await button.click();
    await page.waitForFunction(() => window.__changed !== undefined);
    const [a, b] = await page.evaluate(() => [window.__off, window.__changed]);
    off.push(a);
    changed.push(b);
    await page.context().close();
  }
  return { off, changed };
}

// The same against the real agent and the simulated portal (build/linux, or KPA_BUILD_DIR): from
// the tap to the card no longer waiting (the agent has passed the decision to the portal).
async function tapToApproveAgent() {
  const { startScene, slotTable } = await import('../../tests/browser/real_agent.mjs');
  const scene = await startScene({
    shop: { counter_approval: true },
    slots: slotTable({ bw: { enabled: true, printer: 'Office Laser' }, color: { enabled: true, printer: 'Photo Jet' } }),
    printSleepMs: 100,
  });
  const changed = [];
  try {
    const context = await browser.newContext({ reducedMotion: 'reduce' });
    await context.addInitScript(() => localStorage.setItem('agentSound', '0'));
    const page = await context.newPage();
    await page.goto(scene.agent.pageUrl);
    for (let i = 0; i < Math.min(RUNS, 15); i++) {
      const job = await scene.sim.addJob({ order_label: `M-${i}`, printer_type: 'bw', pages: 1, copies: 1, price: 2 });
      const button = page.locator(`#ocList .order[data-job="${job.job_id}"]:not([data-settling]) .btn.green`);
      await button.waitFor({ timeout: 20000 });
      await page.evaluate((id) => {
        window.__changed = undefined;
        document.addEventListener('pointerdown', () => (window.__tap = performance.now()), { capture: true, once: true });
        const watch = new MutationObserver(() => {
          const mode = document.querySelector(`#ocList .order[data-job="${id}"] .order-mode`)?.textContent;
          if (window.__tap !== undefined && mode && mode !== 'Waiting for your approval') {
            window.__changed = performance.now() - window.__tap;
            watch.disconnect();
          }
        });
        watch.observe(document.getElementById('ocList'), { subtree: true, childList: true, characterData: true });
      }, job.job_id);
      await button.click();
      await page.waitForFunction(() => window.__changed !== undefined, null, { timeout: 20000 });
      changed.push(await page.evaluate(() => window.__changed));
      await page.evaluate(() => (window.__tap = undefined));
    }
    await context.close();
  } finally {
    await scene.stop();
  }
  return changed;
}

// ---------- change to drawing ----------

// The page notes the moment the text changed; both clocks are this machine's.
async function changeToDrawingExact() {
  await control('scenario', { name: 'idle' });
  const page = await openPage();
  await page.evaluate(() => {
    window.__drawn = new Map();
    new MutationObserver(() => window.__drawn.set(document.getElementById('lastSync').textContent, performance.timeOrigin + performance.now())).observe(
      document.getElementById('lastSync'),
      { childList: true, characterData: true, subtree: true }
    );
  });
  const out = [];
  for (let i = 0; i < RUNS; i++) {
    const mark = `x${i}`;
    const sent = Date.now();
    await control('state', { last_sync: mark });
    await page.waitForFunction((m) => window.__drawn.has(m), mark, { polling: 10 });
    out.push((await page.evaluate((m) => window.__drawn.get(m), mark)) - sent);
  }
  await page.context().close();
  return out;
}

// ---------- the cost of an answer that changes nothing drawn ----------

async function answerCost(rows, legacy) {
  await control('scenario', { name: 'idle' });
  const today = Array.from({ length: rows }, (_, i) =>
    todayOrder({ job_id: 100000 + i, order_label: `T-${100000 + i}`, status: i % 37 === 0 ? 'failed' : 'printed', price: 4 + (i % 9), time: '10:12 AM' })
  );
  await control('state', { today });
  const page = await openPage();
  await page.waitForFunction((n) => document.querySelectorAll('#orders li').length === n, Math.max(1, rows));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const METRICS = ['TaskDuration', 'ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration'];
  const metrics = async () => {
    const all = (await cdp.send('Performance.getMetrics')).metrics;
    return METRICS.map((name) => all.find((m) => m.name === name).value * 1000);
  };
  const polls = async () => (await control('polls')).polls;
  // The page asks again once it has drawn an answer: the next request is the sign, so nothing
  // needs to watch inside the page.
  const answered = async (count) => {
    while ((await polls()) <= count) await new Promise((r) => setTimeout(r, 5));
  };
  // What the page spends while nothing arrives, to take away from the answers' figure.
  const idle0 = await metrics();
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, 1500));
  const idlePerMs = (await metrics()).map((v, i) => (v - idle0[i]) / (Date.now() - t0));
  if (legacy) {
    await control('agent', { legacy: true });
    const c = await polls();
    await control('state', { last_sync: 'legacy' });
    await answered(c);
  }
  const n = Math.max(10, Math.floor(RUNS / 2));
  const before = await metrics();
  const first = await polls();
  const start = Date.now();
  for (let i = 0; i < n; i++) {
    const c = await polls();
    await control('state', { last_sync: `c${i}` });
    await answered(c);
  }
  const took = Date.now() - start;
  // Every answer drawn is followed by one request (an agent without numbered snapshots is asked
  // on the page's own rhythm too, and each of those answers counts).
  const answers = (await polls()) - first;
  const spent = (await metrics()).map((v, i) => (v - before[i] - idlePerMs[i] * took) / answers);
  const bytes = JSON.stringify(await control('state')).length;
  await page.context().close();
  return { perAnswer: spent[0], script: spent[1], layout: spent[2], style: spent[3], bytes };
}

// ---------- contrast ----------

// Runs in the page: every pair of text colour and the colour behind it, with the text's size.
function colourPairs() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, base) => [0, 1, 2].map((i) => top[i] * top[3] + base[i] * (1 - top[3])).concat(1);
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const x = lum(a);
    const y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const hex = (c) => '#' + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('').toUpperCase();
  // The colours behind an element, from the page down: each layer's fill, and for a gradient the
  // stop that is worst for the text.
  const backs = (e) => {
    const chain = [];
    for (let n = e; n && n.nodeType === 1; n = n.parentElement) chain.unshift(n);
    let bases = [[255, 255, 255, 1]];
    let opacity = 1;
    for (const n of chain) {
      const cs = getComputedStyle(n);
      opacity *= Number(cs.opacity);
      const fill = parse(cs.backgroundColor);
      if (fill && fill[3] > 0) bases = bases.map((b) => over(fill, b));
      const stops = (cs.backgroundImage.match(/rgba?\([^)]+\)/g) || []).map(parse);
      if (stops.length) bases = bases.flatMap((b) => stops.map((s) => over(s, b)).concat([b]));
    }
    return { bases, opacity };
  };
  const pairs = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const e = t.parentElement;
    if (!t.textContent.trim() || e.closest('svg,[hidden],option,[aria-hidden="true"]')) continue;
    const r = e.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    const cs = getComputedStyle(e);
    if (cs.visibility === 'hidden' || e.closest('button:disabled, .leaving')) continue;
    const { bases, opacity } = backs(e);
    const fg = parse(cs.color);
    let worst = Infinity;
    let worstBase = bases[0];
    for (const b of bases) {
      const shown = over([fg[0], fg[1], fg[2], fg[3] * opacity], b);
      const q = ratio(shown, b);
      if (q < worst) {
        worst = q;
        worstBase = b;
      }
    }
    const key = hex(fg) + (fg[3] < 1 ? ` at ${Math.round(fg[3] * 100)} %` : '') + (opacity < 1 ? ` (card at ${Math.round(opacity * 100)} %)` : '') + ' on ' + hex(worstBase);
    const was = pairs.get(key);
    const what = (e.id ? '#' + e.id : e.className ? '.' + String(e.className).split(' ')[0] : e.tagName.toLowerCase()) + ` "${t.textContent.trim().slice(0, 24)}"`;
    if (!was) pairs.set(key, { ratio: worst, size: parseFloat(cs.fontSize), example: what });
  }
  return [...pairs.entries()].map(([k, v]) => [k, v.ratio, v.size, v.example]);
}

async function contrast() {
  const states = [
    ['set-up', 'fresh', {}],
    ['idle', 'idle', {}],
    ['approval', 'approval', {}],
    ['flip', 'flip', {}],
    ['busy', 'busy', {}],
    ['offline', 'offline', {}],
    [
      'failure',
      'failure',
      {
        recent: [
          order({ job_id: 1047, label: 'A-1047', status: 'failed', message: 'Printer error: paper jam', message_code: 'print.failed' }),
          order({ job_id: 1049, label: 'A-1049', status: 'done' }),
        ],
      },
    ],
  ];
  const all = new Map();
  for (const lang of ['en', 'hi']) {
    for (const [name, scenario, patch] of states) {
      await control('scenario', { name: scenario });
      const page = await openPage({ lang });
      await control('state', { ...patch });
      await page.waitForTimeout(400);
      await page.click('#menuBtn').catch(() => {});
      for (const [k, r, size, example] of await page.evaluate(colourPairs)) {
        const was = all.get(k);
        if (!was || r < was.ratio) all.set(k, { ratio: r, size, example: `${name}: ${example}` });
      }
      await page.context().close();
    }
  }
  return [...all.entries()].sort((a, b) => a[1].ratio - b[1].ratio);
}

const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : '';
const want = (part) => !only || only === part;
try {
  const tap = want('tap') ? await tapToApprove() : { off: [0], changed: [0] };
  const c2d = want('tap') ? await changeToDrawingExact() : [0];
  const empty = want('cost') ? await answerCost(0, false) : {};
  const full = want('cost') ? await answerCost(2000, false) : {};
  const fullLegacy = want('cost') ? await answerCost(2000, true) : {};
  const pairs = want('contrast') ? await contrast() : [];
  const agentTap = process.argv.includes('--agent') ? await tapToApproveAgent() : null;
  const line = (name, xs) => console.log(`${name.padEnd(58)} median ${ms(median(xs))}, p90 ${ms(pct(xs, 90))}, max ${ms(Math.max(...xs))}`);
  console.log(`agent window figures (preview server, Chromium ${browser.version()}, ${RUNS} runs)`);
  if (want('tap')) {
    line('tap on "Approve & Print" to its buttons off', tap.off);
    line('tap on "Approve & Print" to the card in line', tap.changed);
    line("change of the agent's state to its drawing (held poll)", c2d);
  }
  if (agentTap) line('tap to the card moving on, real agent and simulated portal', agentTap);
  const cost = (name, c) =>
    console.log(`${name.padEnd(58)} ${ms(c.perAnswer)} (script ${ms(c.script)}, style ${ms(c.style)}, layout ${ms(c.layout)}; ${Math.round(c.bytes / 1024)} KB)`);
  if (want('cost')) {
    cost('main-thread time of an answer, empty day', empty);
    cost('main-thread time of an answer, 2,000 orders today', full);
    cost('  the same, from an agent without numbered snapshots', fullLegacy);
  }
  if (want('contrast')) {
    console.log('\ncontrast of every text colour on its background (lowest first; WCAG AA: 4.5 below 18.66 px bold / 24 px)');
    for (const [k, v] of pairs) console.log(`  ${v.ratio.toFixed(2).padStart(6)}:1  ${k.padEnd(52)} ${String(v.size).padStart(5)} px  ${v.example}`);
  }
  if (process.env.KPA_MEASURE_JSON) fs.writeFileSync(process.env.KPA_MEASURE_JSON, JSON.stringify({ tap, c2d, empty, full, fullLegacy, pairs }, null, 1));
} finally {
  await chromium.close();
  await preview.close();
}
