#!/usr/bin/env node
// Takes the README screenshots of the agent window from the real agent, paired with the
// simulated portal and printing through the stand-in print program, each state in English
// (NAME.png) and in Hindi (NAME-hi.png):
//   KPA_BUILD_DIR=build/linux node tools/ui-preview/real_screenshots.mjs [OUTPUT_DIR]
// (default docs/screenshots). Fails when the page logs a console error, throws, or breaks
// its content-security policy. The step icons need a colour emoji font (Debian
// fonts-noto-color-emoji).
import path from 'node:path';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { startScene, slotTable } from '../../tests/browser/real_agent.mjs';
import { launchChromium, until, recordPage } from '../../tests/browser/chromium.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const out = path.resolve(process.argv[2] || path.join(root, 'docs', 'screenshots'));
fs.mkdirSync(out, { recursive: true });

const PRINTERS = ['HP LaserJet Pro M404', 'Epson EcoTank L3250', 'Canon PIXMA G3010', 'Microsoft Print to PDF'];
const SHOP = {
  rates: { bw: 2, color: 10, duplex: 3.5, a3: 20, photo: 15 },
  print_types: ['bw', 'color', 'duplex', 'photo'],
  upload_url: 'https://portal.kovra.example/s/SHOP_7K2M9Q4D',
};
const SLOTS = slotTable({
  bw: { enabled: true, printer: PRINTERS[0] },
  color: { enabled: true, printer: PRINTERS[1], printer_high: PRINTERS[2] },
  duplex: { enabled: true, printer: PRINTERS[0], duplex_mode: 'manual' },
  photo: { enabled: true, printer: PRINTERS[2] },
});
// Earlier orders of the day; the simulator lists them in the order they were added.
const EARLIER = [
  { order_label: 'A-0912', printer_type: 'color', status: 'printed', pages: 3, copies: 2, price: 60, time: '11:42 AM' },
  { order_label: 'A-0911', printer_type: 'bw', status: 'printed', pages: 12, copies: 1, price: 24, time: '11:18 AM' },
  { order_label: 'A-0910', printer_type: 'photo', status: 'printed', pages: 4, copies: 1, price: 60, time: '10:57 AM' },
  { order_label: 'A-0909', printer_type: 'duplex', status: 'failed', pages: 8, copies: 1, price: 28, time: '10:31 AM' },
  { order_label: 'A-0908', printer_type: 'bw', status: 'expired', pages: null, copies: 3, price: null, time: '10:02 AM' },
  { order_label: 'A-0907', printer_type: 'a3', status: 'printed', pages: 1, copies: 2, price: 40, time: '9:26 AM' },
];
const APPROVAL_JOB = {
  order_label: 'A-1042',
  original_filename: 'Semester-3 Lab Record (final).pdf',
  customer_mobile: '98765 43210',
  printer_type: 'color',
  color_mode: 'color',
  pages: 14,
  copies: 2,
  price: 280,
  time: '12:04 PM',
};
const FLIP_JOB = {
  order_label: 'A-1043',
  original_filename: 'Project Report - Group 7.pdf',
  customer_mobile: '91234 56780',
  printer_type: 'duplex',
  sides: 'double',
  pages: 22,
  copies: 2,
  price: 154,
  time: '12:09 PM',
};

const FAILING_JOB = {
  order_label: 'A-1044',
  original_filename: 'Site plan A3.pdf',
  customer_mobile: '99887 66554',
  printer_type: 'a3',
  pages: 1,
  copies: 1,
  price: 20,
  time: '12:15 PM',
};

const chromium = await launchChromium('kpa-shots-');
const browser = chromium.browser;
const problems = [];

// A paired agent with the shop's earlier orders; `approval` switches counter approval on.
async function pairedScene({ approval = false } = {}) {
  const scene = await startScene({ printers: PRINTERS, shop: { ...SHOP, counter_approval: approval }, slots: SLOTS, printSleepMs: 800 });
  for (const job of EARLIER) await scene.sim.addJob(job);
  await scene.agent.ok('/api/sync', {});
  return scene;
}

// One state in both languages: NAME.png in English and NAME-hi.png in Hindi. `before` runs with
// the window open and sets the state up (it may wait for it), `ready` then waits until it is drawn.
async function shot(name, scene, { width = 1280, height = 860, before, ready } = {}) {
  const pages = [];
  for (const lang of ['en', 'hi']) {
    const file = name.replace(/\.png$/, lang === 'en' ? '.png' : '-hi.png');
    const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    page.on('console', (m) => m.type() === 'error' && problems.push(`${file}: ${m.text()}`));
    page.on('pageerror', (e) => problems.push(`${file}: ${e.message}`));
    await page.addInitScript(recordPage);
    await page.addInitScript((l) => localStorage.setItem('agentLang', l), lang);
    await page.goto(scene.agent.pageUrl);
    await page.waitForFunction(() => !document.getElementById('setup').hidden || !document.getElementById('main').hidden);
    pages.push({ page, context, file, lang });
  }
  // Both windows are open before the state is set up, so that both see what happens next.
  if (before) await before();
  for (const { page, context, file, lang } of pages) {
    await page.evaluate(() => document.fonts.ready);
    if (ready) await ready(page, lang);
    await page.waitForTimeout(900); // let the entry motion settle
    await page.screenshot({ path: path.join(out, file) });
    for (const v of await page.evaluate(() => window.__csp)) problems.push(`${file}: CSP ${v}`);
    await context.close();
    console.log('wrote', path.join(out, file));
  }
}

// Waits for an order card in the given status (its card's class names the status).
const orderIn = (status) => (page) =>
  page.waitForFunction((st) => document.querySelector(`#ocList .order.${st}`) !== null, status, { timeout: 15000 });

const scenes = [];
try {
  const fresh = await startScene({ printers: PRINTERS, paired: false });
  scenes.push(fresh);
  await shot('set-up.png', fresh);

  const idle = await pairedScene();
  scenes.push(idle);
  await shot('main-idle.png', idle, { ready: (page) => page.waitForFunction(() => document.querySelectorAll('#orders li').length === 6) });
  // The whole page, down to today's orders and the day's figures.
  await shot('main-full.png', idle, { height: 1480, ready: (page) => page.waitForFunction(() => document.querySelectorAll('#orders li').length === 6) });

  const approval = await pairedScene({ approval: true });
  scenes.push(approval);
  await approval.sim.addJob(APPROVAL_JOB);
  await until(async () => (await approval.agent.state()).approvals?.length === 1, 'the order to wait for approval', 10000);
  await approval.agent.ok('/api/sync', {});
  await shot('approval.png', approval, { ready: orderIn('waiting') });
  await shot('narrow.png', approval, { width: 700, ready: orderIn('waiting') });

  const flip = await pairedScene();
  scenes.push(flip);
  await flip.sim.addJob(FLIP_JOB);
  await until(async () => (await flip.agent.state()).active_order?.status === 'flip', 'the flip wait', 10000);
  await flip.agent.ok('/api/sync', {});
  await shot('flip-wait.png', flip, { ready: orderIn('flip') });

  // An A3 order in a shop whose A3 printer is not set up fails while the window looks on.
  const failure = await pairedScene();
  scenes.push(failure);
  await shot('failure.png', failure, {
    before: async () => {
      await failure.sim.addJob(FAILING_JOB);
      await until(async () => (await failure.agent.state()).recent?.some((o) => o.status === 'failed'), 'the order to fail', 10000);
      await failure.agent.ok('/api/sync', {});
    },
    ready: orderIn('failed'),
  });

  // The portal cannot be reached.
  const offline = await pairedScene();
  scenes.push(offline);
  await offline.sim.fault({ script: 'get_pending_job.php', times: 0, drop: 'before_reply' });
  await until(async () => (await offline.agent.state()).online === false, 'the agent to go offline', 15000);
  await shot('offline.png', offline, { ready: (page) => page.waitForFunction(() => document.querySelector('#alerts .alert-detail') !== null) });

  if (process.env.KPA_MORE_SHOTS) {
    await shot('narrow-full.png', approval, { width: 700, height: 2600, ready: orderIn('waiting') });
  }
} finally {
  await chromium.close();
  for (const s of scenes) await s.stop();
}
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
