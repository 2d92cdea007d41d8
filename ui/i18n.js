// The window's language: the tables of every text (i18n/en.js, i18n/hi.js), the shop keeper's
// choice kept in local storage, the agent's own sentences through their codes, and the numbers
// of the window (money in the Indian grouping, file sizes).
import en from './i18n/en.js';
import hi from './i18n/hi.js';
import { wordsOf, codeOfSentence } from './codes.js';

export const LANG_KEY = 'agentLang';
const TABLES = { en, hi };
let table = en;
const listeners = [];

export function lang() {
  return table.lang;
}

// The text of a key in the window's language; a key missing there falls back to English.
export function t(key, ...args) {
  let v = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : en[key];
  if (typeof v === 'function') return v(...args);
  return v === undefined ? key : v;
}

export function hasText(key) {
  return Object.prototype.hasOwnProperty.call(table, key);
}

export function loadLang() {
  let v = null;
  try {
    v = window.localStorage.getItem(LANG_KEY);
  } catch {
    v = null;
  }
  use(TABLES[v] ? v : 'en');
}

export function setLang(name) {
  use(TABLES[name] ? name : 'en');
  try {
    window.localStorage.setItem(LANG_KEY, table.lang);
  } catch {
    // Storage switched off: the choice lasts for this window only.
  }
  for (const fn of listeners) fn();
}

export function onLangChange(fn) {
  listeners.push(fn);
}

function use(name) {
  table = TABLES[name];
  document.documentElement.lang = table.lang;
  applyStatic(document);
}

// The fixed texts of the page's markup carry their key: data-i18n for the text, data-i18n-attr
// ("attribute:key attribute:key") for attributes.
export function applyStatic(root) {
  for (const node of root.querySelectorAll('[data-i18n]')) node.textContent = t(node.getAttribute('data-i18n'));
  for (const node of root.querySelectorAll('[data-i18n-attr]')) {
    for (const pair of node.getAttribute('data-i18n-attr').split(/\s+/)) {
      const i = pair.indexOf(':');
      if (i > 0) node.setAttribute(pair.slice(0, i), t(pair.slice(i + 1)));
    }
  }
}

// One of the agent's own sentences: in English as the agent wrote it; in another language the
// sentence of its code, when the code is known and the text has the code's form. A sentence that
// came without a code (from an agent that sends none yet) is known by its form alone.
export function agentText(english, code) {
  const said = english === null || english === undefined ? '' : String(english);
  if (table === en) return said;
  if (!code) code = codeOfSentence(said);
  if (!code || !hasText('code.' + code)) return said;
  const words = wordsOf(code, said);
  if (!words) return said;
  return t('code.' + code, words);
}

// "₹" and the amount to the nearest hundredth in its shortest form, grouped the Indian way
// (₹1,00,000); empty text for no amount.
export function money(v) {
  if (v === null || v === undefined || v === '') return '';
  const n = Number(v);
  if (!Number.isFinite(n)) return '';
  let r = parseFloat(n.toFixed(2));
  if (r === 0) r = 0; // no "-0"
  return '\u20B9' + indianGrouping(r);
}

export function indianGrouping(r) {
  const s = String(Math.abs(r));
  if (/e/i.test(s)) return String(r);
  const [whole, frac] = s.split('.');
  let out = whole.slice(-3);
  const head = whole.slice(0, -3);
  if (head) out = head.replace(/\B(?=(\d{2})+$)/g, ',') + ',' + out;
  return (r < 0 ? '-' : '') + out + (frac ? '.' + frac : '');
}

export function fileSize(n) {
  const b = Math.max(0, Number(n) || 0);
  if (b < 1024) return b + ' B';
  if (b < 1024 * 1024) return Math.round(b / 1024) + ' KB';
  return (b / (1024 * 1024)).toFixed(1) + ' MB';
}
