// What every driver of the agent window in Chromium needs: the browser itself with a throwaway
// home folder, waiting helpers, the scripts that record what a page does, and the end-of-page
// check for console errors and content-security-policy violations.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KPA_CHROMIUM || '/usr/bin/chromium';

// Headless Debian Chromium. It writes into the home folder (certificate store, caches), so it
// gets a throwaway one; close() ends the browser and removes that folder.
export async function launchChromium(prefix) {
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') };
  let browser;
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args, env });
  } catch (e) {
    fs.rmSync(home, { recursive: true, force: true });
    throw e;
  }
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(fn, what, timeout = 8000, every = 50) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(every);
  }
}

// Evaluates fn in the page until it gives `expected`; fails with the difference otherwise.
export async function expectPage(page, fn, expected, arg, timeout = 8000) {
  const end = Date.now() + timeout;
  for (;;) {
    const got = await page.evaluate(fn, arg);
    try {
      assert.deepEqual(got, expected);
      return;
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await pause(25);
  }
}

// Runs in the page before its scripts: records content-security-policy violations and the
// windows the page opens.
export function recordPage() {
  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
  window.__opened = [];
  window.open = (url, target) => {
    window.__opened.push([url, target]);
    return null;
  };
}

// Runs in the page before its scripts: stands in for the audio system and records every note
// the page schedules (window.__notes: frequency and gain calls, start and stop times).
export function audioStub() {
  window.__notes = [];
  class Param {
    constructor() {
      this.calls = [];
    }
    setValueAtTime(v, t) {
      this.calls.push(['set', v, t]);
    }
    exponentialRampToValueAtTime(v, t) {
      this.calls.push(['exp', v, t]);
    }
  }
  class FakeAudio {
    constructor() {
      this.currentTime = 5;
      this.state = 'running';
      this.destination = {};
    }
    createOscillator() {
      const note = { frequency: new Param(), connect() {}, start(t) { note.start = t; }, stop(t) { note.stop = t; } };
      window.__notes.push(note);
      return note;
    }
    createGain() {
      const g = { gain: new Param(), connect() {} };
      const last = window.__notes[window.__notes.length - 1];
      if (last) last.gainNode = g;
      return g;
    }
    resume() {
      return Promise.resolve();
    }
  }
  window.AudioContext = FakeAudio;
  window.webkitAudioContext = FakeAudio;
}

// Collects the page's console errors and page errors in page.problems and its dialogs in
// page.dialogs; a dialog is accepted unless page.answer is false.
export function watchPage(page) {
  page.problems = [];
  page.dialogs = [];
  page.on('console', (m) => m.type() === 'error' && page.problems.push(m.text()));
  page.on('pageerror', (e) => page.problems.push(e.message));
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    return page.answer === false ? d.dismiss() : d.accept();
  });
  return page;
}

// Closes the page (and its context unless keepContext) and fails on console errors and
// content-security-policy violations. failures: the test made calls fail on purpose, so the
// browser's own notes about failed requests are expected.
export async function finish(page, { failures = false, keepContext = false } = {}) {
  const csp = await page.evaluate(() => window.__csp || []).catch(() => []);
  const problems = page.problems.filter((p) => !(failures && /^Failed to load resource/.test(p)));
  if (!keepContext) await page.context().close();
  else await page.close();
  assert.deepEqual(csp, [], 'content-security-policy violations');
  assert.deepEqual(problems, [], 'console errors');
}

// Runs in the page: the toast as it shows, or null.
export function readToast() {
  const t = document.getElementById('toast');
  return t.hidden ? null : { text: t.textContent, bad: t.classList.contains('bad') };
}

export const expectToast = (page, text, bad = false) => expectPage(page, readToast, { text, bad });
