// The window in Hindi: the choice in the menu and its memory, every text of the page from the
// Hindi table, the agent's own sentences through their codes, and money grouped the Indian way
// in both languages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startAgent, order, todayOrder } from './harness.mjs';
import { launchChromium, until, expectPage, finish } from './chromium.mjs';
import { windowDriver, cards, approvalOrder } from './preview_window.mjs';
import en from '../../ui/i18n/en.js';
import hi from '../../ui/i18n/hi.js';
import { CODES } from '../../ui/codes.js';

let agent;
let chromium;
let browser;
let open;
let settle;

before(async () => {
  agent = await startAgent({ scenario: 'idle' });
  chromium = await launchChromium('kpa-i18n-');
  browser = chromium.browser;
  ({ open, settle } = windowDriver(agent, browser));
});

after(async () => {
  await chromium?.close();
  await agent?.stop();
});

const inHindi = () => localStorage.setItem('agentLang', 'hi');

test('both tables have the same keys, and Hindi has a sentence for every code of the agent', () => {
  assert.deepEqual(Object.keys(hi).filter((k) => !k.startsWith('code.')).sort(), Object.keys(en).sort());
  assert.deepEqual(
    Object.keys(CODES).filter((c) => !Object.prototype.hasOwnProperty.call(hi, 'code.' + c)),
    [],
    'codes without a Hindi sentence'
  );
  assert.deepEqual(
    Object.keys(hi).filter((k) => k.startsWith('code.') && !Object.prototype.hasOwnProperty.call(CODES, k.slice(5))),
    [],
    'Hindi sentences of codes the agent does not send'
  );
});

test('the language is chosen in the menu, kept in local storage, and English is the default', async () => {
  const page = await open('idle');
  const read = () =>
    page.evaluate(() => [
      document.documentElement.lang,
      document.getElementById('ocTitle').textContent,
      document.getElementById('statusSub').textContent,
      document.querySelector('#slots .slot[data-type="bw"] b').textContent,
      document.title,
    ]);
  assert.deepEqual(await read(), ['en', 'Order Center', 'Connected & ready', 'Black & White', 'Kovra Print · Print Agent']);
  await page.click('#menuBtn');
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.menu-lang label')].map((l) => [l.textContent.trim(), l.querySelector('input').checked])),
    [
      ['English', true],
      ['हिन्दी', false],
    ]
  );
  await page.getByRole('radio', { name: 'हिन्दी' }).check();
  assert.deepEqual(await read(), ['hi', 'ऑर्डर सेंटर', 'जुड़ा है और तैयार है', 'ब्लैक एंड व्हाइट', 'Kovra Print · Print Agent']);
  assert.equal(await page.evaluate(() => localStorage.getItem('agentLang')), 'hi');
  // The window search finds the window by the end of its title, in any language.
  await settle(page, { counter_approval: true, approvals: [approvalOrder(5), approvalOrder(6)] });
  assert.equal(await page.title(), '(2) ऑर्डर मंज़ूर करें · Print Agent');

  const context = page.context();
  await finish(page, { keepContext: true });
  const again = await open('idle', { context });
  assert.equal(await again.evaluate(() => document.getElementById('ocTitle').textContent), 'ऑर्डर सेंटर');
  await again.click('#menuBtn');
  await again.getByRole('radio', { name: 'English' }).check();
  assert.equal(await again.evaluate(() => [document.documentElement.lang, document.getElementById('ocTitle').textContent].join()), 'en,Order Center');
  await finish(again);
});

// Runs in the page: every piece of text a person can see or hear (text, and the names and hints of
// elements) that has a word of Latin letters, which the Hindi window has only in names.
function latinWords() {
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
  };
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement.closest('svg, [lang="en"]') || !shown(n.parentElement)) continue;
    if (/[A-Za-z]{2,}/.test(n.textContent)) out.push(n.textContent.trim());
  }
  for (const e of document.querySelectorAll('[aria-label], [title], [placeholder]')) {
    if (!shown(e)) continue;
    for (const a of ['aria-label', 'title', 'placeholder']) {
      const v = e.getAttribute(a);
      if (v && /[A-Za-z]{2,}/.test(v)) out.push(v);
    }
  }
  for (const o of document.querySelectorAll('option')) if (/[A-Za-z]{2,}/.test(o.label)) out.push(o.label);
  out.push(document.title);
  return out;
}

test('every text of the window is Hindi in Hindi, but for names', async () => {
  const flip = order({
    job_id: 77,
    label: 'A-77',
    type: 'duplex',
    status: 'flip',
    message: 'Copy 1 of 1: take the printed pages, flip them and put them back in the tray, then press Continue.',
    message_code: 'flip.turn',
  });
  const states = [
    ['fresh', {}],
    ['idle', { announcement: '' }],
    ['busy', {}],
    ['failure', { recent: [order({ job_id: 78, label: 'A-78', status: 'failed', message: 'Could not get the file: timed out', message_code: 'download.failed' })] }],
    ['offline', {}],
    ['idle', { active_order: flip, journal_err: 'Orders in hand could not be recorded: the disk is full', journal_err_code: 'journal.write' }],
  ];
  const found = new Set();
  for (const [scenario, keys] of states) {
    const page = await open(scenario, { init: inHindi });
    await settle(page, keys);
    await page.click('#menuBtn').catch(() => {});
    // Words the agent or the portal sent (names of the shop, printers, files; the agent's own
    // English details) are the agent's, and so are the page's few fixed names.
    const s = await agent.state();
    const theirs = JSON.stringify(s);
    for (const t of await page.evaluate(latinWords)) {
      const rest = t
        .replace(/Print Agent|Kovra|SumatraPDF|Windows|Start|Agent Setup|QR|ID|B&W|A3|English|KB|MB|SHOP_X+|AM|PM/g, '')
        .split(/[^A-Za-z]+/)
        .filter((w) => w.length >= 2 && !theirs.includes(w));
      if (rest.length) found.add(`${scenario}: ${t}`);
    }
    await finish(page);
  }
  assert.deepEqual([...found], []);
});

test("the agent's sentences in Hindi through their codes; an unknown one in the agent's English", async () => {
  const page = await open('idle', { init: inHindi });
  const msg = (o) => order({ job_id: 60, label: 'A-60', status: 'failed', ...o });
  const cases = [
    [{ message: 'Printer error: the printer "Office" is out of paper', message_code: 'print.failed' }, 'प्रिंटर में गड़बड़ी: the printer "Office" is out of paper'],
    [{ message: 'This order was cancelled on the website.', message_code: 'order.cancelled_on_website', status: 'rejected' }, 'यह ऑर्डर वेबसाइट पर रद्द कर दिया गया।'],
    [{ message: 'Waiting: the printer is paused', message_code: 'print.waiting', status: 'printing' }, 'प्रिंटर के तैयार होने का इंतज़ार — प्रिंटर रुका हुआ है'],
    [
      { message: 'Waiting: the printer is offline, is out of paper and has a door open', message_code: 'print.waiting', status: 'printing' },
      'प्रिंटर के तैयार होने का इंतज़ार — प्रिंटर ऑफ़लाइन है, काग़ज़ ख़त्म, ढक्कन खुला है',
    ],
    [{ message: 'Waiting: the printer said "toner cartridge 2"', message_code: 'print.waiting', status: 'printing' }, 'प्रिंटर के तैयार होने का इंतज़ार (the printer said "toner cartridge 2")'],
    [{ message: 'Something new the agent says.', message_code: 'print.brand_new' }, 'Something new the agent says.'],
    // An agent that sends no codes yet: a sentence of the table is known by its form.
    [{ message: 'You rejected this order.', message_code: '' }, 'आपने यह ऑर्डर मना कर दिया।'],
    [{ message: 'A sentence of its own.', message_code: '' }, 'A sentence of its own.'],
    [{ message: 'Not what the code says.', message_code: 'order.rejected' }, 'Not what the code says.'],
  ];
  for (const [o, want] of cases) {
    await settle(page, { approvals: null, active_order: msg(o) });
    assert.equal(await page.textContent('#ocList .order-msg'), want, o.message);
  }

  // The offline alert: the plain sentence, and under it why in Hindi beside the agent's words.
  const why = 'could not reach the server (could not connect) - check the internet connection';
  await settle(page, { active_order: null, online: false, last_err: why, last_err_code: 'offline.connect' });
  assert.deepEqual(
    await page.evaluate(() => [document.querySelector('.alert-main').textContent, document.querySelector('.alert-detail').textContent]),
    ['पोर्टल से कनेक्शन नहीं है। इंटरनेट जाँचें; एजेंट कोशिश करता रहेगा।', `पोर्टल के सर्वर से जुड़ नहीं सका (${why})`]
  );
  await settle(page, {
    online: true,
    last_err: 'This Shop ID is no longer valid on the server. Choose "Change shop" and enter the new Shop ID.',
    last_err_code: 'credentials.invalid',
  });
  assert.equal(await page.textContent('.alert-main'), 'यह शॉप ID अब सर्वर पर मान्य नहीं है। "दुकान बदलें" चुनें और नया शॉप ID डालें।');

  // A failure reason in today's list has no code of its own: its sentence shows which it is.
  await settle(page, {
    last_err: '',
    last_err_code: '',
    today: [
      todayOrder({ job_id: 1, status: 'failed', reason: 'Nobody pressed Continue after flipping the pages.' }),
      todayOrder({ job_id: 2, status: 'failed', reason: 'A reason the page has no sentence for.' }),
    ],
  });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.today-reason')].map((r) => r.textContent)), [
    'पन्ने पलटने के बाद किसी ने "आगे बढ़ें" नहीं दबाया।',
    'A reason the page has no sentence for.',
  ]);
  await finish(page);
});

test('money is grouped the Indian way in both languages', async () => {
  const amounts = [
    [100000, '₹1,00,000'],
    [12345678.9, '₹1,23,45,678.9'],
    [1000, '₹1,000'],
    [999, '₹999'],
    [2.5, '₹2.5'],
    [3.456, '₹3.46'],
    [0, '₹0'],
  ];
  for (const init of [undefined, inHindi]) {
    const page = await open('idle', { init });
    const queued = amounts.map(([price], i) => order({ job_id: 40 + i, status: 'queued', price }));
    await settle(page, { queued, rates: { bw: 150000 }, today: amounts.map(([price], i) => todayOrder({ job_id: 400 + i, price, time: '9:00 AM' })) });
    await until(async () => (await cards(page)).length === amounts.length, 'the cards');
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('#ocList .fact.amount b')].map((b) => b.textContent)),
      amounts.map(([, want]) => want)
    );
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('#orders .today-mid small')].map((s) => s.textContent.split(' · ')[1])),
      amounts.map(([, want]) => want)
    );
    await expectPage(page, () => document.querySelector('#slots .slot[data-type="bw"] .rate').textContent.includes('₹1,50,000'), true);
    await finish(page);
  }
});
