// The window's live view of the real agent, in Chromium: the state request the agent holds until
// something changes (drawn from that answer, with no new request), the day's list sent only when it
// changed, a failed order's reason on its row in Today's orders that a restart keeps, and the
// agent's sentences in Hindi by their codes. Each test starts its own simulator and agent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startScene, slotTable } from './real_agent.mjs';
import { launchChromium, until, expectPage, audioStub, watchPage, finish } from './chromium.mjs';

const TEST_LIMIT = { timeout: 90000 };
const GONE =
  'Could not get the file: the file is no longer on the portal (error 404). Ask the customer to upload it again.';
const GONE_HI =
  'फ़ाइल नहीं मिल सकी: फ़ाइल अब पोर्टल पर नहीं है (गड़बड़ी 404)। ग्राहक से फ़ाइल दोबारा अपलोड करने को कहें।';
const SLOTS = slotTable({ bw: { enabled: true, printer: 'Office Laser' }, color: { enabled: true, printer: 'Photo Jet' } });

let chromium;

before(async () => {
  chromium = await launchChromium('kpa-live-browser-');
});

after(async () => {
  await chromium?.close();
});

// Runs in the page before its scripts: every state request with its query, when it was sent and
// answered, and whether its answer carried the day's list.
function recordPolls() {
  window.__polls = [];
  const realFetch = window.fetch;
  window.fetch = function (input) {
    const url = String(input);
    const reply = realFetch.apply(this, arguments);
    if (url.startsWith('/api/state')) {
      const p = { query: new URL(url, location.href).searchParams.toString(), sent: performance.now(), answered: null, today: null };
      window.__polls.push(p);
      reply
        .then((r) => r.clone().json())
        .then(
          (s) => {
            p.answered = performance.now();
            p.today = Array.isArray(s.today) ? s.today.length : null;
            p.rev = s.state_rev;
          },
          () => (p.answered = -1)
        );
    }
    return reply;
  };
}

async function open(url, { lang = 'en' } = {}) {
  const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addInitScript(audioStub);
  await context.addInitScript(recordPolls);
  await context.addInitScript((l) => localStorage.setItem('agentLang', l), lang);
  const page = watchPage(await context.newPage());
  await page.goto(url);
  await page.waitForFunction(() => !document.getElementById('main').hidden);
  return page;
}

const polls = (page) => page.evaluate(() => window.__polls.map((p) => ({ ...p })));

async function withScene(opts, fn) {
  const scene = await startScene({ slots: SLOTS, printSleepMs: 50, ...opts });
  try {
    await fn(scene);
  } finally {
    await scene.stop();
  }
}

// The rows of Today's orders: label, status chip and the reason under it.
function readRows() {
  return [...document.querySelectorAll('#orders li.today-row')].map((li) => ({
    label: li.querySelector('.today-label').textContent,
    chip: li.querySelector(':scope > span').textContent,
    reason: li.querySelector('.today-reason')?.textContent ?? null,
  }));
}

test('a change is drawn from the request the agent held, and the day\'s list comes only when it changed', TEST_LIMIT, () =>
  withScene({}, async (scene) => {
    for (let i = 0; i < 30; i++) await scene.sim.addJob({ order_label: `D-${i}`, status: 'printed', pages: 1, copies: 1, price: 2 });
    await scene.agent.ok('/api/sync', {});
    const page = await open(scene.agent.pageUrl);
    await expectPage(page, () => document.querySelectorAll('#orders li.today-row').length, 30, undefined, 10000);

    // Once the window has a numbered state it names it, and the list it has, in every request.
    await until(async () => (await polls(page)).some((p) => /since=\d+/.test(p.query)), 'a held request');
    const first = (await polls(page))[0];
    assert.equal(first.query, 'ui=1');
    assert.equal(first.today, 30);
    await page.evaluate(() => (window.__rows = [...document.querySelectorAll('#orders li.today-row')]));

    // A change while a request is held: the held request's answer carries it, no new request is
    // needed, and the day's list is not in it.
    await until(async () => {
      const last = (await polls(page)).at(-1);
      return last.answered === null && /since=\d+/.test(last.query) && /today=\d+/.test(last.query);
    }, 'the window waiting on a held request');
    const waiting = (await polls(page)).length - 1;
    await scene.sim.updateShop({ announcement: 'Closed on Sunday.' });
    await scene.agent.ok('/api/sync', {});
    await expectPage(page, () => document.querySelector('#alerts .alert')?.textContent ?? null, '\u{1F4E2} Closed on Sunday.');
    const after1 = await polls(page);
    const drawnBy = after1.slice(waiting).find((p) => p.answered !== null && p.answered > 0);
    assert.equal(after1.indexOf(drawnBy), waiting, 'drawn from the answer to the request that was held');
    assert.equal(drawnBy.today, null, 'the unchanged list is left out');
    assert.ok(after1.slice(1).every((p) => /today=\d+/.test(p.query)), 'every later request names its list');
    assert.equal(
      await page.evaluate(() => [...document.querySelectorAll('#orders li.today-row')].every((r, i) => r === window.__rows[i])),
      true,
      'the rows stay as they were'
    );

    // A new order on the day's list: the list comes again, with it, and only its row is new.
    const from = (await polls(page)).length;
    const added = await scene.sim.addJob({ order_label: 'D-new', status: 'printed', pages: 2, copies: 1, price: 4 });
    await scene.agent.ok('/api/sync', {});
    await expectPage(page, () => document.querySelectorAll('#orders li.today-row').length, 31);
    const withList = (await polls(page)).slice(from - 1).filter((p) => p.today !== null);
    assert.ok(withList.length >= 1 && withList.every((p) => p.today === 31), JSON.stringify(withList));
    assert.equal(
      await page.evaluate(() => [...document.querySelectorAll('#orders li.today-row')].filter((r) => !window.__rows.includes(r)).length),
      1
    );
    assert.ok(added.job_id > 0);
    await finish(page);
  })
);

test('a failed order keeps its reason on its row in Today\'s orders, after a restart too, and in Hindi by its code', TEST_LIMIT, () =>
  withScene({}, async (scene) => {
    await scene.sim.fault({ script: 'files', status: 404 });
    const job = await scene.sim.addJob({ order_label: 'F-404', pages: 1, copies: 1, price: 2 });
    let page = await open(scene.agent.pageUrl);
    // Its card says why; after the card has gone, its row does.
    await expectPage(page, (id) => document.querySelector(`#ocList .order[data-job="${id}"] .order-msg`)?.textContent ?? null, GONE, job.job_id, 20000);
    await expectPage(page, () => document.querySelector('#orders li.today-row .today-reason')?.textContent ?? null, GONE, undefined, 20000);
    assert.deepEqual((await page.evaluate(readRows)).find((r) => r.label === 'F-404'), { label: 'F-404', chip: 'Failed', reason: GONE });
    await finish(page);

    await scene.restartAgent();
    page = await open(scene.agent.pageUrl);
    await expectPage(page, () => document.querySelector('#orders li.today-row .today-reason')?.textContent ?? null, GONE, undefined, 20000);
    await finish(page);

    // In Hindi: the agent's sentence by its code, on the row and on a card.
    page = await open(scene.agent.pageUrl, { lang: 'hi' });
    await expectPage(page, () => document.querySelector('#orders li.today-row .today-reason')?.textContent ?? null, GONE_HI, undefined, 20000);
    await scene.sim.fault({ script: 'files', status: 404 });
    const second = await scene.sim.addJob({ order_label: 'F-405', pages: 1, copies: 1, price: 2 });
    await expectPage(page, (id) => document.querySelector(`#ocList .order[data-job="${id}"] .order-msg`)?.textContent ?? null, GONE_HI, second.job_id, 20000);
    const state = await scene.agent.state();
    const failed = state.recent.find((o) => o.job_id === second.job_id);
    assert.deepEqual([failed.message, failed.message_code], [GONE, 'download.gone']);
    await finish(page);
  })
);
