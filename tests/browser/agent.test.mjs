// The agent window end to end: the real agent executable serving the real page, paired with the
// simulated portal, printing through the stand-in print program. Each test starts its own
// simulator and agent (real_agent.mjs) and drives the window in Chromium with real timers, so
// the page's poll rhythm, the agent's sync loop and the print run all take part.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startScene, slotTable, SHOP, PRINTERS } from './real_agent.mjs';
import { launchChromium, until, expectPage, recordPage, audioStub, watchPage, finish, readToast, expectToast } from './chromium.mjs';

const require = createRequire(import.meta.url);
const qrcode = require('qrcode-generator');

const FINAL_TEXT = 'The agent has stopped. You can close this window.';
const TEST_LIMIT = { timeout: 60000 };

let chromium;
let browser;

before(async () => {
  chromium = await launchChromium('kpa-e2e-browser-');
  browser = chromium.browser;
});

after(async () => {
  await chromium?.close();
});

// ---------- helpers ----------

// Runs in the page before its scripts: counts every poll of the state that got its answer.
function countPolls() {
  window.__polls = 0;
  window.__pollFails = 0;
  const realFetch = window.fetch;
  window.fetch = function (input) {
    const reply = realFetch.apply(this, arguments);
    if (String(input).startsWith('/api/state')) {
      reply.then((r) => r.clone().json()).then(
        () => window.__polls++,
        () => window.__pollFails++
      );
    }
    return reply;
  };
}

// Opens the agent window of a scene; console errors and page errors are collected for finish().
async function open(scene, { viewport = { width: 1280, height: 860 } } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  await context.addInitScript(audioStub);
  await context.addInitScript(recordPage);
  await context.addInitScript(countPolls);
  const page = watchPage(await context.newPage());
  await page.goto(scene.agent.pageUrl);
  await page.waitForFunction(() => !document.getElementById('setup').hidden || !document.getElementById('main').hidden);
  return page;
}

// Waits for n more polls to arrive; the page has drawn all but the last one by then.
async function afterPolls(page, n = 3) {
  const from = await page.evaluate(() => window.__polls);
  await page.waitForFunction((want) => window.__polls >= want, from + n, { timeout: 4000 * n });
}

const chimes = (page) => page.evaluate(() => window.__notes.map((n) => n.frequency.calls[0][1]));

function readCards() {
  return [...document.querySelectorAll('#ocList .order')].map((c) => ({
    job: Number(c.dataset.job),
    mode: c.querySelector('.order-mode').textContent,
    label: c.querySelector('.order-label').textContent,
    track: [...c.querySelectorAll('.track li')].map((li) => li.className),
    msg: c.querySelector('.order-msg')?.textContent ?? null,
    buttons: [...c.querySelectorAll('.order-acts button')].map((b) => b.textContent),
  }));
}
const cards = (page) => page.evaluate(readCards);

async function waitCards(page, pred, what, timeout = 12000) {
  return until(async () => {
    const c = await cards(page);
    return pred(c) ? c : null;
  }, what, timeout);
}

const card = (page, jobId) => page.locator(`#ocList .order[data-job="${jobId}"]`);

// Presses a button of an order's card as a hand would: once the card has stopped moving (a tap on
// a card that appeared or moved a moment ago is ignored).
async function press(page, jobId, name) {
  await page.locator(`#ocList .order[data-job="${jobId}"]:not([data-settling])`).waitFor();
  await card(page, jobId).getByRole('button', { name }).click();
}

function readTop() {
  const $ = (id) => document.getElementById(id);
  return {
    pill: $('statusPill').classList.contains('bad') ? 'red' : 'green',
    status: $('statusText').textContent,
    sub: $('statusSub').textContent,
    server: $('connTxt').textContent,
    alerts: [...$('alerts').children].map((a) => [a.className.replace('alert ', ''), a.firstChild.textContent]),
  };
}

function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString('latin1'), 'PNG');
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

async function withScene(opts, fn) {
  const scene = await startScene(opts);
  try {
    await fn(scene);
  } finally {
    await scene.stop();
  }
}

const PRINTING_SLOTS = slotTable({
  bw: { enabled: true, printer: 'Office Laser' },
  color: { enabled: true, printer: 'Photo Jet' },
  duplex: { enabled: true, printer: 'Office Laser', duplex_mode: 'manual' },
});

// ---------- set-up ----------

test('set-up: the agent refuses a bad server and a wrong Shop ID, then the right one opens the main screen', TEST_LIMIT, () =>
  withScene({ paired: false }, async (scene) => {
    const page = await open(scene);
    assert.deepEqual(
      await page.evaluate(() => ({
        setup: !document.getElementById('setup').hidden,
        main: !document.getElementById('main').hidden,
        title: document.title,
        focused: document.activeElement.id,
        version: document.getElementById('setupVer').textContent,
        server: document.getElementById('serverUrl').value,
      })),
      // The agent was started with -server: that is the address it offers.
      { setup: true, main: false, title: 'Print Agent', focused: 'shopId', version: 'v5.2', server: scene.sim.url }
    );
    // Every font the page uses comes from the agent's own files.
    assert.deepEqual(
      await page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].filter((f) => f.status === 'error').map((f) => f.family);
      }),
      []
    );

    const errBox = () =>
      page.evaluate(() => {
        const e = document.getElementById('setupErr');
        const b = document.getElementById('setupGo');
        return { err: e.hidden ? null : e.textContent, button: b.textContent, disabled: b.disabled };
      });
    await page.click('summary');
    await page.fill('#serverUrl', 'portal.kovra.example');
    await page.fill('#shopId', SHOP.shop_code);
    await page.click('#setupGo');
    await expectPage(page, () => document.getElementById('setupErr').textContent, 'The server address must start with https://');

    const typed = `  ${scene.sim.url}/ `;
    await page.fill('#serverUrl', typed);
    // The window's request is held until something the agent shows changes, and before pairing
    // nothing does: a printer that comes and goes is two changes, each answered.
    const from = await page.evaluate(() => window.__polls);
    for (const names of [[...PRINTERS, 'Spare Laser'], PRINTERS]) {
      scene.setPrinters(names);
      await scene.agent.ok('/api/refresh-printers', {});
      await page.waitForFunction((want) => window.__polls >= want, from + (names === PRINTERS ? 2 : 1), { timeout: 8000 });
    }
    assert.equal(await page.inputValue('#serverUrl'), typed, 'polls leave a typed address alone');

    await page.fill('#shopId', 'SHOP_NOPE0000');
    await page.click('#setupGo');
    await expectPage(page, () => document.getElementById('setupErr').textContent, 'Shop ID not found. Please check it and try again.');
    assert.deepEqual(await errBox(), { err: 'Shop ID not found. Please check it and try again.', button: 'Connect this computer', disabled: false });
    const tried = await scene.sim.requests('activate.php');
    assert.deepEqual(tried.map((r) => r.form.shop_id), ['SHOP_NOPE0000']);

    await page.fill('#shopId', ` ${SHOP.shop_code.toLowerCase()} `);
    await page.press('#shopId', 'Enter');
    await expectToast(page, 'Connected. Now pick your printers and press Save settings.');
    assert.deepEqual(
      await page.evaluate(() => ({
        setup: !document.getElementById('setup').hidden,
        main: !document.getElementById('main').hidden,
        title: document.title,
        shop: document.getElementById('shopName').textContent,
        code: document.getElementById('shopCode').textContent,
        printers: [...document.getElementById('slot-bw-printer').options].map((o) => o.textContent),
      })),
      {
        setup: false,
        main: true,
        title: `${SHOP.brand} · Print Agent`,
        shop: SHOP.name,
        code: SHOP.shop_code,
        printers: ['— Windows default printer —', ...PRINTERS],
      }
    );
    const state = await scene.agent.state();
    assert.equal(state.configured, true);
    assert.equal(state.server, scene.sim.url, 'the typed address, trimmed and without its slash');
    assert.deepEqual((await scene.sim.state()).kiosks.map((k) => k.shop_code), [SHOP.shop_code]);
    await finish(page);
  })
);

// ---------- printer set-up ----------

test('printer set-up: edits survive polls and another save; Save refusals, success, and a printer gone missing', TEST_LIMIT, () => {
  const long = 'Office Laser ' + 'X'.repeat(188); // 201 bytes
  return withScene({ printers: [...PRINTERS, long] }, async (scene) => {
    const page = await open(scene);
    await page.selectOption('#slot-bw-printer', 'Office Laser');
    await page.getByRole('switch', { name: 'Offer Double-sided' }).click();
    await page.check('input[name="slot-duplex-mode"][value="manual"]');
    await page.selectOption('#slot-color-high', 'Photo Jet');
    await page.click('#menuBtn');
    await page.uncheck('#autoStart');
    await page.click('#ocTitle');

    const editor = () =>
      page.evaluate(() => ({
        bw: document.getElementById('slot-bw-printer').value,
        duplex: document.getElementById('slot-duplex-printer') !== null,
        manual: document.querySelector('input[name="slot-duplex-mode"][value="manual"]')?.checked ?? null,
        colorHigh: document.getElementById('slot-color-high').value,
        autostart: document.getElementById('autoStart').checked,
        dirty: !document.getElementById('dirtyNote').hidden,
      }));
    const edited = { bw: 'Office Laser', duplex: true, manual: true, colorHigh: 'Photo Jet', autostart: false, dirty: true };
    assert.deepEqual(await editor(), edited);

    // Another window saves meanwhile: the agent's slots_rev moves on, the edits stay.
    const rev = (await scene.agent.state()).slots_rev;
    await scene.agent.ok('/api/save', { slots: slotTable({ bw: { enabled: true, printer: 'Photo Jet' }, color: { enabled: true } }), autostart: true });
    assert.equal((await scene.agent.state()).slots_rev, rev + 1);
    await afterPolls(page);
    assert.deepEqual(await editor(), edited);

    // The gear of a slot without a printer asks for the default printer's preferences.
    await page.locator('#slots .slot[data-type="color"]').getByRole('button', { name: 'Printing preferences' }).click();
    const prefs = await until(() => scene.standIns().find((c) => c[0] === 'xdg-open'), 'the printing preferences');
    assert.deepEqual(prefs, ['xdg-open', 'http://localhost:631/printers/Office%20Laser']);

    const refusals = [];
    const saveAndRead = async () => {
      await page.click('#saveBtn');
      const t = await until(() => page.evaluate(readToast), 'the toast after Save');
      refusals.push(t);
      await page.evaluate(() => (document.getElementById('toast').hidden = true));
      await page.waitForFunction(() => !document.getElementById('saveBtn').disabled);
    };
    const revBefore = (await scene.agent.state()).slots_rev;
    await page.selectOption('#slot-bw-printer', long);
    await saveAndRead();
    await page.selectOption('#slot-bw-printer', 'Office Laser');
    await page.getByRole('switch', { name: 'Offer Black & White' }).click();
    await page.getByRole('switch', { name: 'Offer Colour' }).click();
    await saveAndRead();
    assert.equal((await scene.agent.state()).slots_rev, revBefore, 'refused saves change nothing');
    await page.getByRole('switch', { name: 'Offer Black & White' }).click();
    await page.getByRole('switch', { name: 'Offer Colour' }).click();
    // A settings file that cannot be replaced.
    const settingsFile = path.join(scene.agent.dataDir, '.printagent.dat');
    fs.rmSync(settingsFile);
    fs.mkdirSync(settingsFile);
    await saveAndRead();
    fs.rmdirSync(settingsFile);
    assert.deepEqual(refusals.slice(0, 2), [
      { text: 'A printer name is too long.', bad: true },
      { text: 'Keep Black & White or Colour switched on - customers need at least one of them.', bad: true },
    ]);
    assert.match(refusals[2].text, /^Could not save the settings: ./);
    assert.equal(refusals[2].bad, true);
    assert.equal(await page.isVisible('#dirtyNote'), true, 'the edits are still unsaved');

    await page.click('#saveBtn');
    await expectToast(page, 'Settings saved. Customers now see these print options.');
    await expectPage(page, () => document.getElementById('dirtyNote').hidden, true);
    const saved = await scene.agent.state();
    assert.deepEqual(saved.slots.bw, { enabled: true, printer: 'Office Laser', printer_high: '', duplex_mode: 'auto' });
    assert.deepEqual(saved.slots.duplex, { enabled: true, printer: '', printer_high: '', duplex_mode: 'manual' });
    assert.equal(saved.slots.color.printer_high, 'Photo Jet');
    assert.equal(saved.autostart, false);
    assert.equal(fs.existsSync(path.join(scene.dir, 'home', '.config', 'autostart', 'kovra-print-agent.desktop')), false, 'autostart entry removed');
    const kiosk = (await scene.sim.state()).kiosks[0];
    assert.equal(kiosk.last_report.print_types, 'bw,color,duplex');
    await afterPolls(page, 2);
    assert.deepEqual(await editor(), { ...edited, dirty: false });

    // Photo Jet is uninstalled: the slot keeps it, marked as not found, and saving keeps it too.
    scene.setPrinters(['Office Laser']);
    await page.click('#refreshPrinters');
    await expectToast(page, 'Printer list refreshed.');
    await expectPage(
      page,
      () => {
        const sel = document.getElementById('slot-color-high');
        return [sel.value, sel.selectedOptions[0].textContent, [...sel.options].map((o) => o.value)];
      },
      ['Photo Jet', 'Photo Jet (not found)', ['', 'Office Laser', 'Photo Jet']]
    );
    await page.click('#saveBtn');
    await expectToast(page, 'Settings saved. Customers now see these print options.');
    assert.equal((await scene.agent.state()).slots.color.printer_high, 'Photo Jet');
    await finish(page);
  });
});

// The printer state the print server reports shows under the picker of every slot that uses that
// printer; a ready printer shows nothing, and a refresh brings the new state.
test('printer state: under each slot picker of that printer, nothing when ready, new after a refresh', TEST_LIMIT, () =>
  withScene(
    {
      slots: slotTable({
        bw: { enabled: true, printer: '' },
        color: { enabled: true, printer: 'Photo Jet', printer_high: 'Office Laser' },
        duplex: { enabled: true, printer: 'Photo Jet', duplex_mode: 'manual' },
      }),
      printers: ['Office Laser\tidle\ttoner-low-warning', 'Photo Jet\tstopped\tpaused,media-empty-error'],
    },
    async (scene) => {
      const page = await open(scene);
      const lines = () =>
        page.evaluate(() =>
          Object.fromEntries([...document.querySelectorAll('.printer-state')].map((e) => [e.id, [e.textContent, e.className]]))
        );
      await expectPage(page, () => document.querySelectorAll('.printer-state').length, 4);
      assert.deepEqual(await lines(), {
        // The blank printer is the default printer, Office Laser.
        'slot-bw-printer-state': ['Toner low', 'printer-state minor'],
        'slot-color-printer-state': ['Paused \u00b7 Out of paper', 'printer-state'],
        'slot-color-high-state': ['Toner low', 'printer-state minor'],
        'slot-duplex-printer-state': ['Paused \u00b7 Out of paper', 'printer-state'],
      });
      const st = await scene.agent.state();
      assert.deepEqual(st.printers, PRINTERS);
      assert.deepEqual(st.printer_states['Photo Jet'], { state: 'paused', reasons: ['out-of-paper'], accepting: true });

      // The shop keeper loads paper and resumes Photo Jet; Office Laser goes offline and turns jobs away.
      scene.setPrinters(['Office Laser\tidle\toffline-report\trejecting', 'Photo Jet']);
      await page.click('#refreshPrinters');
      await expectToast(page, 'Printer list refreshed.');
      await expectPage(page, () => document.querySelectorAll('.printer-state').length, 2);
      assert.deepEqual(await lines(), {
        'slot-bw-printer-state': ['Offline \u00b7 Not accepting jobs', 'printer-state'],
        'slot-color-high-state': ['Offline \u00b7 Not accepting jobs', 'printer-state'],
      });
      await finish(page);
    }
  ));

// ---------- approvals ----------

test('approvals: one chime per new approval, the title, Approve & Print to printed, Reject with its question', TEST_LIMIT, () =>
  withScene({ slots: PRINTING_SLOTS }, async (scene) => {
    const page = await open(scene);
    await page.getByRole('switch', { name: 'Counter approval' }).click();
    await expectToast(page, 'Counter approval is ON - every order waits for your OK here.');
    assert.equal((await scene.sim.shop()).counter_approval, true);
    await expectPage(page, () => [document.getElementById('caTxt').textContent, document.getElementById('ocIdleTxt').textContent], [
      'ON',
      'Counter approval is ON - each order waits here for your OK.',
    ]);

    const first = await scene.sim.addJob({
      order_label: 'A-101',
      original_filename: 'Lecture notes.pdf',
      customer_mobile: '98765 43210',
      printer_type: 'bw',
      pages: 3,
      copies: 2,
      price: 2.5,
    });
    await waitCards(page, (c) => c.length === 1 && c[0].mode === 'Waiting for your approval', 'the first approval');
    assert.deepEqual(await chimes(page), [784, 1046]);
    assert.deepEqual(
      await page.evaluate(() => ({
        title: document.title,
        sub: document.getElementById('ocSub').textContent,
        attn: document.getElementById('orderCenter').classList.contains('attn'),
        facts: [...document.querySelectorAll('#ocList .order .fact b')].map((b) => b.textContent),
        file: document.querySelector('#ocList .order-file').textContent,
      })),
      {
        title: '(1) Approve order · Print Agent',
        sub: '1 order waiting for your approval.',
        attn: true,
        facts: ['B&W', '3', '2', '₹2.5'],
        file: 'Lecture notes.pdf  ·  98765 43210',
      }
    );
    assert.deepEqual((await cards(page))[0], {
      job: first.job_id,
      mode: 'Waiting for your approval',
      label: 'Order A-101',
      track: ['done', 'active', 'todo', 'todo', 'todo', 'todo'],
      msg: null,
      buttons: ['Approve & Print', 'Reject'],
    });
    // The window is open (its polls are the heartbeat): the agent brings it forward rather
    // than opening another one.
    const standIns = await until(() => scene.standIns().length && scene.standIns(), 'the window to be brought forward');
    assert.deepEqual(standIns.map((c) => c[0]), ['xdotool']);
    assert.equal(standIns[0].at(-2), '· Print Agent$');

    await afterPolls(page);
    assert.equal((await chimes(page)).length, 2, 'no second chime for the same approval');

    const second = await scene.sim.addJob({
      order_label: 'A-102',
      original_filename: 'Poster.png',
      file_kind: 'png',
      customer_mobile: '',
      printer_type: 'color',
      color_mode: 'color',
      pages: 1,
      copies: 1,
      price: 10,
    });
    // Its card shows while its file downloads, before it waits for approval: the chime is for the wait.
    await waitCards(page, (c) => c.length === 2 && c[1].mode === 'Waiting for your approval', 'the second approval');
    assert.deepEqual(await chimes(page), [784, 1046, 784, 1046]);
    assert.equal(await page.title(), '(2) Approve order · Print Agent');
    assert.equal(await page.textContent('#ocSub'), '2 orders waiting for your approval.');

    // Approve the first: it prints and its steps move on to the end.
    await press(page, first.job_id, 'Approve & Print');
    await expectToast(page, 'Approved - printing A-101 now.');
    const seen = [];
    await until(async () => {
      const c = (await cards(page)).find((x) => x.job === first.job_id);
      const spinner = await page.evaluate((id) => !!document.querySelector(`#ocList .order[data-job="${id}"] .track li.active .spinner`), first.job_id);
      const key = JSON.stringify([c.mode, c.track, spinner]);
      if (seen.at(-1) !== key) seen.push(key);
      return c.mode === 'Printed';
    }, 'the approved order to print', 15000, 40);
    const moves = seen.map((k) => JSON.parse(k));
    assert.ok(
      moves.some(([mode, track, spinner]) => mode === 'Printing now' && track.join() === 'done,done,active,todo,todo,todo' && spinner),
      `printing was shown: ${seen.join(' ')}`
    );
    assert.deepEqual(moves.at(-1), ['Printed', ['done', 'done', 'done', 'done', 'done', 'done'], false]);
    assert.equal(await card(page, first.job_id).getAttribute('class'), 'order done finished');
    const runs = scene.printed();
    assert.equal(runs.length, 1);
    assert.deepEqual(runs[0].slice(0, 2), ['-print-to', 'Office Laser']);
    assert.match(runs[0].at(-1), /\.pdf$/);
    const printedJob = await scene.sim.job(first.job_id);
    assert.deepEqual([printedJob.status, printedJob.printed, printedJob.decision], ['printed', true, 'approve']);
    assert.equal(await page.title(), '(1) Approve order · Print Agent');

    // Reject the second: the question first; cancelled, nothing reaches the portal.
    const question = 'Reject order A-102? The customer will be told it was not printed.';
    page.answer = false;
    await press(page, second.job_id, 'Reject');
    assert.deepEqual(page.dialogs, [question]);
    assert.deepEqual(await scene.sim.requests('job_decision.php').then((r) => r.map((x) => x.form.decision)), ['approve']);
    page.answer = true;
    await press(page, second.job_id, 'Reject');
    await expectToast(page, 'Order A-102 rejected.');
    assert.deepEqual(page.dialogs, [question, question]);
    const rejected = await waitCards(page, (c) => c.find((x) => x.job === second.job_id)?.mode === 'Not printed', 'the rejected card');
    assert.deepEqual(
      rejected.find((x) => x.job === second.job_id),
      {
        job: second.job_id,
        mode: 'Not printed',
        label: 'Order A-102',
        track: ['done', 'error', 'todo', 'todo', 'todo', 'todo'],
        msg: 'You rejected this order.',
        buttons: [],
      }
    );
    assert.equal((await scene.sim.job(second.job_id)).status, 'rejected');
    assert.equal(scene.printed().length, 1);
    await expectPage(page, () => [document.title, document.getElementById('ocSub').textContent], [`${SHOP.brand} · Print Agent`, 'New orders show up here.']);
    assert.equal((await chimes(page)).length, 4);
    await finish(page);
  })
);

// ---------- manual double-sided ----------

test('manual double-sided: the flip message, then "Continue - pages are flipped" prints the other side', TEST_LIMIT, () =>
  withScene({ slots: PRINTING_SLOTS, printSleepMs: 500 }, async (scene) => {
    const page = await open(scene);
    const job = await scene.sim.addJob({
      order_label: 'A-201',
      original_filename: 'Thesis chapter 2.pdf',
      printer_type: 'duplex',
      sides: 'double',
      pages: 4,
      copies: 1,
      price: 3.456,
    });
    const [flip] = await waitCards(page, (c) => c.length === 1 && c[0].mode === 'Flip the pages', 'the flip wait');
    assert.deepEqual(flip, {
      job: job.job_id,
      mode: 'Flip the pages',
      label: 'Order A-201',
      track: ['done', 'done', 'active', 'todo', 'todo', 'todo'],
      msg: 'Copy 1 of 1: take the printed pages, flip them and put them back in the tray, then press Continue.',
      buttons: ['Continue - pages are flipped'],
    });
    assert.deepEqual(
      await page.evaluate(() => [
        document.getElementById('ocSub').textContent,
        [...document.querySelectorAll('#ocList .order .fact b')].map((b) => b.textContent),
        document.title,
      ]),
      ['Printing now.', ['Double-sided', '4', '1', '₹3.46'], `${SHOP.brand} · Print Agent`]
    );
    // The agent waits for the shop keeper: one side printed, nothing more.
    await afterPolls(page, 2);
    assert.equal(scene.printed().length, 1);
    assert.equal((await scene.agent.state()).active_order.status, 'flip');

    await press(page, job.job_id, 'Continue - pages are flipped');
    await waitCards(page, (c) => c[0]?.mode === 'Printed', 'the order to finish');
    assert.deepEqual(await cards(page), [
      { job: job.job_id, mode: 'Printed', label: 'Order A-201', track: Array(6).fill('done'), msg: null, buttons: [] },
    ]);
    const runs = scene.printed();
    assert.equal(runs.length, 2);
    const settings = runs.map((r) => r[r.indexOf('-print-settings') + 1]);
    assert.match(settings[0], /\bodd\b/);
    assert.match(settings[1], /\beven\b/);
    assert.equal((await scene.sim.job(job.job_id)).status, 'printed');
    await finish(page);
  })
);

// ---------- portal-driven parts of the main screen ----------

test("today's orders, money, the QR card and poster, and the alerts as the portal and the network change", TEST_LIMIT, () =>
  withScene({ slots: PRINTING_SLOTS }, async (scene) => {
    for (const j of [
      { order_label: 'T-1', printer_type: 'bw', pages: 3, copies: 2, price: 2.5, status: 'printed', time: '10:12 AM' },
      { order_label: 'T-2', printer_type: 'duplex', pages: null, copies: 2, price: null, status: 'failed', time: '10:15 AM' },
      { order_label: 'T-3', printer_type: 'color', pages: 1, copies: 1, price: 3.456, status: 'rejected', time: '10:20 AM' },
      { order_label: 'T-4', printer_type: 'photo', pages: 1, copies: 4, price: 10, status: 'printed', time: '10:31 AM' },
    ]) {
      await scene.sim.addJob(j);
    }
    const page = await open(scene);
    await page.click('#syncBtn');
    await expectToast(page, 'Synced with the server.');
    await expectPage(
      page,
      () => ({
        count: document.getElementById('orderCount').textContent,
        rows: [...document.querySelectorAll('#orders li')].map((li) =>
          [...li.querySelectorAll(':scope > b, .today-mid > div, .today-mid > small, :scope > span')].map((e) => e.textContent)
        ),
      }),
      {
        count: '4',
        rows: [
          ['T-1', 'B&W · 3 pg × 2', '10:12 AM · ₹2.5', 'Printed'],
          ['T-2', 'Double-sided × 2', '10:15 AM', 'Failed'],
          ['T-3', 'Colour · 1 pg × 1', '10:20 AM · ₹3.46', 'Rejected'],
          ['T-4', 'Photo 4x6 · 1 pg × 4', '10:31 AM · ₹10', 'Printed'],
        ],
      }
    );
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('#slots .slot')].map((s) => [s.dataset.type, s.querySelector('.rate')?.textContent ?? null])),
      [
        ['bw', 'Customers pay ₹2.5 per page'],
        ['color', 'Customers pay ₹10 per page'],
        ['duplex', 'Customers pay ₹3.46 per page'],
        ['a3', null],
        ['photo', null],
      ]
    );

    // The shop's QR code: a 29-module symbol at 6 pixels a module with its quiet zone.
    const qr = qrcode(0, 'M');
    qr.addData(SHOP.upload_url, 'Byte');
    qr.make();
    assert.equal(qr.getModuleCount(), 29);
    assert.deepEqual(
      await page.evaluate(() => {
        const c = document.getElementById('qrCanvas');
        const px = (x, y) => [...c.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)].join();
        // A quiet-zone pixel, then the middle of the top left finder's corner module.
        return [c.width, c.height, c.getAttribute('data-url'), px(3, 3), px(15, 15)];
      }),
      [198, 198, SHOP.upload_url, '255,255,255', '11,15,20']
    );
    const [poster] = await Promise.all([page.waitForEvent('download'), page.click('#posterBtn')]);
    assert.equal(poster.suggestedFilename(), 'qr-poster.png');
    assert.deepEqual(pngSize(await poster.path()), [1240, 1754]);

    const green = { pill: 'green', status: 'Online', sub: 'Connected & ready', server: 'Connected', alerts: [] };
    assert.deepEqual(await page.evaluate(readTop), green);

    // A newer agent, an announcement and low ink, as the portal reports them.
    const lowInk = 'Your shop is marked "Low on ink" - customers see this notice.';
    await scene.sim.updateShop({
      latest_version: 'v5.3',
      download_url: 'https://portal.kovra.example/agent/download',
      announcement: 'Closed on Sunday.',
      supply_status: 'low_ink',
    });
    await page.click('#syncBtn');
    await expectPage(page, readTop, {
      ...green,
      alerts: [
        ['blue', 'A newer agent v5.3 is available (you have v5.2).'],
        ['gold', '📢 Closed on Sunday.'],
        ['gold', lowInk],
      ],
    });
    assert.equal(await page.isVisible('#verBadge'), true);
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    assert.deepEqual(await page.evaluate(() => window.__opened), [['https://portal.kovra.example/agent/download', '_blank']]);

    await scene.sim.updateShop({ latest_version: 'v5.2', announcement: '', supply_status: 'no_paper', open: false });
    await page.click('#syncBtn');
    await expectPage(page, readTop, { ...green, alerts: [['gold', 'Your shop is marked "Out of paper" - customers see this notice.']] });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('openTxt').textContent, document.getElementById('verBadge').hidden]), ['Closed', true]);
    await scene.sim.updateShop({ supply_status: 'ok', open: true });
    await page.click('#syncBtn');
    await expectPage(page, readTop, green);

    // The portal cannot be reached: offline with the agent's own sentence, then back.
    await scene.sim.fault({ script: 'get_pending_job.php', times: 0, drop: 'before_reply' });
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Offline', null, { timeout: 10000 });
    const lastErr = (await scene.agent.state()).last_err;
    assert.ok(lastErr, 'the agent says why it is offline');
    // A plain sentence first, the agent's technical reason under it.
    assert.deepEqual(await page.evaluate(readTop), {
      pill: 'red',
      status: 'Offline',
      sub: 'Cannot reach the server',
      server: 'Not connected',
      alerts: [['red', 'No connection to the portal. Check the internet; the agent keeps trying.']],
    });
    assert.equal(await page.textContent('#alerts .alert-detail'), lastErr);
    await scene.sim.clearFaults();
    await expectPage(page, readTop, green, undefined, 12000);

    // The portal refuses this computer: online, not printing, and what to do about it.
    await scene.sim.fault({ script: 'get_pending_job.php', times: 0, invalid_credentials: true });
    await expectPage(
      page,
      readTop,
      {
        pill: 'red',
        status: 'Online',
        sub: 'Connected - not printing',
        server: 'Connected',
        alerts: [['red', 'This Shop ID is no longer valid on the server. Choose "Change shop" and enter the new Shop ID.']],
      },
      undefined,
      10000
    );
    await scene.sim.clearFaults();
    await page.click('#menuBtn');
    await page.getByRole('button', { name: 'Change shop' }).click();
    assert.deepEqual(page.dialogs, ['Disconnect this computer from the shop? You will have to enter a Shop ID again.']);
    await page.waitForFunction(() => !document.getElementById('setup').hidden);
    assert.equal(await page.inputValue('#serverUrl'), scene.sim.url);
    await page.fill('#shopId', SHOP.shop_code);
    await page.click('#setupGo');
    await page.waitForFunction(() => !document.getElementById('main').hidden);
    await expectPage(page, readTop, green);
    assert.equal((await scene.sim.state()).kiosks.length, 2);
    await finish(page);
  })
);

// ---------- Quit ----------

test('the desktop icon; Quit leaves only the final text, and the agent really ends and removes its lock file', TEST_LIMIT, () =>
  withScene({}, async (scene) => {
    const page = await open(scene);
    await page.getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('button', { name: 'Put an icon on the desktop' }).click();
    await expectToast(page, 'Icon added to the desktop and the Start menu.');
    assert.equal(fs.existsSync(path.join(scene.dir, 'home', '.local', 'share', 'applications', 'kovra-print-agent.desktop')), true);
    await page.getByRole('button', { name: 'Quit the agent' }).click();
    assert.deepEqual(page.dialogs, ['Quit the agent? Printing stops until you start it again.']);
    await expectPage(page, () => document.body.innerText.trim(), FINAL_TEXT);
    const end = await Promise.race([scene.agent.exited, new Promise((r) => setTimeout(() => r('still running'), 5000))]);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.equal(fs.existsSync(scene.agent.lockFile), false, 'agent.lock is gone');
    // The poll loop goes on and fails; nothing is drawn any more.
    await page.waitForFunction(() => window.__pollFails >= 1, null, { timeout: 5000 });
    assert.deepEqual(await page.evaluate(() => [document.body.children.length, document.body.textContent]), [0, FINAL_TEXT]);
    await finish(page, { failures: true });
  })
);

// ---------- the page's files, and a window that outlives its agent ----------

test('the page loads each of its files once, scripts as JavaScript modules under the agent\'s content-security policy', TEST_LIMIT, () =>
  withScene({}, async (scene) => {
    const context = await browser.newContext();
    await context.addInitScript(recordPage);
    await context.addInitScript(() => localStorage.setItem('agentLang', 'hi'));
    const page = watchPage(await context.newPage());
    const requests = [];
    page.on('response', (r) => {
      const u = new URL(r.url());
      if (u.pathname !== '/api/state') requests.push([u.pathname, r.status(), r.headers()['content-type']]);
    });
    await page.goto(scene.agent.pageUrl);
    await page.waitForFunction(() => !document.getElementById('main').hidden);
    await expectPage(page, () => document.getElementById('ocTitle').textContent, 'ऑर्डर सेंटर');
    // The Hindi window draws its Devanagari with the agent's own font files.
    assert.deepEqual(
      await page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].filter((f) => f.family === 'Noto Sans Devanagari' && f.status === 'loaded').length > 0;
      }),
      true
    );
    const paths = requests.map((r) => r[0]);
    assert.deepEqual(paths.filter((p, i) => paths.indexOf(p) !== i), [], 'no file is asked for twice');
    for (const want of ['/static/app.js', '/static/orders.js', '/static/i18n.js', '/static/i18n/hi.js', '/static/codes.js']) {
      assert.ok(paths.includes(want), `the page loads ${want}`);
    }
    for (const [p, status, type] of requests.filter((r) => r[0].endsWith('.js'))) {
      assert.deepEqual([p, status, type], [p, 200, 'text/javascript; charset=utf-8']);
    }
    const csp = (await page.request.get(scene.agent.pageUrl)).headers()['content-security-policy'];
    assert.match(csp, /default-src 'self'/);
    assert.doesNotMatch(csp, /script-src/, 'scripts fall under default-src: module scripts of the page\'s own origin');
    await finish(page);
  })
);

test('a window whose agent has ended says so within 15 s', TEST_LIMIT, () =>
  withScene({}, async (scene) => {
    const page = await open(scene);
    await expectPage(page, () => document.getElementById('statusText').textContent, 'Online');
    await scene.agent.stop();
    const ended = Date.now();
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Window disconnected', null, { timeout: 15000 });
    assert.ok(Date.now() - ended <= 15000);
    assert.deepEqual(
      await page.evaluate(() => [document.getElementById('ocLost').textContent, document.getElementById('ocLost').hidden, document.getElementById('ocList').hidden]),
      ['This window has lost its agent. Open Kovra Print Agent from its desktop icon.', false, true]
    );
    await finish(page, { failures: true });
  })
);
