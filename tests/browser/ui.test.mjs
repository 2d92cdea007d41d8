// The agent window in Chromium: the two screens, the order center, the slot editor, the
// QR card and the menu, checked from what the page shows and the calls it makes.
//
// Every page runs on a paused fake clock, so the 10-second and 3.2-second rules need no waiting;
// settle() changes the state and moves the clock until the page has drawn the change.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { startAgent, order, todayOrder, SHOP, DEFAULT_SERVER } from './harness.mjs';
import { launchChromium, pause, until, expectPage, finish, readToast, expectToast } from './chromium.mjs';
import { windowDriver, cards, handTime, approvalOrder } from './preview_window.mjs';

const require = createRequire(import.meta.url);
const qrcode = require('qrcode-generator');

const NO_REPLY = 'The agent is not responding.';
const FINAL_TEXT = 'The agent has stopped. You can close this window.';

let agent;
let chromium;
let browser;
let open;
let settle;
let lastCall;

before(async () => {
  agent = await startAgent({ scenario: 'idle' });
  chromium = await launchChromium('kpa-browser-');
  browser = chromium.browser;
  ({ open, settle, lastCall } = windowDriver(agent, browser));
});

after(async () => {
  await chromium?.close();
  await agent?.stop();
});

// ---------- helpers ----------

const chimes = (page) => page.evaluate(() => window.__notes.length / 2);

// ---------- set-up screen ----------

test('set-up screen: the server field keeps what was typed; Connect refuses, then pairs', async () => {
  const page = await open('fresh');
  assert.deepEqual(
    await page.evaluate(() => ({
      setup: !document.getElementById('setup').hidden,
      main: !document.getElementById('main').hidden,
      title: document.title,
      focused: document.activeElement.id,
      version: document.getElementById('setupVer').textContent,
      server: document.getElementById('serverUrl').value,
    })),
    { setup: true, main: false, title: 'Print Agent', focused: 'shopId', version: 'v5.2', server: DEFAULT_SERVER }
  );

  await page.click('summary');
  const typed = '  https://portal.kovra.example/ ';
  await page.fill('#serverUrl', typed);
  await settle(page, { server: 'https://other.example' });
  assert.equal(await page.inputValue('#serverUrl'), typed);
  await page.fill('#serverUrl', '');
  await settle(page);
  assert.equal(await page.inputValue('#serverUrl'), 'https://other.example');
  await page.fill('#serverUrl', typed);

  const errBox = () =>
    page.evaluate(() => {
      const e = document.getElementById('setupErr');
      const b = document.getElementById('setupGo');
      return { err: e.hidden ? null : e.textContent, button: b.textContent, disabled: b.disabled };
    });

  await page.click('#setupGo');
  await expectPage(page, () => document.getElementById('setupErr').textContent, 'Please enter your Shop ID.');
  assert.deepEqual(await errBox(), { err: 'Please enter your Shop ID.', button: 'Connect this computer', disabled: false });

  await agent.delayNext('/api/activate', 400);
  await page.fill('#shopId', 'SHOP_WRONG1');
  await page.press('#shopId', 'Enter');
  assert.deepEqual(await errBox(), { err: null, button: 'Connecting...', disabled: true });
  await expectPage(
    page,
    () => document.getElementById('setupErr').textContent,
    'No shop has this Shop ID. Check it on your shop dashboard.'
  );
  assert.equal((await errBox()).disabled, false);

  await agent.refuseNext('/api/activate');
  await page.click('#setupGo');
  await expectPage(page, () => document.getElementById('setupErr').textContent, NO_REPLY);
  assert.deepEqual(await errBox(), { err: NO_REPLY, button: 'Connect this computer', disabled: false });

  await page.fill('#shopId', ` ${SHOP.code} `);
  await page.click('#setupGo');
  await expectToast(page, 'Connected. Now pick your printers and press Save settings.');
  assert.equal(await page.evaluate(() => !document.getElementById('main').hidden && document.getElementById('setup').hidden), true);
  assert.deepEqual((await lastCall('/api/activate')).body, { shop_id: ` ${SHOP.code} `, server: typed });
  assert.equal(await page.evaluate(() => document.title), `${SHOP.brand} · Print Agent`);
  await finish(page, { failures: true });
});

// ---------- top bar and alerts ----------

test('top bar, title, shop bar and alerts follow the state', async () => {
  const page = await open('idle');
  const read = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        title: document.title,
        pill: $('statusPill').classList.contains('bad') ? 'red' : 'green',
        status: $('statusText').textContent,
        sub: $('statusSub').textContent,
        server: $('connTxt').textContent,
        open: $('openTxt').textContent,
        update: !$('verBadge').hidden,
        alerts: [...$('alerts').children].map((a) => [a.className.replace('alert ', ''), a.firstChild.textContent]),
      };
    });
  const ok = { online: true, err_code: '', last_err: '', update_available: false, announcement: '', supply: 'ok', brand: SHOP.brand };
  const green = { pill: 'green', status: 'Online', sub: 'Connected & ready', server: 'Connected', open: 'Open', update: false };
  const lowInk = 'Your shop is marked "Low on ink" - customers see this notice.';
  const noPaper = 'Your shop is marked "Out of paper" - customers see this notice.';
  const offline = 'Cannot reach the server. Printing will continue as soon as the internet is back.';
  const noPortal = 'No connection to the portal. Check the internet; the agent keeps trying.';
  const cases = [
    { name: 'ready', keys: {}, want: { title: 'Kovra Print · Print Agent', ...green, alerts: [] } },
    { name: 'no brand', keys: { brand: '' }, want: { title: 'Print Agent · Print Agent', ...green, alerts: [] } },
    {
      name: 'online with an error code',
      keys: { err_code: 'kiosk_disabled' },
      want: { title: 'Kovra Print · Print Agent', ...green, pill: 'red', sub: 'Connected - not printing', alerts: [] },
    },
    {
      name: 'offline',
      keys: { online: false, shop_open: false },
      want: { title: 'Kovra Print · Print Agent', pill: 'red', status: 'Offline', sub: 'Cannot reach the server', server: 'Not connected', open: 'Closed', update: false, alerts: [['red', offline]] },
    },
    {
      // A plain sentence for the shop keeper, the agent's technical reason smaller under it.
      name: 'offline with the agent sentence',
      keys: { online: false, last_err: 'Could not reach the portal: timed out.' },
      want: { title: 'Kovra Print · Print Agent', pill: 'red', status: 'Offline', sub: 'Cannot reach the server', server: 'Not connected', open: 'Open', update: false, alerts: [['red', noPortal]] },
      detail: 'Could not reach the portal: timed out.',
    },
    {
      name: 'update, announcement and low ink',
      keys: { update_available: true, latest_version: 'v5.3', announcement: 'Closed on Sunday.', supply: 'low_ink' },
      want: {
        title: 'Kovra Print · Print Agent',
        ...green,
        update: true,
        alerts: [
          ['blue', 'A newer agent v5.3 is available (you have v5.2).'],
          ['gold', '📢 Closed on Sunday.'],
          ['gold', lowInk],
        ],
      },
    },
    { name: 'out of paper', keys: { supply: 'no_paper' }, want: { title: 'Kovra Print · Print Agent', ...green, alerts: [['gold', noPaper]] } },
    { name: 'no supply word', keys: { supply: '' }, want: { title: 'Kovra Print · Print Agent', ...green, alerts: [] } },
  ];
  const detail = () => page.evaluate(() => document.querySelector('#alerts .alert-detail')?.textContent ?? null);
  for (const c of cases) {
    await settle(page, { ...ok, shop_open: true, ...c.keys });
    assert.deepEqual(await read(), c.want, c.name);
    assert.equal(await detail(), c.detail ?? null, c.name);
  }

  await settle(page, { update_available: true, latest_version: 'v5.3', download_url: 'https://portal.kovra.example/dl' });
  await page.getByRole('button', { name: 'Download', exact: true }).click();
  assert.deepEqual(await page.evaluate(() => window.__opened), [['https://portal.kovra.example/dl', '_blank']]);

  await settle(page, { shop_name: '', shop_code: '' });
  await agent.patch({ last_sync: '' });
  await until(async () => {
    await page.clock.runFor(1000);
    return (await page.textContent('#lastSync')) === '-';
  }, 'an empty last sync');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('shopName').textContent, document.getElementById('shopCode').textContent]), ['-', '-']);
  await finish(page);
});

// ---------- slot editor ----------

test('slot edits survive polls and a new slots_rev, and Save sends them', async () => {
  const page = await open('idle');
  await page.selectOption('#slot-bw-printer', 'Epson EcoTank L3250');
  await page.getByRole('switch', { name: 'Offer A3' }).click();
  await page.check('input[name="slot-duplex-mode"][value="auto"]');
  await page.click('#menuBtn');
  await page.uncheck('#autoStart');
  await page.click('body', { position: { x: 5, y: 500 } });

  const editor = () =>
    page.evaluate(() => ({
      bw: document.getElementById('slot-bw-printer').value,
      a3: !!document.getElementById('slot-a3-printer'),
      duplexAuto: document.querySelector('input[name="slot-duplex-mode"][value="auto"]').checked,
      autostart: document.getElementById('autoStart').checked,
      dirty: !document.getElementById('dirtyNote').hidden,
    }));
  const edited = { bw: 'Epson EcoTank L3250', a3: true, duplexAuto: true, autostart: false, dirty: true };
  assert.deepEqual(await editor(), edited);

  const s = await agent.state();
  const theirs = structuredClone(s.slots);
  theirs.bw.printer = 'Canon PIXMA G3010';
  await settle(page, { slots: theirs, slots_rev: s.slots_rev + 1, autostart: true });
  await settle(page);
  assert.deepEqual(await editor(), edited);

  await page.click('#saveBtn');
  await expectToast(page, 'Settings saved. Customers now see these print options.');
  const body = (await lastCall('/api/save')).body;
  assert.equal(body.autostart, false);
  assert.deepEqual(body.slots.bw, { enabled: true, printer: 'Epson EcoTank L3250', printer_high: '', duplex_mode: 'auto' });
  assert.equal(body.slots.a3.enabled, true);
  assert.equal(body.slots.duplex.duplex_mode, 'auto');
  await expectPage(page, () => !document.getElementById('dirtyNote').hidden, false);

  // Not dirty any more: what another save stored replaces the editor.
  const stored = structuredClone((await agent.state()).slots);
  stored.bw.printer = 'Canon PIXMA G3010';
  await settle(page, { slots: stored, slots_rev: (await agent.state()).slots_rev + 1 });
  assert.equal(await page.inputValue('#slot-bw-printer'), 'Canon PIXMA G3010');
  await finish(page);
});

test('Save shows the refusal sentences; a missing printer stays selected as " (not found)"', async () => {
  const long = 'P'.repeat(201);
  const page = await open('idle');
  const s = await agent.state();
  const slots = structuredClone(s.slots);
  slots.bw.printer = '  Old Laser 1020  ';
  slots.a3 = { enabled: true, printer: '', printer_high: long, duplex_mode: 'auto' };
  await settle(page, { slots, slots_rev: s.slots_rev + 1 });

  assert.deepEqual(
    await page.evaluate(() => {
      const sel = document.getElementById('slot-bw-printer');
      return { value: sel.value, shown: sel.selectedOptions[0].textContent, first: sel.options[0].textContent };
    }),
    { value: '  Old Laser 1020  ', shown: '  Old Laser 1020   (not found)', first: '— Windows default printer —' }
  );
  assert.equal(await page.evaluate(() => document.getElementById('slot-color-high').options[0].textContent), 'Same printer');

  await page.click('#saveBtn');
  await expectToast(page, 'A printer name is too long.', true);
  assert.equal(await page.isEnabled('#saveBtn'), true);

  await page.selectOption('#slot-a3-high', '');
  await page.getByRole('switch', { name: 'Offer Black & White' }).click();
  await page.getByRole('switch', { name: 'Offer Colour' }).click();
  await page.click('#saveBtn');
  await expectToast(page, 'Keep Black & White or Colour switched on - customers need at least one of them.', true);
  assert.equal(await page.isEnabled('#saveBtn'), true);
  assert.equal(await page.isVisible('#dirtyNote'), true);

  await page.getByRole('switch', { name: 'Offer Black & White' }).click();
  await agent.dropNext('/api/save');
  await page.click('#saveBtn');
  await expectToast(page, NO_REPLY, true);
  assert.equal(await page.isEnabled('#saveBtn'), true);

  await agent.delayNext('/api/save', 300);
  await page.click('#saveBtn');
  assert.equal(await page.isDisabled('#saveBtn'), true);
  await expectToast(page, 'Settings saved. Customers now see these print options.');
  assert.equal((await lastCall('/api/save')).body.slots.bw.printer, '  Old Laser 1020  ');
  // The editor now shows what the agent stored: the name without its blanks, still not installed.
  await settle(page);
  assert.deepEqual(
    await page.evaluate(() => {
      const sel = document.getElementById('slot-bw-printer');
      return [sel.value, sel.selectedOptions[0].textContent];
    }),
    ['Old Laser 1020', 'Old Laser 1020 (not found)']
  );
  await finish(page, { failures: true });
});

test('slot cards: rates, notes, the gear and the off line', async () => {
  const page = await open('idle');
  const s = await agent.state();
  const slots = structuredClone(s.slots);
  slots.bw.printer = '';
  slots.a3.enabled = true;
  await settle(page, { slots, slots_rev: s.slots_rev + 1, rates: { bw: 2.5, color: 10, photo: 3.456 } });
  const cardsText = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#slots .slot')].map((c) => [
        c.dataset.type,
        c.querySelector('.slot-names b').textContent,
        c.querySelector('.rate')?.textContent ?? null,
        [...c.querySelectorAll('.slot-note, .slot-off-line')].map((n) => n.textContent),
      ])
    );
  assert.deepEqual(await cardsText(), [
    ['bw', 'Black & White', 'Customers pay ₹2.5 per page', []],
    ['color', 'Colour', 'Customers pay ₹10 per page', []],
    ['duplex', 'Double-sided', null, []],
    ['a3', 'A3', null, ['Orders for this printer are sent with A3 paper.']],
    ['photo', 'Photo 4 × 6', 'Customers pay ₹3.46 per page', ['Set 4×6 as the paper size in this printer\'s preferences (gear button).']],
  ]);

  const gears = page.getByRole('button', { name: 'Printing preferences' });
  assert.equal(await gears.count(), 5);
  await gears.nth(0).click();
  await gears.nth(1).click();
  await until(async () => (await agent.calls('/api/printer-prefs')).length === 2, 'two preference calls');
  assert.deepEqual(
    (await agent.calls('/api/printer-prefs')).map((c) => c.body),
    [{ printer: s.default_printer }, { printer: 'Epson EcoTank L3250' }]
  );

  const off = structuredClone(slots);
  off.photo.enabled = false;
  await settle(page, { slots: off, slots_rev: s.slots_rev + 2, rates: null });
  assert.deepEqual(await page.evaluate(() => document.querySelectorAll('#slots .rate').length), 0);
  assert.deepEqual((await cardsText())[4][3], ['Not offered to customers. Switch on to use it.']);
  await finish(page);
});

// ---------- order center ----------

test('approvals: title, line, and one chime per new approval unless the sound is off', async () => {
  const page = await open('idle', { patch: { counter_approval: true, approvals: [approvalOrder(11), approvalOrder(12)] } });
  await until(async () => (await chimes(page)) === 1, 'the first chime');
  const notes = await page.evaluate(() =>
    window.__notes.map((n) => ({ f: n.frequency.calls[0][1], start: n.start, stop: n.stop, gain: n.gainNode.gain.calls }))
  );
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  assert.deepEqual(notes.map((n) => n.f), [784, 1046]);
  assert.ok(near(notes[0].start, 5) && near(notes[1].start, 5.18), 'notes at the current time and 0.18 s later');
  for (const n of notes) {
    assert.ok(near(n.stop, n.start + 0.4));
    assert.deepEqual(
      n.gain.map(([kind, v, t]) => [kind, v, Math.round((t - n.start) * 1000)]),
      [
        ['set', 0.0001, 0],
        ['exp', 0.25, 20],
        ['exp', 0.0001, 350],
      ]
    );
  }
  assert.deepEqual(
    await page.evaluate(() => [document.title, document.getElementById('ocSub').textContent, document.getElementById('orderCenter').classList.contains('attn')]),
    ['(2) Approve order · Print Agent', '2 orders waiting for your approval.', true]
  );
  assert.equal(
    await page.evaluate(() => document.getElementById('ocIdleTxt').textContent),
    'Counter approval is ON - each order waits here for your OK.'
  );

  await settle(page);
  await settle(page);
  assert.equal(await chimes(page), 1);
  await settle(page, { approvals: [approvalOrder(11), approvalOrder(12), approvalOrder(13)] });
  assert.equal(await chimes(page), 2);

  await page.click('#menuBtn');
  await page.uncheck('#soundOn');
  await settle(page, { approvals: [approvalOrder(11), approvalOrder(12), approvalOrder(13), approvalOrder(14)] });
  assert.equal(await chimes(page), 2);
  assert.equal(await page.evaluate(() => localStorage.getItem('agentSound')), '0');

  // The choice outlives the window.
  const context = page.context();
  await finish(page, { keepContext: true });
  const again = await open('idle', { context, patch: { approvals: [approvalOrder(21)] } });
  assert.equal(await again.isChecked('#soundOn'), false);
  await settle(again);
  assert.equal(await chimes(again), 0);
  await settle(again, { approvals: [approvalOrder(21)] });
  assert.equal(await again.evaluate(() => document.title), '(1) Approve order · Print Agent');
  assert.equal(await again.evaluate(() => document.getElementById('ocSub').textContent), '1 order waiting for your approval.');
  await finish(again);
});

test('Approve & Print: the call, the toast and the card moving through its steps to printed', async () => {
  const page = await open('approval');
  await until(async () => (await cards(page)).length === 1, 'the waiting card');
  assert.deepEqual(await cards(page), [{ job: 1042, mode: 'Waiting for your approval' }]);
  await handTime(page);
  await page.getByRole('button', { name: 'Approve & Print' }).click();
  await expectToast(page, 'Approved - printing A-1042 now.');
  assert.deepEqual((await lastCall('/api/decision')).body, { job_id: 1042, decision: 'approve' });
  // The page refreshes at once after the decision.
  await expectPage(page, () => [...document.querySelectorAll('#ocList .order-mode')].map((m) => m.textContent), ['In line - prints next']);

  const track = () => page.evaluate(() => [...document.querySelectorAll('#ocList .order .track li')].map((li) => li.className));
  await agent.tick();
  await settle(page);
  assert.deepEqual(await cards(page), [{ job: 1042, mode: 'Printing now' }]);
  assert.deepEqual(await track(), ['done', 'done', 'active', 'todo', 'todo', 'todo']);
  assert.equal(await page.evaluate(() => document.querySelector('.track li.active .spinner') !== null), true);
  await agent.tick(3);
  await settle(page);
  assert.deepEqual(await cards(page), [{ job: 1042, mode: 'Printed' }]);
  assert.deepEqual(await track(), ['done', 'done', 'done', 'done', 'done', 'done']);
  assert.equal(await page.evaluate(() => document.querySelector('#ocList .order').className), 'order done finished');
  assert.equal(await page.evaluate(() => document.title), 'Kovra Print · Print Agent');
  await finish(page);
});

test('Reject asks first; a refused decision gives both buttons back', async () => {
  const page = await open('approval');
  await until(async () => (await cards(page)).length === 1, 'the waiting card');
  const question = 'Reject order A-1042? The customer will be told it was not printed.';
  await handTime(page);

  page.answer = false;
  await page.getByRole('button', { name: 'Reject' }).click();
  assert.deepEqual(page.dialogs, [question]);
  assert.deepEqual(await agent.calls('/api/decision'), []);

  page.answer = true;
  await agent.replyNext('/api/decision', { ok: false, error: 'this order is no longer waiting' });
  await page.getByRole('button', { name: 'Reject' }).click();
  await expectToast(page, 'this order is no longer waiting', true);
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.order-acts button')].map((b) => b.disabled)),
    [false, false]
  );

  await page.getByRole('button', { name: 'Reject' }).click();
  await expectToast(page, 'Order A-1042 rejected.');
  assert.deepEqual((await lastCall('/api/decision')).body, { job_id: 1042, decision: 'reject' });
  await settle(page);
  assert.deepEqual(await cards(page), [{ job: 1042, mode: 'Not printed' }]);
  assert.deepEqual(
    await page.evaluate(() => {
      const m = document.querySelector('#ocList .order-msg');
      return [m.textContent, m.classList.contains('bad'), document.querySelectorAll('.order-acts').length];
    }),
    ['You rejected this order.', true, 0]
  );
  await finish(page);
});

test('manual double-sided: the flip message and "Continue - pages are flipped"', async () => {
  const page = await open('flip');
  await until(async () => (await cards(page)).length === 1, 'the flip card');
  assert.deepEqual(await cards(page), [{ job: 1043, mode: 'Flip the pages' }]);
  assert.deepEqual(
    await page.evaluate(() => [document.querySelector('.order-msg').textContent, document.getElementById('ocSub').textContent]),
    ['Copy 1 of 2: take the printed pages, flip them and put them back in the tray, then press Continue.', 'Printing now.']
  );
  const cont = page.getByRole('button', { name: 'Continue - pages are flipped' });
  await handTime(page);
  await agent.delayNext('/api/continue', 300);
  await cont.click();
  assert.equal(await cont.isDisabled(), true);
  await until(async () => (await agent.state()).active_order.status === 'printing', 'the agent to continue');
  assert.deepEqual((await lastCall('/api/continue')).body, { job_id: 1043 });
  await settle(page);
  assert.deepEqual(await cards(page), [{ job: 1043, mode: 'Printing now' }]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.order-msg, .order-acts').length), 0);
  await finish(page);
});

test('finished orders: none from before the window, 10 s for new ones, and only up to four cards', async () => {
  const done = (id) => order({ job_id: id, label: `D-${id}`, status: 'done' });
  const page = await open('idle', { patch: { recent: [done(1)] } });
  await settle(page);
  assert.deepEqual(await cards(page), []);
  assert.equal(await page.isVisible('#ocIdle'), true);

  await settle(page, { recent: [done(2), done(1)] });
  assert.deepEqual(await cards(page), [{ job: 2, mode: 'Printed' }]);
  assert.equal(await page.isVisible('#ocIdle'), false);
  await page.clock.runFor(9000);
  await settle(page);
  assert.deepEqual(await cards(page), []);
  assert.equal(await page.isVisible('#ocIdle'), true);

  const active = order({ job_id: 31, label: 'P-31', status: 'printing' });
  await settle(page, {
    approvals: [approvalOrder(30)],
    active_order: active,
    queued: [order({ job_id: 32, status: 'queued' }), order({ job_id: 31, status: 'printing' })],
    recent: [done(40), done(41)],
  });
  assert.deepEqual((await cards(page)).map((c) => c.job), [30, 31, 32, 40]);

  // A new card joins at the end, so no card moves under the shop keeper's hand.
  await settle(page, { approvals: [approvalOrder(30), approvalOrder(33)], recent: [done(42), done(40), done(41)] });
  assert.deepEqual((await cards(page)).map((c) => c.job), [30, 31, 32, 33]);
  await finish(page);
});

test('order cards: facts, money and the file line', async () => {
  const page = await open('idle');
  const cases = [
    [{ type: 'bw', pages: 3, copies: 2, price: 2.5 }, ['B&W', '3', '2', '₹2.5']],
    [{ type: 'photo', pages: 1, copies: 1, price: 10 }, ['Photo 4x6', '1', '1', '₹10']],
    [{ type: 'color', pages: null, copies: 0, price: 3.456 }, ['Colour', '?', '0', '₹3.46']],
    [{ type: 'poster', pages: 2, copies: 1, price: null }, ['poster', '2', '1', '₹ ?']],
    [{ type: '', pages: 2, copies: 1, price: 1234.5 }, ['-', '2', '1', '₹1,234.5']],
  ];
  const queued = cases.map(([o], i) => order({ job_id: 50 + i, status: 'queued', filename: 'Very long file name of a customer.pdf', mobile: i === 0 ? '98765 43210' : '', ...o }));
  await settle(page, { queued });
  const facts = await page.evaluate(() =>
    [...document.querySelectorAll('#ocList .order')].map((c) => [...c.querySelectorAll('.fact b')].map((b) => b.textContent))
  );
  assert.deepEqual(facts, cases.map(([, want]) => want));
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.order-file')].slice(0, 2).map((f) => [f.textContent, f.title])),
    [
      ['Very long file name of a customer.pdf  ·  98765 43210', 'Very long file name of a customer.pdf'],
      ['Very long file name of a customer.pdf', 'Very long file name of a customer.pdf'],
    ]
  );
  await finish(page);
});

// ---------- today's orders ----------

test("today's orders: rows, chips, count and the empty list", async () => {
  const page = await open('idle');
  const statuses = [
    ['printed', 'Printed', 'chip'],
    ['pending', 'Pending', 'chip warn'],
    ['processing', 'Printing', 'chip blue'],
    ['awaiting_approval', 'Waiting', 'chip warn'],
    ['failed', 'Failed', 'chip bad'],
    ['rejected', 'Rejected', 'chip bad'],
    ['expired', 'Expired', 'chip grey'],
    ['awaiting_confirmation', 'Waiting', 'chip grey'],
    ['on_hold', 'on_hold', 'chip grey'],
  ];
  const rows = [
    todayOrder({ order_label: 'T-1', printer_type: 'bw', pages: 3, copies: 2, price: 2.5, time: '10:12 AM', status: 'printed' }),
    todayOrder({ order_label: 'T-2', printer_type: 'duplex', pages: null, copies: 2, price: null, time: '10:15 AM', status: 'printed' }),
    todayOrder({ order_label: 'T-3', printer_type: 'poster', pages: 1, copies: 1, price: 10, time: '10:20 AM', status: 'printed' }),
  ];
  await settle(page, { today: rows });
  const read = () =>
    page.evaluate(() => ({
      count: document.getElementById('orderCount').textContent,
      rows: [...document.querySelectorAll('#orders li')].map((li) =>
        [...li.querySelectorAll(':scope > b, .today-mid > div, .today-mid > small, :scope > span')].map((e) => e.textContent)
      ),
    }));
  assert.deepEqual(await read(), {
    count: '3',
    rows: [
      ['T-1', 'B&W · 3 pg × 2', '10:12 AM · ₹2.5', 'Printed'],
      ['T-2', 'Double-sided × 2', '10:15 AM', 'Printed'],
      ['T-3', 'poster · 1 pg × 1', '10:20 AM · ₹10', 'Printed'],
    ],
  });

  await settle(page, { today: statuses.map(([status], i) => todayOrder({ job_id: i, order_label: `S-${i}`, status })) });
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('#orders li > span')].map((c) => [c.textContent, c.className])),
    statuses.map(([, text, cls]) => [text, cls])
  );

  await settle(page, { today: [] });
  assert.deepEqual(await read(), { count: '0', rows: [['No orders yet today', 'New print jobs will show up here.']] });
  await finish(page);
});

// ---------- QR card and poster ----------

function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString('latin1'), 'PNG');
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

test('QR card: a 29-module address draws 198 × 198, once per address; poster and plain code download', async () => {
  const address = 'https://kovra.example/s/SHOP_7K2M9Q4D';
  const qr = qrcode(0, 'M');
  qr.addData(address, 'Byte');
  qr.make();
  assert.equal(qr.getModuleCount(), 29, 'the address needs a 29-module symbol');

  const page = await open('idle', {
    patch: { upload_url: '' },
    init: () =>
      document.addEventListener('DOMContentLoaded', () => {
        const c = document.createElement('canvas');
        c.id = 'selfQr';
        c.setAttribute('data-qr', 'https://kovra.example/s/SHOP_7K2M9Q4D');
        c.setAttribute('data-size', '100');
        const b = document.createElement('button');
        b.id = 'selfCopy';
        b.setAttribute('data-copy', 'SHOP_SELF');
        b.textContent = 'Copy code';
        document.body.append(c, b);
      }),
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const canvas = () => page.evaluate(() => {
    const c = document.getElementById('qrCanvas');
    return [c.width, c.height, c.getAttribute('data-url')];
  });
  assert.deepEqual(await canvas(), [200, 200, null]);
  await page.click('#posterBtn');
  await expectToast(page, "Your shop's upload address is not known yet. Press Sync now and try again.", true);

  await page.evaluate(() => {
    window.__draws = 0;
    const draw = window.Portal.drawQr;
    window.Portal.drawQr = (...a) => {
      window.__draws++;
      return draw(...a);
    };
  });
  await settle(page, { upload_url: address });
  assert.deepEqual(await canvas(), [198, 198, address]);
  await settle(page);
  await settle(page, { shop_name: 'Same address, other name' });
  assert.equal(await page.evaluate(() => window.__draws), 1);
  await settle(page, { upload_url: SHOP.uploadUrl });
  assert.equal(await page.evaluate(() => window.__draws), 2);

  const [poster] = await Promise.all([page.waitForEvent('download'), page.click('#posterBtn')]);
  assert.equal(poster.suggestedFilename(), 'qr-poster.png');
  assert.deepEqual(pngSize(await poster.path()), [1240, 1754]);

  const [plain] = await Promise.all([page.waitForEvent('download'), page.evaluate((u) => window.Portal.downloadQr(u), address)]);
  assert.equal(plain.suggestedFilename(), 'shop-qr.png');
  assert.deepEqual(pngSize(await plain.path()), [792, 792]);
  const [unnamed] = await Promise.all([
    page.waitForEvent('download'),
    page.evaluate((u) => window.Portal.downloadPoster({ shopName: 'x'.repeat(200), url: u, brand: '' }), address),
  ]);
  assert.equal(unnamed.suggestedFilename(), 'shop-qr-poster.png');

  // The self-drawing elements of pages that embed the script.
  assert.deepEqual(await page.evaluate(() => [document.getElementById('selfQr').width, document.getElementById('selfQr').height]), [99, 99]);
  await page.click('#selfCopy');
  assert.equal(await page.textContent('#selfCopy'), '✓ Copied');
  await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'SHOP_SELF', 'the clipboard');
  await page.clock.runFor(1600);
  assert.equal(await page.textContent('#selfCopy'), 'Copy code');
  await finish(page);
});

// ---------- menu and other controls ----------

test('menu: opens by keyboard, closes outside, and its entries call the agent', async () => {
  const page = await open('idle', { permissions: ['clipboard-read', 'clipboard-write'] });
  const menu = page.getByRole('button', { name: 'Menu' });
  await menu.focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.isVisible('#menuPop'), true);
  assert.equal(await menu.getAttribute('aria-expanded'), 'true');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#menuPop'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'menuBtn');

  await menu.click();
  await page.getByRole('checkbox', { name: 'Start with Windows' }).click();
  assert.equal(await page.isVisible('#menuPop'), true, 'a click inside keeps the menu open');
  await page.click('#ocTitle');
  assert.equal(await page.isVisible('#menuPop'), false, 'a click outside closes it');
  await menu.click();

  const shortcut = page.getByRole('button', { name: 'Put an icon on the desktop' });
  await shortcut.click();
  await expectToast(page, 'Icon added to the desktop and the Start menu.');
  for (const [reply, want] of [
    [{ ok: false }, 'Could not add the icon.'],
    [{ ok: false, error: 'Could not add the icon: the desktop folder is missing.' }, 'Could not add the icon: the desktop folder is missing.'],
  ]) {
    await agent.replyNext('/api/shortcut', reply);
    await shortcut.click();
    await expectToast(page, want, true);
  }
  await agent.dropNext('/api/shortcut');
  await shortcut.click();
  await expectToast(page, NO_REPLY, true);

  await page.getByRole('button', { name: "Open my shop's upload page" }).click();
  assert.deepEqual(await page.evaluate(() => window.__opened), [[SHOP.uploadUrl, '_blank']]);

  await page.click('#ocTitle');
  await page.getByRole('button', { name: 'Copy' }).click();
  await expectToast(page, 'Shop ID copied.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), SHOP.code);

  await page.click('#syncBtn');
  await expectToast(page, 'Synced with the server.');
  await page.click('#refreshPrinters');
  await expectToast(page, 'Printer list refreshed.');
  assert.equal((await agent.calls('/api/sync')).length, 1);
  assert.equal((await agent.calls('/api/refresh-printers')).length, 1);

  // A newer toast replaces the old one and gets its own full 3.2 s.
  await page.clock.runFor(2000);
  await page.click('#syncBtn');
  await expectToast(page, 'Synced with the server.');
  await page.clock.runFor(3000);
  assert.notEqual(await page.evaluate(readToast), null);
  await page.clock.runFor(300);
  assert.equal(await page.evaluate(readToast), null);

  await menu.click();
  page.answer = false;
  await page.getByRole('button', { name: 'Change shop' }).click();
  assert.deepEqual(await agent.calls('/api/unpair'), []);
  page.answer = true;
  await page.getByRole('button', { name: 'Change shop' }).click();
  await until(() => page.evaluate(() => !document.getElementById('setup').hidden), 'the set-up screen');
  assert.deepEqual(page.dialogs, [
    'Disconnect this computer from the shop? You will have to enter a Shop ID again.',
    'Disconnect this computer from the shop? You will have to enter a Shop ID again.',
  ]);
  await finish(page, { failures: true });
});

test('counter approval switch: the call, its toasts, and set back on a refusal', async () => {
  const page = await open('idle');
  const sw = page.getByRole('switch', { name: 'Counter approval' });
  await sw.click();
  await expectToast(page, 'Counter approval is ON - every order waits for your OK here.');
  assert.deepEqual((await lastCall('/api/counter-approval')).body, { on: true });
  await settle(page);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('counterApproval').checked, document.getElementById('caTxt').textContent]), [true, 'ON']);

  await agent.replyNext('/api/counter-approval', { ok: false, error: 'Could not change it: the portal said no.' });
  await sw.click();
  await expectToast(page, 'Could not change it: the portal said no.', true);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('counterApproval').checked, document.getElementById('caTxt').textContent]), [true, 'ON']);

  await sw.click();
  await expectToast(page, 'Counter approval is OFF - orders print automatically.');
  assert.deepEqual((await lastCall('/api/counter-approval')).body, { on: false });
  await finish(page);
});

test('Quit asks first and then leaves only the final text', async () => {
  const page = await open('idle');
  page.answer = false;
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.getByRole('button', { name: 'Quit the agent' }).click();
  assert.deepEqual(await agent.calls('/api/quit'), []);
  page.answer = true;
  await page.getByRole('button', { name: 'Quit the agent' }).click();
  await expectPage(page, () => document.body.innerText.trim(), FINAL_TEXT);
  assert.deepEqual(page.dialogs, ['Quit the agent? Printing stops until you start it again.', 'Quit the agent? Printing stops until you start it again.']);
  await page.clock.runFor(5000);
  await pause(100);
  assert.equal(await page.evaluate(() => document.body.children.length), 0);
  assert.equal(await page.evaluate(() => document.body.textContent), FINAL_TEXT);
  await finish(page);
  await agent.revive();
});

// ---------- keyboard, names and motion ----------

test('keyboard: every control is reachable with Tab, and a switch keeps focus when its card is redrawn', async () => {
  const page = await open('idle');
  const seen = new Set();
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    seen.add(
      await page.evaluate(() => {
        const a = document.activeElement;
        return a.id || a.getAttribute('aria-label') || a.textContent.trim();
      })
    );
  }
  for (const want of [
    'menuBtn',
    'counterApproval',
    'copyCode',
    'refreshPrinters',
    'Offer Black & White',
    'Offer Photo 4 × 6',
    'slot-bw-printer',
    'slot-bw-high',
    'Printing preferences',
    'saveBtn',
    'syncBtn',
    'posterBtn',
  ]) {
    assert.ok(seen.has(want), `Tab reaches ${want}`);
  }

  const a3 = page.getByRole('switch', { name: 'Offer A3' });
  await a3.focus();
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Offer A3');
  assert.equal(await page.isVisible('#slot-a3-printer'), true);

  // A new order redraws the order center; the focused button stays focused.
  await settle(page, { approvals: [approvalOrder(61)] });
  await page.getByRole('button', { name: 'Approve & Print' }).focus();
  await settle(page, { approvals: [approvalOrder(61), approvalOrder(62)] });
  assert.equal((await cards(page)).length, 2);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-focus')), '61:approve');
  await finish(page);
});

test('motion is off when the system asks for reduced motion', async () => {
  const anim = (page) =>
    page.evaluate(() => [
      getComputedStyle(document.querySelector('#statusPill .dot')).animationName,
      getComputedStyle(document.querySelector('.idle-icon'), '::after').animationName,
    ]);
  const moving = await open('idle');
  assert.deepEqual(await anim(moving), ['blink', 'ring']);
  await finish(moving);
  const still = await open('idle', { reducedMotion: 'reduce' });
  assert.deepEqual(await anim(still), ['none', 'none']);
  await finish(still);
});

test('a narrow window wraps the step track into three columns and drops the set-up side pane', async () => {
  const page = await open('flip', { viewport: { width: 700, height: 860 } });
  await until(async () => (await cards(page)).length === 1, 'the flip card');
  const tops = await page.evaluate(() => [...document.querySelectorAll('.track li')].map((li) => Math.round(li.getBoundingClientRect().top)));
  assert.equal(new Set(tops).size, 2, 'two rows of steps');
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= 700), true, 'no sideways scrolling');
  await settle(page, { configured: false });
  assert.equal(await page.isVisible('.setup-side'), false);
  await finish(page);
});
