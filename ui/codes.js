// The agent's own sentences that reach the window, each with the short stable code the agent sends
// beside it: `last_err_code` beside `last_err`, `journal_err_code` beside `journal_err`, and
// `message_code` beside an order's `message`, `reason_code` beside the `reason` of a failed order in
// today's list. This table is the contract between the two: every
// sentence the agent writes into one of those keys maps to exactly one code here, and the agent
// sends no code that is missing here. A new sentence gets its code in this table first.
//
// Each entry gives the English sentence as the agent writes it, with {name} where the agent puts
// in words of its own (a file name, curl's words, a number). An English window shows the agent's
// text as it came; another language shows its own sentence for the code, filled with the words
// taken from the agent's text at those places. A code the page does not know shows the English.
export const CODES = {
  // Why the portal could not be reached (last_err while `online` is false). The HTTP client's own
  // words come after the agent's beginning, so the whole text is the {detail}.
  'offline.connect': '{detail}', // no connection: refused, network down, proxy unreachable
  'offline.dns': '{detail}', // the portal's (or the proxy's) address could not be found
  'offline.timeout': '{detail}', // the portal did not answer in time
  'offline.tls': '{detail}', // the secure connection failed: certificate, TLS
  'offline.reply': '{detail}', // the portal answered with something that is not a reply
  'offline.other': '{detail}', // any other reason the poll did not reach the portal

  // The portal no longer knows this computer's pairing (last_err while online).
  'credentials.invalid': 'This Shop ID is no longer valid on the server. Choose "Change shop" and enter the new Shop ID.',

  // The list of jobs in hand could not be written (journal_err).
  'journal.write': 'Orders in hand could not be recorded: {detail}',

  // An order's message (and a failed order's reason in today's list). The more particular forms of
  // a sentence come before the general one, for a sentence that came without its code.
  'download.type': 'Could not get the file: unsupported file type {type}',
  'download.address': 'Could not get the file: bad file address',
  'download.gone': 'Could not get the file: the file is no longer on the portal (error {status}). Ask the customer to upload it again.',
  'download.denied':
    'Could not get the file: the portal did not allow the download (error {status}). Check that this computer is still connected to the shop, or ask the customer to upload it again.',
  'download.busy': 'Could not get the file: the portal could not send the file just now (error {status}). Ask the customer to send the order again.',
  'download.refused':
    'Could not get the file: the portal answered with something other than the file (error {status}). Ask the customer to upload it again.',
  'download.failed': 'Could not get the file: {detail}',
  'order.unusable': 'The portal sent this order with {detail}.',
  'print.awaiting_server': 'Printer error: {detail}. The portal is told whether it printed once the print server answers about the job.',
  'print.given_up':
    'Printer error: {detail}. Job {job} was reported to the portal as not printed: the print server did not answer about it for {time}. It is taken out of the printer\'s queue if the print server comes back while the agent runs; should it print all the same, its pages are that order\'s.',
  'print.cancelled_after_all': 'Printer error: {detail}. Once the print server was back, the job was taken out of its queue: it will not print.',
  'print.failed': 'Printer error: {detail}',
  'print.printed_after_all': 'Printed after all: the print server, back again, says the job completed.',
  'print.no_printer': 'Not printed: {detail}. Set a printer for it and save the settings.',
  'print.stopped': 'Not printed: the print run stopped on an unexpected error.',
  'print.waiting': 'Waiting: {detail}',
  'print.unconfirmed': 'Counted as printed: {detail}. Check that the pages came out.',
  'print.interrupted': 'Not printed: the agent stopped before this order had printed.',
  'flip.turn': 'Copy {copy} of {copies}: take the printed pages, flip them and put them back in the tray, then press Continue.',
  'flip.timeout': 'Nobody pressed Continue after flipping the pages.',
  'order.already_handled': 'This order was already handled.',
  'order.rejected': 'You rejected this order.',
  'order.cancelled_on_website': 'This order was cancelled on the website.',
};

const patterns = new Map();

function patternOf(form) {
  let p = patterns.get(form);
  if (!p) {
    const names = [];
    const source = form
      .split(/(\{[a-z]+\})/)
      .map((part) => {
        const m = /^\{([a-z]+)\}$/.exec(part);
        if (!m) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
        names.push(m[1]);
        return '([\\s\\S]*?)';
      })
      .join('');
    p = { re: new RegExp('^' + source + '$'), names };
    patterns.set(form, p);
  }
  return p;
}

// The words the agent put into its sentence for this code, by name; null when the code is not
// known or the text does not have the code's form.
export function wordsOf(code, englishText) {
  const form = Object.prototype.hasOwnProperty.call(CODES, code) ? CODES[code] : null;
  if (form === null) return null;
  const { re, names } = patternOf(form);
  const m = re.exec(String(englishText).trim());
  if (!m) return null;
  const out = {};
  names.forEach((n, i) => (out[n] = m[i + 1]));
  return out;
}

// The code of a sentence that came without one (a failure reason in today's list, or any sentence
// of an agent that sends no codes yet): the first code whose form it has. The offline codes are
// left out, since they have no form of their own.
export function codeOfSentence(englishText) {
  for (const code of Object.keys(CODES)) {
    if (CODES[code] === '{detail}') continue;
    if (wordsOf(code, englishText)) return code;
  }
  return '';
}
