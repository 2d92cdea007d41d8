// The agent window in Chromium against the preview server (harness.mjs): opening it on a paused
// fake clock with the audio stand-in and the page recorders, changing the state and waiting for
// the page to draw it, and reading the order center.
import { order } from './harness.mjs';
import { pause, until, recordPage, audioStub, watchPage } from './chromium.mjs';

export function windowDriver(agent, browser) {
  // Opens the window on a scenario; the returned page has `problems` (console errors, page
  // errors) and is checked for them by finish().
  // opts.keepMode: the preview was loaded and set up by the test already.
  async function open(scenario, opts = {}) {
    if (!opts.keepMode) await agent.load(scenario);
    if (opts.patch) await agent.patch(opts.patch);
    await agent.clearCalls();
    const context = opts.context || (await browser.newContext({
      viewport: opts.viewport || { width: 1280, height: 860 },
      reducedMotion: opts.reducedMotion || 'no-preference',
      acceptDownloads: true,
    }));
    if (!opts.context) {
      await context.addInitScript(audioStub);
      await context.addInitScript(recordPage);
      if (opts.init) await context.addInitScript(opts.init);
      // A paused clock: the page's timers run only when a test moves it.
      await context.clock.install();
      await context.clock.pauseAt(Date.now() + 60000);
    }
    if (opts.permissions) await context.grantPermissions(opts.permissions, { origin: agent.origin });
    const page = watchPage(await context.newPage());
    await page.goto(agent.url);
    await until(
      () => page.evaluate(() => !document.getElementById('setup').hidden || !document.getElementById('main').hidden),
      'the first screen'
    );
    return page;
  }

  let marker = 0;
  // Changes the state and lets the page poll until it has drawn the change: a marker in
  // the last-sync time (main screen) or the version (set-up screen) shows the render is done.
  async function settle(page, keys = {}) {
    const configured = keys.configured ?? (await agent.state()).configured;
    const m = `mark-${++marker}`;
    await agent.patch(configured ? { ...keys, last_sync: m } : { ...keys, version: m });
    const id = configured ? 'lastSync' : 'setupVer';
    const drawn = () => page.evaluate(([i, v]) => document.getElementById(i).textContent === v, [id, m]);
    // Move the clock a second at a time, giving each poll real time to arrive, so the page's
    // clock runs ahead only as far as the next poll needs.
    await until(async () => {
      await page.clock.runFor(1000);
      const end = Date.now() + 150;
      while (Date.now() < end) {
        if (await drawn()) return true;
        await pause(15);
      }
      return false;
    }, 'a poll to be drawn', 10000);
  }

  // Changes the state and waits until the page has drawn it, without moving the page's clock:
  // the agent answers the request it holds as soon as the state changes.
  async function drawn(page, keys = {}) {
    const m = `mark-${++marker}`;
    await agent.patch({ ...keys, last_sync: m });
    await until(() => page.evaluate((v) => document.getElementById('lastSync').textContent === v, m), 'the change to be drawn', 5000, 15);
  }

  async function lastCall(p) {
    const calls = await agent.calls(p);
    return calls[calls.length - 1];
  }

  return { open, settle, drawn, lastCall };
}

export const cards = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#ocList .order:not(.leaving)')].map((c) => ({
      job: Number(c.dataset.job),
      mode: c.querySelector('.order-mode').textContent,
    }))
  );

// A tap on a card that has just appeared is ignored; a shop keeper's hand takes longer than this.
export const handTime = (page) => page.clock.runFor(700);

export function approvalOrder(id, extra = {}) {
  return order({ job_id: id, label: `A-${id}`, status: 'waiting', ...extra });
}
