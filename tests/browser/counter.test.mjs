// The window under a shop keeper's hands at a busy counter: taps that must reach only the order
// they were meant for, a window that outlives its agent, failures that stay readable, the flip
// of a double-sided print, a top bar that tells the truth about the printers, and changes drawn
// the moment the agent has them. Against the preview server, on a paused fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startAgent, order, todayOrder, incomingOrder } from './harness.mjs';
import { launchChromium, pause, until, expectPage, finish, expectToast } from './chromium.mjs';
import { windowDriver, cards, handTime, approvalOrder } from './preview_window.mjs';

const LOST = 'This window has lost its agent. Open Kovra Print Agent from its desktop icon.';

let agent;
let chromium;
let browser;
let open;
let settle;
let drawn;

before(async () => {
  agent = await startAgent({ scenario: 'idle' });
  chromium = await launchChromium('kpa-counter-');
  browser = chromium.browser;
  ({ open, settle, drawn } = windowDriver(agent, browser));
});

after(async () => {
  await chromium?.close();
  await agent?.stop();
});

const chimes = (page) => page.evaluate(() => window.__notes.length / 2);
const card = (page, id) => page.locator(`#ocList .order[data-job="${id}"]`);

// Moves the page's clock in steps of a second, each with real time for the requests it starts.
async function runClock(page, ms) {
  for (let done = 0; done < ms; done += 1000) {
    await page.clock.runFor(Math.min(1000, ms - done));
    await pause(120);
  }
}

function readTop() {
  const $ = (id) => document.getElementById(id);
  return {
    pill: $('statusPill').classList.contains('bad') ? 'red' : 'green',
    status: $('statusText').textContent,
    sub: $('statusSub').textContent,
  };
}

// ---------- taps ----------

test('two taps 450 ms apart at one spot approve (or reject) one order, and a later tap works again', async () => {
  for (const [button, decision, after] of [
    ['Approve & Print', 'approve', 'In line - prints next'],
    ['Reject', 'reject', 'Not printed'],
  ]) {
    const page = await open('idle', { patch: { counter_approval: true, approvals: [approvalOrder(71), approvalOrder(72)] } });
    await until(async () => (await cards(page)).length === 2, 'two waiting cards');
    await handTime(page);
    const box = await card(page, 71).getByRole('button', { name: button }).boundingBox();
    const spot = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.click(...spot);
    await expectPage(page, () => document.querySelector('#ocList .order[data-job="71"] .order-mode').textContent, after);
    // The card under the finger has changed; the second tap of a double tap comes now.
    await page.clock.runFor(450);
    await page.mouse.click(...spot);
    await pause(400);
    assert.deepEqual((await agent.calls('/api/decision')).map((c) => c.body), [{ job_id: 71, decision }], button);
    assert.deepEqual((await agent.state()).approvals.map((o) => o.job_id), [72], button);

    // Once the cards have stood still for a moment, a tap does its work again.
    await handTime(page);
    await card(page, 72).getByRole('button', { name: button }).click();
    await until(async () => (await agent.calls('/api/decision')).length === 2, 'the second decision');
    assert.deepEqual((await agent.calls('/api/decision'))[1].body, { job_id: 72, decision }, button);
    await finish(page);
  }
});

test("a pressed card's buttons stay off until the agent has answered and the state after it is drawn", async () => {
  const page = await open('approval');
  await until(async () => (await cards(page)).length === 1, 'the waiting card');
  await handTime(page);
  const buttons = () => page.evaluate(() => [...document.querySelectorAll('#ocList .order-acts button')].map((b) => b.disabled));
  await agent.delayNext('/api/decision', 1500);
  await card(page, 1042).getByRole('button', { name: 'Approve & Print' }).click();
  assert.deepEqual(await buttons(), [true, true]);
  // While the answer is on its way the agent's state moves on and the card is drawn again.
  const waiting = (await agent.state()).approvals[0];
  await settle(page, { approvals: [{ ...waiting, message: 'Checking the file' }] });
  assert.equal(await page.textContent('#ocList .order-msg'), 'Checking the file');
  assert.deepEqual(await buttons(), [true, true]);
  await expectToast(page, 'Approved - printing A-1042 now.');
  await expectPage(page, () => document.querySelector('#ocList .order-mode').textContent, 'In line - prints next');
  assert.equal((await agent.calls('/api/decision')).length, 1);
  await finish(page);
});

test('cards keep their place: a new one joins at the end, a leaving one waits for the pointer to leave', async () => {
  const printing = order({ job_id: 82, label: 'P-82', status: 'printing' });
  const page = await open('idle', { reducedMotion: 'reduce', patch: { counter_approval: true, approvals: [approvalOrder(81)], active_order: printing } });
  await until(async () => (await cards(page)).length === 2, 'two cards');
  await settle(page, { approvals: [approvalOrder(81), approvalOrder(83)] });
  assert.deepEqual((await cards(page)).map((c) => c.job), [81, 82, 83]);

  // Where a card is in the list (the page may scroll to bring the pointer's card into view).
  const top = (id) =>
    page.evaluate(
      (j) =>
        Math.round(
          document.querySelector(`#ocList .order[data-job="${j}"]`).getBoundingClientRect().top - document.getElementById('ocList').getBoundingClientRect().top
        ),
      id
    );
  const below = await top(83);
  // The printing order leaves the lists (another window took it away) while the pointer is on it.
  await card(page, 82).hover();
  await settle(page, { active_order: null });
  assert.deepEqual((await cards(page)).map((c) => c.job), [81, 83]);
  assert.equal(await card(page, 82).getAttribute('class'), 'order printing leaving');
  assert.equal(await top(83), below, 'the card below has not moved');
  await page.mouse.move(5, 5);
  await expectPage(page, () => document.querySelectorAll('#ocList .order').length, 2);
  assert.ok((await top(83)) < below, 'it closes up once the pointer is gone');

  // A pointer that stays on the list holds a leaving card for a moment only.
  await card(page, 83).hover();
  await settle(page, { approvals: [approvalOrder(81)] });
  assert.equal(await card(page, 83).getAttribute('class'), 'order waiting leaving');
  await page.clock.runFor(2600);
  await expectPage(page, () => document.querySelectorAll('#ocList .order').length, 1);
  await finish(page);
});

// ---------- a window without its agent ----------

test('a window whose agent refuses it says so at once', async () => {
  const page = await open('approval');
  await until(async () => (await cards(page)).length === 1, 'the waiting card');
  await agent.refuseNext('/api/state', 50);
  await agent.patch({ announcement: 'Closed on Sunday.' }); // answers the poll the agent holds
  await runClock(page, 2000);
  const read = () => ({
    status: document.getElementById('statusText').textContent,
    sub: document.getElementById('statusSub').textContent,
    lost: document.getElementById('ocLost').hidden ? null : document.getElementById('ocLost').textContent,
    orders: document.getElementById('ocList').hidden ? 'hidden' : document.querySelectorAll('#ocList .order').length,
    alerts: document.getElementById('alerts').children.length,
    title: document.title,
  });
  await expectPage(page, read, { status: 'Window disconnected', sub: '', lost: LOST, orders: 'hidden', alerts: 0, title: 'Kovra Print · Print Agent' });
  await finish(page, { failures: true });
});

test('a window whose agent has not answered for 10 s says so, and comes back with the agent', async () => {
  const page = await open('idle');
  await settle(page, { announcement: 'Closed on Sunday.' });
  await agent.dropNext('/api/state', 100);
  await agent.patch({ announcement: '' }); // answers the poll the agent holds; the next ones fail
  await runClock(page, 8000);
  assert.deepEqual(await page.evaluate(readTop), { pill: 'green', status: 'Online', sub: 'Connected & ready' }, 'not yet after 8 s');
  await runClock(page, 4000);
  assert.deepEqual(await page.evaluate(readTop), { pill: 'red', status: 'Window disconnected', sub: '' }, 'after 12 s');
  assert.equal(await page.isVisible('#ocLost'), true);

  await agent.revive();
  await runClock(page, 3000);
  assert.deepEqual(await page.evaluate(readTop), { pill: 'green', status: 'Online', sub: 'Connected & ready' });
  assert.equal(await page.isVisible('#ocLost'), false);
  assert.equal(await page.isVisible('#ocIdle'), true);
  await finish(page, { failures: true });
});

// ---------- failures ----------

test("a failure's reason stays on its row of today's orders, and the top bar counts failures not looked at", async () => {
  const page = await open('failure');
  const rows = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#orders li')].map((li) => [li.querySelector('.today-label').textContent, li.querySelector('.today-reason')?.textContent ?? null])
    );
  assert.deepEqual((await rows()).filter(([, r]) => r), [
    ['A-1044', 'Printer error: the printer "HP LaserJet Pro M404" has a paper jam'],
    ['A-0909', 'Printer error: the printer "HP LaserJet Pro M404" is out of paper'],
  ]);
  const attention = () => page.evaluate(() => (document.getElementById('attnBtn').hidden ? null : document.getElementById('attnBtn').textContent));
  assert.equal(await attention(), '2 need attention');

  await page.click('#attnBtn');
  assert.equal(await attention(), null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ordersBox');

  // Looked at in this window, so not counted again in the next one.
  const context = page.context();
  await finish(page, { keepContext: true });
  const again = await open('failure', { context });
  await settle(again);
  assert.equal(await again.evaluate(() => document.getElementById('attnBtn').hidden), true);
  const today = (await agent.state()).today;
  await settle(again, {
    today: [todayOrder({ job_id: 1045, order_label: 'A-1045', status: 'failed', reason: 'Could not get the file: the server said 404' }), ...today],
  });
  assert.equal(await again.evaluate(() => document.getElementById('attnBtn').textContent), '1 needs attention');
  // Opening the list from the keyboard counts as looking too.
  await again.focus('#ordersBox');
  assert.equal(await again.evaluate(() => document.getElementById('attnBtn').hidden), true);
  await finish(again);
});

test("today's figures: orders printed, failed and rejected, and the money of the printed ones", async () => {
  const page = await open('idle');
  const figures = () =>
    page.evaluate(() => ['figPrinted', 'figFailed', 'figRejected', 'figMoney'].map((id) => document.getElementById(id).textContent));
  // The sample day: 60 + 24 + 60 + 40 printed, one failed, one expired.
  assert.deepEqual(await figures(), ['4', '1', '0', '₹184']);
  await settle(page, {
    today: [
      todayOrder({ job_id: 1, status: 'printed', price: 99999.5 }),
      todayOrder({ job_id: 2, status: 'printed', price: 0.5 }),
      todayOrder({ job_id: 3, status: 'printed', price: null }),
      todayOrder({ job_id: 4, status: 'rejected', price: 70 }),
      todayOrder({ job_id: 5, status: 'rejected', price: 70 }),
      todayOrder({ job_id: 6, status: 'failed', price: 5 }),
      todayOrder({ job_id: 7, status: 'pending', price: 5 }),
    ],
  });
  assert.deepEqual(await figures(), ['3', '1', '2', '₹1,00,000']);
  await settle(page, { today: [] });
  assert.deepEqual(await figures(), ['0', '0', '0', '₹0']);
  await finish(page);
});

// ---------- the flip ----------

test('the flip: a countdown of the 15 minutes, a picture of how to turn the stack, and one chime per wait', async () => {
  const flip = (copy) =>
    order({
      job_id: 91,
      label: 'A-91',
      type: 'duplex',
      copies: 2,
      status: 'flip',
      message: `Copy ${copy} of 2: take the printed pages, flip them and put them back in the tray, then press Continue.`,
      message_code: 'flip.turn',
    });
  const page = await open('idle');
  const left = () => page.evaluate(() => document.querySelector('#ocList .flip-left')?.textContent ?? null);
  await drawn(page, { active_order: flip(1) });
  assert.equal(await chimes(page), 1);
  assert.equal(await left(), 'Time left to press Continue: 15:00');
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('#ocList .flip-steps li')].map((li) => li.textContent.trim())),
    ['Take the printed pages out', 'Turn the whole stack over', 'Put it back in the tray']
  );
  assert.equal(await page.evaluate(() => document.querySelectorAll('#ocList .flip-steps svg').length), 3);

  await page.clock.runFor(61000);
  assert.equal(await left(), 'Time left to press Continue: 13:59');
  await settle(page);
  assert.equal(await chimes(page), 1, 'the same wait does not chime again');

  await drawn(page, { active_order: flip(2) });
  assert.equal(await chimes(page), 2, 'the wait of the next copy chimes');
  assert.equal(await left(), 'Time left to press Continue: 15:00');
  await page.clock.runFor(15 * 60 * 1000);
  assert.equal(await left(), 'The 15 minutes to press Continue are over.');
  await finish(page);
});

// ---------- the top bar ----------

test('the top bar says "Connected & ready" only when the printer of every switched-on slot is ready', async () => {
  const page = await open('idle');
  const s = await agent.state();
  const slots = structuredClone(s.slots);
  slots.a3 = { enabled: false, printer: 'Microsoft Print to PDF', printer_high: '', duplex_mode: 'auto' };
  const ready = { pill: 'green', status: 'Online', sub: 'Connected & ready' };
  const trouble = (sub) => ({ pill: 'red', status: 'Online', sub });
  const st = (state, reasons = [], accepting = true) => ({ state, reasons, accepting });
  const cases = [
    ['all ready', {}, ready],
    ['a paused printer', { printer_states: { 'HP LaserJet Pro M404': st('paused') } }, trouble('Black & White: HP LaserJet Pro M404 is paused')],
    [
      'the high-quality printer of colour, stopped without paper',
      { printer_states: { 'Canon PIXMA G3010': st('stopped', ['out-of-paper']) } },
      trouble('Colour: Canon PIXMA G3010 has stopped and is out of paper'),
    ],
    ['one that turns jobs away', { printer_states: { 'Epson EcoTank L3250': st('idle', [], false) } }, trouble('Colour: Epson EcoTank L3250 is not accepting jobs')],
    ['only low on toner', { printer_states: { 'HP LaserJet Pro M404': st('idle', ['toner-low']) } }, ready],
    ['a paused printer of a slot that is off', { printer_states: { 'Microsoft Print to PDF': st('paused') } }, ready],
    ['a printer no longer installed', { printers: ['Epson EcoTank L3250', 'Canon PIXMA G3010'] }, trouble('Black & White: HP LaserJet Pro M404 is not found on this computer')],
    [
      'a blank printer is the default printer',
      { slots: { ...slots, bw: { ...slots.bw, printer: '' } }, default_printer: 'Epson EcoTank L3250', printer_states: { 'Epson EcoTank L3250': st('offline') } },
      trouble('Black & White: Epson EcoTank L3250 is offline'),
    ],
    ['offline says that first', { online: false, printer_states: { 'HP LaserJet Pro M404': st('paused') } }, { pill: 'red', status: 'Offline', sub: 'Cannot reach the server' }],
  ];
  for (const [name, keys, want] of cases) {
    await settle(page, { online: true, slots, printers: s.printers, default_printer: s.default_printer, printer_states: {}, ...keys });
    assert.deepEqual(await page.evaluate(readTop), want, name);
  }
  await finish(page);
});

test('a printer shown as "(not found)" shows that whole word in its picker, however narrow the window', async () => {
  const name = 'Accounts Office Colour LaserJet Enterprise M751 (2nd floor)';
  const page = await open('idle', { viewport: { width: 700, height: 860 } });
  const s = await agent.state();
  const slots = structuredClone(s.slots);
  slots.bw.printer = name;
  await settle(page, { slots, slots_rev: s.slots_rev + 1 });
  // What the closed picker shows, and whether it fits the picker's own room for text.
  const shown = () =>
    page.evaluate(() => {
      const sel = document.getElementById('slot-bw-printer');
      const opt = sel.selectedOptions[0];
      const probe = document.createElement('span');
      const cs = getComputedStyle(sel);
      probe.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font:${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      probe.textContent = opt.label;
      document.body.append(probe);
      const fits = probe.offsetWidth <= sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 20;
      probe.remove();
      return { value: opt.value, shown: opt.label, fits };
    });
  const narrow = await shown();
  assert.equal(narrow.value, name);
  assert.match(narrow.shown, / \(not found\)$/);
  assert.equal(narrow.fits, true, `"${narrow.shown}" fits its picker`);
  // A name that fits is shown whole.
  slots.bw.printer = 'Old Laser';
  await settle(page, { slots, slots_rev: s.slots_rev + 2 });
  assert.deepEqual(await shown(), { value: 'Old Laser', shown: 'Old Laser (not found)', fits: true });
  await finish(page);
});

// ---------- changes drawn at once ----------

test('a change is drawn as soon as the agent has it, with one request held at a time', async () => {
  const page = await open('idle');
  await agent.patch({ announcement: 'Closed on Sunday.' });
  // The page's clock does not move: no pause of its own stands between the change and its drawing.
  await expectPage(page, () => document.querySelector('#alerts .alert')?.textContent ?? null, '📢 Closed on Sunday.', undefined, 3000);
  const { since } = await agent.polls();
  const rev = (await agent.state()).state_rev ?? null;
  assert.equal(rev, null, 'the scripted state carries no revision; the preview adds it to each answer');
  // The first request asks for the state as it is, each later one names the revision it has.
  assert.equal(since[since.length - 3], null);
  assert.ok(since.slice(-2).every((v) => Number.isInteger(v)), `held requests name their revision: ${since}`);
  assert.equal(since[since.length - 1], since[since.length - 2] + 1);

  // A held request that fails is followed by a plain one after the usual pause.
  await agent.dropNext('/api/state');
  await agent.patch({ announcement: 'Open on Sunday.' }); // answers the held one; the next is dropped
  await pause(300);
  const before = (await agent.polls()).polls;
  await pause(300);
  assert.equal((await agent.polls()).polls, before, 'no request at once after a failure');
  await runClock(page, 2000);
  await expectPage(page, () => document.querySelector('#alerts .alert')?.textContent, '📢 Open on Sunday.');
  await finish(page, { failures: true });
});

test('an agent without numbered snapshots is polled every one or two seconds, and everything still draws', async () => {
  const page = await open('busy');
  await agent.mode({ legacy: true });
  await agent.patch({ announcement: 'Closed on Sunday.' }); // answers the held request, without a revision
  await expectPage(page, () => document.querySelectorAll('#alerts .alert').length, 1);
  const polls = async () => (await agent.polls()).polls;
  const first = await polls();
  await pause(300);
  assert.equal(await polls(), first, 'no request before the pause');
  await runClock(page, 1000);
  await until(async () => (await polls()) === first + 1, 'the next poll a second later (orders in work)');
  assert.equal((await agent.polls()).since.at(-1), null, 'no revision named');
  await agent.patch({ approvals: null, active_order: null, queued: null, incoming: null, printing: null });
  await runClock(page, 1000);
  await expectPage(page, () => !document.getElementById('ocIdle').hidden, true);
  const idle = await polls();
  await runClock(page, 1000);
  assert.equal(await polls(), idle, 'nothing in work: not after one second');
  await runClock(page, 1000);
  await until(async () => (await polls()) === idle + 1, 'the next poll after two seconds');
  await finish(page);

  // Without the new keys the page draws what it has: the active order as the one printing.
  await agent.load('busy');
  await agent.mode({ legacy: true });
  const old = await open('busy', { keepMode: true });
  await until(async () => (await cards(old)).length === 3, 'the cards');
  assert.deepEqual((await cards(old)).map((c) => [c.job, c.mode]), [
    [1050, 'Waiting for your approval'],
    [1049, 'Printing now'],
    [1051, 'In line - prints next'],
  ]);
  assert.equal(await old.isVisible('#printPath'), false);
  assert.equal(await old.evaluate(() => document.querySelectorAll('#ocList .order-msg').length), 0);
  await finish(old);
});

test('only what changed is drawn again: other cards and the rows of today stay as they are', async () => {
  const page = await open('busy');
  await until(async () => (await cards(page)).length === 5, 'the cards');
  const keep = () =>
    page.evaluate(() => {
      window.__cards = [...document.querySelectorAll('#ocList .order')];
      window.__heads = window.__cards.map((c) => c.querySelector('.order-head'));
      window.__rows = [...document.querySelectorAll('#orders li')];
    });
  const same = () =>
    page.evaluate(() => ({
      cards: [...document.querySelectorAll('#ocList .order')].map((c, i) => c === window.__cards[i]),
      insides: window.__cards.map((c, i) => c.querySelector('.order-head') === window.__heads[i]),
      rows: [...document.querySelectorAll('#orders li')].map((r, i) => r === window.__rows[i]),
    }));
  await keep();
  const s = await agent.state();
  await settle(page, { queued: [{ ...s.queued[0], message: 'Checking the file' }] });
  assert.deepEqual(await same(), {
    cards: [true, true, true, true, true],
    insides: [true, true, true, false, true],
    rows: Array(s.today.length).fill(true),
  });
  assert.equal(await card(page, 1051).locator('.order-msg').textContent(), 'Checking the file');

  await keep();
  const today = structuredClone(s.today);
  today[2].status = 'rejected';
  await settle(page, { today });
  assert.deepEqual(await same(), {
    cards: [true, true, true, true, true],
    insides: [true, true, true, true, true],
    rows: today.map((_, i) => i !== 2),
  });
  await finish(page);
});

// ---------- the keys of the numbered snapshot ----------

test('orders printing on several printers, downloads coming in, and the print path', async () => {
  const page = await open('busy');
  await until(async () => (await cards(page)).length === 5, 'the cards');
  const read = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#ocList .order')].map((c) => [
        Number(c.dataset.job),
        c.querySelector('.order-mode').textContent,
        c.querySelector('.order-msg')?.textContent ?? c.querySelector('.dl-text')?.textContent ?? null,
      ])
    );
  assert.deepEqual(await read(), [
    [1050, 'Waiting for your approval', null],
    [1049, 'Printing now', null],
    [1048, 'Printing now', 'Waiting: the printer is paused'],
    [1051, 'In line - prints next', null],
    [1052, 'Downloading', '1.5 MB of 4.0 MB (37 %)'],
  ]);
  assert.equal(await page.textContent('#ocSub'), '1 order waiting for your approval.');
  assert.equal(await page.textContent('#printPath'), 'Prints through SumatraPDF');
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('#ocList .order.incoming .track li')].map((li) => [li.className, li.querySelector('.step-name').textContent]).slice(0, 2)),
    [
      ['active', 'Downloading'],
      ['todo', 'Approval'],
    ]
  );

  // The download goes on, its size unknown, and ends as a queued order in the same place.
  await settle(page, { incoming: [incomingOrder({ job_id: 1052, order_label: 'A-1052', printer_type: 'color', bytes: 2048, total: 0 })] });
  assert.deepEqual((await read())[4], [1052, 'Downloading', '2 KB so far']);
  await page.evaluate(() => (window.__incoming = document.querySelector('#ocList .order[data-job="1052"]')));
  const s = await agent.state();
  await settle(page, { incoming: null, queued: [...s.queued, order({ job_id: 1052, label: 'A-1052', type: 'color', status: 'queued' })], print_path: 'print-server' });
  assert.deepEqual((await read())[4], [1052, 'In line - prints next', null]);
  assert.equal(await page.evaluate(() => window.__incoming === document.querySelector('#ocList .order[data-job="1052"]')), true);
  assert.equal(await page.textContent('#printPath'), "Prints through the system's print server");

  // The list of jobs in hand cannot be written: an alert while that lasts.
  const journal = 'Orders in hand could not be recorded: the disk is full';
  await settle(page, { journal_err: journal, journal_err_code: 'journal.write' });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#alerts .alert')].map((a) => [a.className, a.firstChild.textContent])), [['alert red', journal]]);
  await settle(page, { journal_err: '', journal_err_code: '' });
  assert.equal(await page.evaluate(() => document.querySelectorAll('#alerts .alert').length), 0);
  await finish(page);
});

// ---------- odd answers ----------

test('odd values in the lists of the state are passed over, and the rest of the window is drawn', async () => {
  const page = await open('idle');
  const cases = [
    ['entries that are not orders', { approvals: [null, 7, 'x', [], approvalOrder(101)], recent: [null, { job_id: 102, status: 'done' }], queued: [false] }, 2],
    ['a printing list that is not a list', { approvals: null, recent: null, queued: null, printing: 'yes', active_order: order({ job_id: 103, status: 'printing' }) }, 1],
    ['downloads without their numbers', { active_order: null, printing: null, incoming: [{ job_id: 104 }, { job_id: 105, bytes: 'a lot', total: -3 }, null] }, 2],
    ['steps that are not steps', { incoming: null, active_order: order({ job_id: 106, status: 'printing', steps: [null, 5, { state: 7 }] }) }, 1],
  ];
  for (const [name, keys, shown] of cases) {
    await settle(page, { ...keys, today: [null, 3, todayOrder({ job_id: 1, status: 'failed', reason: 'x' }), {}] });
    assert.equal((await cards(page)).length, shown, name);
    assert.equal(await page.textContent('#orderCount'), '4', name);
    assert.equal(await page.textContent('#figFailed'), '1', name);
  }
  await finish(page);
});
