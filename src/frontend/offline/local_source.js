// The offline file's source of words (the console's four operations, see
// console/screens.js): everything is derived here, in the browser, and
// nothing leaves the page. On the proof path, the console's and the
// terminal's: the proofs, then the words and identities from them. On the
// context path, the service's secret endpoints': the wallet from the secret
// itself (Argon2id with 256 MiB for QOR-99, PBKDF2-HMAC-SHA512 for BIP-39)
// and the base identity mnemonic from the secret (Argon2id).
import {hexToBytes} from '@noble/hashes/utils.js';
import {deriveProof, PROOF_PURPOSE_BASE, PROOF_PURPOSE_WALLET} from '../console/proof.js';
import {
  BASE_CONTEXT, bip39FromEntropy, bip39FromSecret, contextMnemonic, identityFromMnemonic,
  WALLET_CONTEXT, wordsFromEntropy,
} from './derive.js';

const MODE_NAMES = ['qor99', 'bip39'];
const BASE_WORDS = 9;
const NO_MEMORY = 'This browser cannot spare the 256 MiB the context path needs; ' +
                  'the QOR-99 program derives it';

async function proofBytes(secret, passphrase, purpose) {
  return hexToBytes(await deriveProof(secret, passphrase, purpose));
}

// The context path's Argon2id, reporting its progress on the busy button.
async function stretched(what, secret, passphrase, count, label, list, progress) {
  const onProgress = (done) => progress(`Stretching ${what}... ${Math.floor(done * 100)}%`);
  onProgress(0);
  try {
    return await contextMnemonic(secret, passphrase, count, 0, label, list, onProgress);
  } catch (e) {
    if (e instanceof RangeError) throw new Error(NO_MEMORY);
    throw e;
  }
}

// A source over the verified word lists; `usesContextPath()` tells, at each
// generation, which path the page has chosen.
export function makeLocalSource(lists, usesContextPath) {
  let base = null;
  let modeName = MODE_NAMES[0];
  const list = lists.fingerprint;

  return Object.freeze({
    async wallet(secret, passphrase, mode, count, progress) {
      if (usesContextPath()) {
        if (mode === 1) return bip39FromSecret(secret, passphrase, count, list);
        return stretched('the wallet', secret, passphrase, count, WALLET_CONTEXT, list, progress);
      }
      const proof = await proofBytes(secret, passphrase, PROOF_PURPOSE_WALLET);
      try {
        return mode === 1 ? bip39FromEntropy(proof, count, list) : wordsFromEntropy(proof, count, list);
      } finally {
        proof.fill(0);
      }
    },

    async prepareIdentities(secret, passphrase, mode, progress) {
      base = null;
      modeName = MODE_NAMES[mode] || MODE_NAMES[0];
      if (usesContextPath()) {
        base = await stretched('the identities', secret, passphrase, BASE_WORDS, BASE_CONTEXT, list,
                               progress);
        return;
      }
      progress('Deriving proof...');
      const proof = await proofBytes(secret, passphrase, PROOF_PURPOSE_BASE);
      try {
        base = wordsFromEntropy(proof, BASE_WORDS, list);
      } finally {
        proof.fill(0);
      }
    },

    async identity(index) {
      if (!base) throw new Error('Session expired - please regenerate identity');
      return identityFromMnemonic(base, index, modeName, lists);
    },

    forget() {
      base = null;
    },
  });
}
