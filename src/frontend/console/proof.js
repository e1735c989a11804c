// Proofs: the slow, purpose-bound PBKDF2 value the console derives from the
// master secret and passphrase, so that the secret never leaves the browser,
// and the program's rules for a secret it accepts.

// ---- Fixed values shared with the program -------------------------------------
// The proof salt is prefix + purpose + suffix. These must equal the program's
// own values byte for byte, or the browser and the terminal give different
// words; a test compares them with the program's source.
const PROOF_SALT_PREFIX = 'QOR99/';
const PROOF_SALT_SUFFIX = '/v1';
export const PROOF_PURPOSE_BASE = 'base';
export const PROOF_PURPOSE_WALLET = 'wallet';
const PROOF_ITERATIONS = 600000;
const PROOF_BITS = 256;

// The master-secret rules and messages of the program (its ValidateSecret):
// at least 8 bytes of UTF-8, not made of the digits 0-9 only.
const MIN_SECRET_BYTES = 8;
const SECRET_TOO_SHORT = 'secret must be at least 8 characters';
const SECRET_DIGITS_ONLY = 'secret cannot be numbers only - please include letters or symbols';

const encoder = new TextEncoder();

// PBKDF2-HMAC-SHA256 of secret followed by passphrase with the purpose salt,
// as 64 lower-case hex characters.
export async function deriveProof(secret, passphrase, purpose) {
  const password = encoder.encode(secret + passphrase);
  const salt = encoder.encode(PROOF_SALT_PREFIX + purpose + PROOF_SALT_SUFFIX);
  let bits = null;
  try {
    if (window.crypto && window.crypto.subtle) {
      const key = await crypto.subtle.importKey('raw', password, 'PBKDF2', false, ['deriveBits']);
      bits = new Uint8Array(await crypto.subtle.deriveBits(
          {name: 'PBKDF2', hash: 'SHA-256', salt: salt, iterations: PROOF_ITERATIONS}, key,
          PROOF_BITS));
    } else {
      // Browsers keep their built-in cryptography to secure addresses
      // (localhost or HTTPS); elsewhere the page's own PBKDF2 (pbkdf2.js,
      // loaded before the modules) gives the same value.
      bits = await window.QorPbkdf2.pbkdf2Sha256(password, salt, PROOF_ITERATIONS, PROOF_BITS / 8);
    }
    let hex = '';
    for (const b of bits) hex += b.toString(16).padStart(2, '0');
    return hex;
  } finally {
    password.fill(0);
    if (bits) bits.fill(0);
  }
}

// Why the program would refuse the secret, or '' when it takes it.
export function secretRefusal(secret) {
  if (encoder.encode(secret).length < MIN_SECRET_BYTES) return SECRET_TOO_SHORT;
  if (/^[0-9]+$/.test(secret)) return SECRET_DIGITS_ONLY;
  return '';
}
