// Calls of the local API: every request carries the access token the agent wrote into the page.
const meta = document.querySelector('meta[name="agent-token"]');
const token = meta ? meta.getAttribute('content') || '' : '';

// The agent turned the request away: this window's token is not the running agent's.
export class Refused extends Error {}

export function api(path, body, { signal } = {}) {
  const opts = {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Token': token, 'Content-Type': 'application/json' },
    cache: 'no-store',
    signal,
  };
  if (body !== undefined) opts.body = JSON.stringify(body);
  return fetch(path, opts)
    .then((r) => {
      if (r.status === 403) throw new Refused('refused');
      return r.json();
    })
    .then((v) => {
      if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error('not a reply');
      return v;
    });
}

// A reply to a control call that can be acted on: an object saying ok true or false.
export function usable(r) {
  return !!r && typeof r.ok === 'boolean';
}

export function errorOf(r, fallback) {
  return r && typeof r.error === 'string' && r.error ? r.error : fallback;
}
