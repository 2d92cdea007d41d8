// Ready-made agent states for the window preview: each scenario is a whole state snapshot
// with the keys and value kinds the agent sends from /api/state.

export const TYPES = ['bw', 'color', 'duplex', 'a3', 'photo'];
export const DEFAULT_SERVER = 'https://portal.kovra.example';
export const SHOP = {
  name: 'Sunrise Copy Centre',
  code: 'SHOP_7K2M9Q4D',
  uploadUrl: 'https://portal.kovra.example/s/SHOP_7K2M9Q4D',
  brand: 'Kovra Print',
};

export const STEP_NAMES = [
  'File received',
  'Waiting for approval',
  'Now printing',
  'Local temp file deleting',
  'File deleting from server',
  'Job completed',
];

// Clock text of the agent: 12-hour clock without a leading zero, e.g. 9:05:07 PM.
export function clock(d = new Date()) {
  const h = d.getHours() % 12 || 12;
  const two = (n) => String(n).padStart(2, '0');
  return `${h}:${two(d.getMinutes())}:${two(d.getSeconds())} ${d.getHours() < 12 ? 'AM' : 'PM'}`;
}

function ago(seconds) {
  return clock(new Date(Date.now() - seconds * 1000));
}

// Step states that an order in the given status normally shows.
const STEP_STATES = {
  waiting: ['done', 'active', 'todo', 'todo', 'todo', 'todo'],
  queued: ['done', 'done', 'todo', 'todo', 'todo', 'todo'],
  printing: ['done', 'skipped', 'active', 'todo', 'todo', 'todo'],
  flip: ['done', 'skipped', 'active', 'todo', 'todo', 'todo'],
  done: ['done', 'skipped', 'done', 'done', 'done', 'done'],
  failed: ['done', 'skipped', 'error', 'todo', 'todo', 'todo'],
  rejected: ['done', 'error', 'todo', 'todo', 'todo', 'todo'],
};

export function steps(states) {
  return STEP_NAMES.map((name, i) => {
    const state = states[i] || 'todo';
    const stamped = state === 'active' || state === 'done' || state === 'error';
    return { name, state, time: stamped ? ago(40 - i * 6) : '' };
  });
}

// An order as the agent sends it (the thirteen JSON keys, in the agent's order).
export function order(o = {}) {
  const status = o.status || 'waiting';
  return {
    job_id: o.job_id ?? 1001,
    label: o.label ?? 'A-1001',
    filename: o.filename ?? 'Document.pdf',
    type: o.type ?? 'bw',
    pages: o.pages === undefined ? 4 : o.pages,
    copies: o.copies ?? 1,
    price: o.price === undefined ? 8 : o.price,
    mobile: o.mobile ?? '',
    color: o.color ?? (o.type === 'color' || o.type === 'photo' ? 'color' : 'bw'),
    steps: o.steps ?? steps(STEP_STATES[status] || STEP_STATES.queued),
    status,
    message: o.message ?? '',
    message_code: o.message_code ?? '',
    received: o.received ?? ago(45),
  };
}

// An order whose file is still coming, as the agent lists it in `incoming`.
export function incomingOrder(o = {}) {
  return {
    job_id: o.job_id ?? 1060,
    order_label: o.order_label ?? 'A-1060',
    printer_type: o.printer_type ?? 'bw',
    bytes: o.bytes ?? 0,
    total: o.total ?? 0,
  };
}

export function todayOrder(o = {}) {
  return {
    job_id: o.job_id ?? 900,
    order_label: o.order_label ?? 'A-0900',
    printer_type: o.printer_type ?? 'bw',
    status: o.status ?? 'printed',
    pages: o.pages === undefined ? 2 : o.pages,
    copies: o.copies ?? 1,
    price: o.price === undefined ? 4 : o.price,
    time: o.time ?? '10:12 AM',
    ...(o.reason ? { reason: o.reason } : {}),
  };
}

function slot(enabled, printer = '', printerHigh = '', duplexMode = 'auto') {
  return { enabled, printer, printer_high: printerHigh, duplex_mode: duplexMode };
}

const PRINTERS = ['HP LaserJet Pro M404', 'Epson EcoTank L3250', 'Canon PIXMA G3010', 'Microsoft Print to PDF'];

function unpairedInfo() {
  return {
    shop_name: '',
    shop_code: '',
    rates: null,
    counter_approval: false,
    shop_open: false,
    supply: '',
    upload_url: '',
    announcement: '',
    brand: '',
    latest_version: '',
    release_notes: '',
    download_url: '',
    update_available: false,
    today: [],
  };
}

export function shopInfo() {
  return {
    shop_name: SHOP.name,
    shop_code: SHOP.code,
    rates: { bw: 2, color: 10, duplex: 3.5, a3: 20, photo: 15 },
    counter_approval: false,
    shop_open: true,
    supply: 'ok',
    upload_url: SHOP.uploadUrl,
    announcement: '',
    brand: SHOP.brand,
    latest_version: 'v5.2',
    release_notes: '',
    download_url: 'https://portal.kovra.example/agent/download',
    update_available: false,
    today: sampleToday(),
  };
}

function sampleToday() {
  return [
    todayOrder({ job_id: 912, order_label: 'A-0912', printer_type: 'color', status: 'printed', pages: 3, copies: 2, price: 60, time: '11:42 AM' }),
    todayOrder({ job_id: 911, order_label: 'A-0911', printer_type: 'bw', status: 'printed', pages: 12, copies: 1, price: 24, time: '11:18 AM' }),
    todayOrder({ job_id: 910, order_label: 'A-0910', printer_type: 'photo', status: 'printed', pages: 4, copies: 1, price: 60, time: '10:57 AM' }),
    todayOrder({
      job_id: 909,
      order_label: 'A-0909',
      printer_type: 'duplex',
      status: 'failed',
      pages: 8,
      copies: 1,
      price: 28,
      time: '10:31 AM',
      reason: 'Printer error: the printer "HP LaserJet Pro M404" is out of paper',
    }),
    todayOrder({ job_id: 908, order_label: 'A-0908', printer_type: 'bw', status: 'expired', pages: null, copies: 3, price: null, time: '10:02 AM' }),
    todayOrder({ job_id: 907, order_label: 'A-0907', printer_type: 'a3', status: 'printed', pages: 1, copies: 2, price: 40, time: '9:26 AM' }),
  ];
}

function base() {
  return {
    version: 'v5.2',
    configured: true,
    server: DEFAULT_SERVER,
    default_server: DEFAULT_SERVER,
    ...unpairedInfo(),
    online: true,
    last_sync: clock(),
    last_err: '',
    last_err_code: '',
    err_code: '',
    journal_err: '',
    journal_err_code: '',
    printers: PRINTERS.slice(),
    default_printer: PRINTERS[0],
    printer_states: {},
    print_path: 'print-program',
    slots: {
      bw: slot(true, PRINTERS[0]),
      color: slot(true, PRINTERS[1], PRINTERS[2]),
      duplex: slot(true, PRINTERS[0], '', 'manual'),
      a3: slot(false),
      photo: slot(true, PRINTERS[2]),
    },
    slots_rev: 0,
    types: TYPES.slice(),
    autostart: true,
    approvals: null,
    queued: null,
    incoming: null,
    active_order: null,
    recent: null,
  };
}

// The state keys that come from the portal's shop information; gone after unpairing.
export const INFO_KEYS = Object.keys(unpairedInfo());
export { unpairedInfo };

const scenarios = {
  // A new installation: never paired, no printers read yet.
  fresh: () => ({
    ...base(),
    configured: false,
    online: false,
    last_sync: '',
    printers: null,
    default_printer: '',
    slots: { bw: slot(true), color: slot(true), duplex: slot(false), a3: slot(false), photo: slot(false) },
    autostart: false,
  }),

  idle: () => ({ ...base(), ...shopInfo() }),

  approval: () => ({
    ...base(),
    ...shopInfo(),
    counter_approval: true,
    approvals: [
      order({
        job_id: 1042,
        label: 'A-1042',
        filename: 'Semester-3 Lab Record (final).pdf',
        mobile: '98765 43210',
        type: 'color',
        pages: 14,
        copies: 2,
        price: 280,
        status: 'waiting',
      }),
    ],
    today: [
      todayOrder({ job_id: 1042, order_label: 'A-1042', printer_type: 'color', status: 'awaiting_approval', pages: 14, copies: 2, price: 280, time: '12:04 PM' }),
      ...sampleToday(),
    ],
  }),

  flip: () => ({
    ...base(),
    ...shopInfo(),
    active_order: order({
      job_id: 1043,
      label: 'A-1043',
      filename: 'Project Report - Group 7.pdf',
      mobile: '91234 56780',
      type: 'duplex',
      pages: 22,
      copies: 2,
      price: 154,
      status: 'flip',
      message: 'Copy 1 of 2: take the printed pages, flip them and put them back in the tray, then press Continue.',
      message_code: 'flip.turn',
    }),
    today: [
      todayOrder({ job_id: 1043, order_label: 'A-1043', printer_type: 'duplex', status: 'processing', pages: 22, copies: 2, price: 154, time: '12:09 PM' }),
      ...sampleToday(),
    ],
  }),

  // Every kind of alert band at once.
  alerts: () => ({
    ...base(),
    ...shopInfo(),
    online: false,
    last_err: '',
    update_available: true,
    latest_version: 'v5.3',
    announcement: 'The portal will be down for maintenance on Sunday from 2 AM to 3 AM.',
    supply: 'low_ink',
  }),

  // Orders in every place: waiting, printing on two printers, queued and downloading.
  busy: () => {
    const photo = order({ job_id: 1049, label: 'A-1049', filename: 'Poster.png', type: 'photo', pages: 1, copies: 4, price: 60, status: 'printing' });
    const bw = order({
      job_id: 1048,
      label: 'A-1048',
      filename: 'Admit card.pdf',
      type: 'bw',
      pages: 2,
      copies: 1,
      price: 4,
      status: 'printing',
      message: 'Waiting: the printer is paused',
      message_code: 'print.waiting',
    });
    return {
      ...base(),
      ...shopInfo(),
      counter_approval: true,
      printer_states: { 'HP LaserJet Pro M404': { state: 'paused', reasons: [], accepting: true } },
      approvals: [order({ job_id: 1050, label: 'A-1050', filename: 'Resume.pdf', mobile: '90000 11111', status: 'waiting', pages: 2, price: 4 })],
      active_order: photo,
      printing: [photo, bw],
      queued: [order({ job_id: 1051, label: 'A-1051', filename: 'Notes.pdf', status: 'queued', pages: 30, price: 60 })],
      incoming: [incomingOrder({ job_id: 1052, order_label: 'A-1052', printer_type: 'color', bytes: 1572864, total: 4194304 })],
    };
  },

  // A print that failed a moment ago: its card, and its reason in today's list.
  failure: () => ({
    ...base(),
    ...shopInfo(),
    recent: [
      order({
        job_id: 1044,
        label: 'A-1044',
        filename: 'Bank statement.pdf',
        type: 'bw',
        pages: 6,
        copies: 1,
        price: 12,
        status: 'failed',
        steps: steps(STEP_STATES.failed),
        message: 'Printer error: the printer "HP LaserJet Pro M404" has a paper jam',
        message_code: 'print.failed',
      }),
    ],
    today: [
      todayOrder({
        job_id: 1044,
        order_label: 'A-1044',
        printer_type: 'bw',
        status: 'failed',
        pages: 6,
        copies: 1,
        price: 12,
        time: '12:15 PM',
        reason: 'Printer error: the printer "HP LaserJet Pro M404" has a paper jam',
      }),
      ...sampleToday(),
    ],
  }),

  // No way to the portal: the plain sentence and the technical reason under it.
  offline: () => ({
    ...base(),
    ...shopInfo(),
    online: false,
    last_err:
      "could not reach the server (could not connect (Failed to connect to portal.kovra.example port 443 after 21 ms: Couldn't connect to server)) - check the internet connection",
    last_err_code: 'offline.connect',
  }),
};

export const SCENARIO_NAMES = Object.keys(scenarios);

export function scenario(name) {
  const make = scenarios[name];
  if (!make) throw new Error(`unknown scenario "${name}" (known: ${SCENARIO_NAMES.join(', ')})`);
  return make();
}
