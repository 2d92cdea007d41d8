#!/usr/bin/env node
// Takes screenshots of the agent window from the preview server (scripted states, no agent):
//   node tools/ui-preview/screenshots.mjs [OUTPUT_DIR]   (default: kpa-preview-shots in the temp folder)
// The README's screenshots in docs/screenshots come from the real agent: real_screenshots.mjs.
// Fails when the page logs a console error, throws, or breaks its content-security policy.
import path from 'node:path';
import fs from 'node:fs';
import os from 'node:os';
import { createPreview } from './server.mjs';
import { launchChromium } from '../../tests/browser/chromium.mjs';

const out = path.resolve(process.argv[2] || path.join(os.tmpdir(), 'kpa-preview-shots'));
fs.mkdirSync(out, { recursive: true });

const preview = createPreview({ scenario: 'fresh', auto: false });
const url = await preview.listen(0);
const origin = new URL(url).origin;
const control = (p, body) =>
  fetch(origin + '/__preview/' + p, {
    method: 'POST',
    headers: { 'X-Token': preview.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {}),
  }).then((r) => r.json());

const chromium = await launchChromium('kpa-shots-');
const browser = chromium.browser;
const problems = [];

async function shot(name, scenario, { width = 1280, height = 860, before, lang = 'en' } = {}) {
  await control('scenario', { name: scenario });
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
  await context.addInitScript((l) => localStorage.setItem('agentLang', l), lang);
  const page = await context.newPage();
  page.on('console', (m) => m.type() === 'error' && problems.push(`${name}: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`));
  await page.goto(url);
  await page.waitForFunction(() => !document.getElementById('setup').hidden || !document.getElementById('main').hidden);
  await page.evaluate(() => document.fonts.ready);
  if (before) await before(page);
  await page.waitForTimeout(900); // let the entry motion settle
  await page.screenshot({ path: path.join(out, name) });
  await context.close();
  console.log('wrote', path.join(out, name));
}

try {
  for (const lang of ['en', 'hi']) {
    const end = lang === 'en' ? '.png' : '-hi.png';
    await shot('set-up' + end, 'fresh', { lang });
    await shot('main-idle' + end, 'idle', { lang });
    await shot('approval' + end, 'approval', { lang });
    await shot('flip-wait' + end, 'flip', { lang });
    await shot('busy' + end, 'busy', { lang, height: 1400 });
    await shot('offline' + end, 'offline', { lang });
    await shot('narrow' + end, 'approval', { width: 700, height: 860, lang });
  }
  if (process.env.KPA_MORE_SHOTS) {
    await shot('alerts.png', 'alerts');
    await shot('busy.png', 'busy', { height: 1400 });
    await shot('set-up-narrow.png', 'fresh', { width: 700 });
    await shot('idle-full.png', 'idle', { height: 1500 });
    await shot('narrow-full.png', 'approval', { width: 700, height: 2600 });
  }
} finally {
  await chromium.close();
  await preview.close();
}
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
