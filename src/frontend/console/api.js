// The calls to the generation API: JSON POSTs that carry the access token in
// the query.
import {token} from './page.js';

function withToken(path) {
  return path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
}

// POSTs a JSON body; resolves with the reply's JSON, or rejects with the
// reply's "error" text (or "HTTP error <status>") when the status is not 2xx.
export async function api(path, body) {
  const res = await fetch(withToken(path), {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
    cache: 'no-store',
    credentials: 'same-origin',
  });
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (!res.ok) {
    const err = new Error(data && typeof data.error === 'string' && data.error !== '' ?
                              data.error : 'HTTP error ' + res.status);
    err.status = res.status;
    throw err;
  }
  return data || {};
}

// The identity at an index of the base mnemonic the server keeps for this
// token.
export async function fetchIdentity(index) {
  const reply = await api('/api/identity/from-mnemonic', {index: index});
  if (!reply.success || !reply.identity) throw new Error('no identity in reply');
  return reply.identity;
}
