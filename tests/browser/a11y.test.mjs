// The window for everyone: axe-core (WCAG 2.2 A and AA, and its best practices) finds nothing
// serious or critical in any screen state, in English and in Hindi; no text that says something
// is smaller than 13 px; every target is at least 24 × 24 px; one main landmark and one top-level
// heading; today's orders can be reached and scrolled from the keyboard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { startAgent, order, todayOrder } from './harness.mjs';
import { launchChromium, until, recordPage, audioStub, watchPage, finish } from './chromium.mjs';

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];

let agent;
let chromium;
let browser;

before(async () => {
  agent = await startAgent({ scenario: 'idle' });
  chromium = await launchChromium('kpa-a11y-');
  browser = chromium.browser;
});

after(async () => {
  await chromium?.close();
  await agent?.stop();
});

// The window in one state, on real timers (axe schedules its own work).
async function open(scenario, { lang = 'en', width = 1280, patch, ready } = {}) {
  await agent.load(scenario);
  const context = await browser.newContext({ viewport: { width, height: 860 }, reducedMotion: 'reduce' });
  await context.addInitScript(audioStub);
  await context.addInitScript(recordPage);
  await context.addInitScript((l) => localStorage.setItem('agentLang', l), lang);
  const page = watchPage(await context.newPage());
  await page.goto(agent.url);
  await page.waitForFunction(() => !document.getElementById('setup').hidden || !document.getElementById('main').hidden);
  if (patch) await agent.patch(patch);
  // ready: [selector, count], what must be drawn before the page is looked at.
  if (ready) await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, ready);
  await page.evaluate(() => document.fonts.ready);
  return page;
}

// Runs in the page: what a person sees that is too small, and the page's landmarks and headings.
function measureScreen() {
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
  };
  const small = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const e = n.parentElement;
    if (!n.textContent.trim() || !shown(e) || e.closest('svg')) continue;
    const size = parseFloat(getComputedStyle(e).fontSize);
    if (size < 13) small.push(`${size}px: ${n.textContent.trim().slice(0, 40)}`);
  }
  const tiny = [];
  for (const e of document.querySelectorAll('button, a[href], input, select, summary, [tabindex]:not([tabindex="-1"])')) {
    if (!shown(e)) continue;
    const r = e.getBoundingClientRect();
    if (r.width < 24 || r.height < 24) tiny.push(`${Math.round(r.width)}x${Math.round(r.height)}: ${e.id || e.textContent.trim().slice(0, 30) || e.outerHTML.slice(0, 60)}`);
  }
  const visible = (sel) => [...document.querySelectorAll(sel)].filter((e) => shown(e)).length;
  return { small, tiny, main: visible('main'), h1: visible('h1') };
}

async function axe(page) {
  await page.evaluate(AXE);
  const r = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags } }), AXE_TAGS);
  return r.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

const failedOrder = order({
  job_id: 1046,
  label: 'A-1046',
  status: 'failed',
  message: 'Printer error: the printer "HP LaserJet Pro M404" has a paper jam',
  message_code: 'print.failed',
});
const hasCards = (n) => ['#ocList .order', n];

const STATES = [
  ['set-up', 'fresh', {}],
  ['idle', 'idle', {}],
  ['idle with the menu open', 'idle', { menu: true }],
  ['approval', 'approval', { ready: hasCards(1) }],
  ['flip', 'flip', { ready: hasCards(1) }],
  // A failure that happens while the window is open: its card, and its reason in today's list.
  ['failure', 'failure', { patch: { recent: [failedOrder] }, ready: hasCards(1) }],
  ['offline', 'offline', {}],
  ['busy', 'busy', { ready: hasCards(5) }],
  ['narrow', 'approval', { width: 700, ready: hasCards(1) }],
  ['narrow set-up', 'fresh', { width: 700 }],
];

for (const lang of ['en', 'hi']) {
  test(`every screen state passes axe and the size rules (${lang})`, async () => {
    const found = [];
    for (const [name, scenario, opts] of STATES) {
      const page = await open(scenario, { lang, ...opts });
      if (opts.menu) await page.click('#menuBtn');
      const screen = await page.evaluate(measureScreen);
      const problems = await axe(page);
      for (const p of problems) found.push(`${name}: ${p}`);
      for (const s of screen.small) found.push(`${name}: text below 13 px, ${s}`);
      for (const s of screen.tiny) found.push(`${name}: target below 24 x 24, ${s}`);
      if (screen.main !== 1) found.push(`${name}: ${screen.main} main landmarks`);
      if (screen.h1 !== 1) found.push(`${name}: ${screen.h1} top-level headings`);
      await finish(page);
    }
    assert.deepEqual(found, []);
  });
}

test("today's orders are reached with Tab and scrolled with the keyboard", async () => {
  const rows = Array.from({ length: 40 }, (_, i) => todayOrder({ job_id: 2000 + i, order_label: `T-${2000 + i}` }));
  const page = await open('idle', { patch: { today: rows }, ready: ['#orders li', 40] });
  let reached = false;
  for (let i = 0; i < 80 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate(() => document.activeElement.id === 'ordersBox');
  }
  assert.equal(reached, true, 'Tab reaches the list');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), "List of today's orders");
  assert.equal(await page.evaluate(() => document.getElementById('ordersBox').scrollTop), 0);
  await page.keyboard.press('PageDown');
  await until(() => page.evaluate(() => document.getElementById('ordersBox').scrollTop > 100), 'the list to scroll');
  await page.keyboard.press('End');
  await until(
    () => page.evaluate(() => {
      const b = document.getElementById('ordersBox');
      return b.scrollTop + b.clientHeight >= b.scrollHeight - 1;
    }),
    'the end of the list'
  );
  await finish(page);
});
