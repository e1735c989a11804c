// The calls to the generation API: JSON POSTs that carry the access token in
// the query; and the console's source of words, which derives the proofs here
// and asks the service for the words.
import {token} from './page.js';
import {deriveProof, PROOF_PURPOSE_BASE, PROOF_PURPOSE_WALLET} from './proof.js';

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

// Where the console's words come from (screens.js and tools.js use only these
// four operations; the offline file has a source of its own with the same
// ones). Here the proofs are derived in the browser and the service turns them
// into words, keeping the base mnemonic for this token.
export const serviceSource = Object.freeze({
  // The wallet's words for the mode (0 QOR-99, 1 BIP-39) and the word count.
  // `progress` (a text for the busy button) is not needed here.
  async wallet(secret, passphrase, mode, wordCount, progress) {
    const proof = await deriveProof(secret, passphrase, PROOF_PURPOSE_WALLET);
    const reply = await api('/api/generate-with-proof',
                            {proof: proof, mode: mode, wordCount: wordCount});
    if (!reply.success || typeof reply.result !== 'string') {
      throw new Error(reply.error || 'Failed to generate wallet');
    }
    return reply.result.split(' ');
  },
  // Makes the identities of the secret available to identity().
  async prepareIdentities(secret, passphrase, mode, progress) {
    const proof = await deriveProof(secret, passphrase, PROOF_PURPOSE_BASE);
    await api('/api/get-base-mnemonic-with-proof', {proof: proof});
  },
  // The identity (a KAVOIdentity record) at an index from 1 to 9999999.
  identity: fetchIdentity,
  // Drops what prepareIdentities kept; the service forgets by itself.
  forget() {},
});
