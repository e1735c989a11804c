// The derivations of the offline console, computed in the browser exactly as
// the program computes them (docs/derivation.md gives every step):
//  - the proof path: QOR-99 words from a proof (SHAKE256, then word
//    selection), BIP-39 words from a proof, and identities from a 9-word base
//    mnemonic (SHA3-512);
//  - the context path: QOR-99 words from the secret itself (HKDF-SHA256,
//    Argon2id with 256 MiB, HKDF-SHA256), and BIP-39 words from the secret
//    (PBKDF2-HMAC-SHA512).
// The hash functions are @noble/hashes, built into the file. Every function
// is pure; the word lists are passed in. Byte buffers this module makes for
// itself are overwritten with zeros before it returns (texts cannot be).
import {argon2idAsync} from '@noble/hashes/argon2.js';
import {hkdf} from '@noble/hashes/hkdf.js';
import {pbkdf2} from '@noble/hashes/pbkdf2.js';
import {sha256, sha512} from '@noble/hashes/sha2.js';
import {sha3_512, shake256} from '@noble/hashes/sha3.js';

// ---- Fixed values shared with the program ----------------------------------------
// They enter the derived words: each must equal the program's own value byte
// for byte (a test compares them with its source).
const WORD_MIX_CONSTANT = 0x9E3779B1;
const ENTROPY_BYTES_PER_WORD = 4;
const MIN_PROOF_ENTROPY = 32;
const MIN_DEVICE_ID = 1000;
const BASE_MNEMONIC_WORDS = 9;
const VERSION_LABEL = 'KAVO-MNEMONIC-SYSTEM-v2.0';
const DERIVATION_STRING_TEMPLATE = '%s|%s|%d|%s|%s|%d';
const SALT_DERIVATION_INFO = 'QOR99-salt-derivation';
const WORD_DERIVATION_INFO = 'QOR99-word-derivation';
const BASE_IDENTITY_CONTEXT = 'QOR99-BASE-IDENTITY';
const WALLET_CONTEXT_TEMPLATE = 'QOR99-WALLET-%03d';
const WALLET_CONTEXT_NUMBER = 1;
const CONTEXT_ARGON2_TIME_COST = 8;
const CONTEXT_ARGON2_MEMORY_KIB = 262144;
const CONTEXT_ARGON2_LANES = 4;
const CONTEXT_ARGON2_LENGTH = 64;
// The BIP-39 standard's seed function, applied to the secret.
const BIP39_SEED_SALT_PREFIX = 'mnemonic';
const BIP39_SEED_ITERATIONS = 2048;

const ARGON2_VERSION = 0x13;
const SALT_SIZE = 32;

export const BASE_CONTEXT = BASE_IDENTITY_CONTEXT;
export const WALLET_CONTEXT = fill(WALLET_CONTEXT_TEMPLATE, [WALLET_CONTEXT_NUMBER]);
// Argon2id of the context path, in @noble/hashes' terms.
export const CONTEXT_ARGON2 = Object.freeze({
  t: CONTEXT_ARGON2_TIME_COST,
  m: CONTEXT_ARGON2_MEMORY_KIB,
  p: CONTEXT_ARGON2_LANES,
  dkLen: CONTEXT_ARGON2_LENGTH,
});
// Bytes the context path's Argon2id holds while it runs.
export const CONTEXT_MEMORY_BYTES = CONTEXT_ARGON2_MEMORY_KIB * 1024;

const encoder = new TextEncoder();
const utf8 = (text) => encoder.encode(text);

// A printf template filled in order: %s and %d take the value as text, %03d
// pads a number to three digits.
function fill(template, values) {
  let next = 0;
  return template.replace(/%(03d|s|d)/g, (_, kind) => {
    const value = values[next++];
    return kind === '03d' ? String(value).padStart(3, '0') : String(value);
  });
}

function checkCount(count) {
  if (!Number.isInteger(count) || count < 0) throw new Error('invalid word count: ' + count);
}

// Word i = list[(BE32(stream[4i..4i+3]) XOR i * 0x9E3779B1) mod length], in
// unsigned 32-bit arithmetic.
export function selectWords(stream, count, list) {
  if (stream.length < count * ENTROPY_BYTES_PER_WORD) {
    throw new Error(`insufficient entropy: need ${count * ENTROPY_BYTES_PER_WORD} bytes, ` +
                    `have ${stream.length}`);
  }
  if (list.length === 0) throw new Error('wordlist not loaded');
  const view = new DataView(stream.buffer, stream.byteOffset, stream.byteLength);
  const words = [];
  for (let i = 0; i < count; i++) {
    const mixed = (view.getUint32(i * ENTROPY_BYTES_PER_WORD) ^ Math.imul(i, WORD_MIX_CONSTANT)) >>> 0;
    words.push(list[mixed % list.length]);
  }
  return words;
}

// ---- Proof path ------------------------------------------------------------------

// QOR-99 words from at least 32 bytes of entropy (a proof): SHAKE256 squeezed
// to 4 bytes a word, then word selection.
export function wordsFromEntropy(entropy, count, fingerprintList) {
  checkCount(count);
  if (entropy.length < MIN_PROOF_ENTROPY) {
    throw new Error(`entropy too short: need at least ${MIN_PROOF_ENTROPY} bytes`);
  }
  const stream = shake256(entropy, {dkLen: count * ENTROPY_BYTES_PER_WORD});
  try {
    return selectWords(stream, count, fingerprintList);
  } finally {
    stream.fill(0);
  }
}

// 12 or 24 BIP-39 words from the first 16 or 32 bytes of `entropy` (fewer
// bytes are first expanded with SHAKE256), with the standard checksum.
export function bip39FromEntropy(entropy, count, fingerprintList) {
  const size = bip39EntropySize(count);
  const bytes = entropy.length < size ? shake256(entropy, {dkLen: size}) : entropy.slice(0, size);
  try {
    return bip39Words(bytes, count, fingerprintList);
  } finally {
    bytes.fill(0);
  }
}

function bip39EntropySize(count) {
  if (count !== 12 && count !== 24) {
    throw new Error(`invalid BIP39 word count: ${count} (must be 12 or 24)`);
  }
  return count === 12 ? 16 : 32;
}

// Entropy followed by its checksum byte (the first byte of SHA-256, its low
// four bits cleared for 12 words), read as 11-bit word numbers.
function bip39Words(entropy, count, list) {
  const digest = sha256(entropy);
  const buffer = new Uint8Array(entropy.length + 1);
  buffer.set(entropy);
  buffer[entropy.length] = count === 12 ? digest[0] & 0xf0 : digest[0];
  const words = [];
  for (let i = 0; i < count; i++) {
    let index = 0;
    for (let bit = i * 11; bit < i * 11 + 11; bit++) {
      index = (index << 1) | ((buffer[bit >> 3] >> (7 - (bit & 7))) & 1);
    }
    words.push(list[index]);
  }
  buffer.fill(0);
  digest.fill(0);
  return words;
}

// The identity of a 9-word base mnemonic at an index, as the program's
// KAVOIdentity record (without its time stamp): a user below 1000, a device
// from 1000 on. `lists` holds firstname, lastname and fingerprint.
export function identityFromMnemonic(words, index, mode, lists) {
  if (words.length !== BASE_MNEMONIC_WORDS) {
    throw new Error('identity mnemonic must be exactly 9 words');
  }
  const digest = sha3_512(utf8(words.join(' ') + '|' + index));
  const u = [];
  for (let k = 0; k < 10; k++) u.push((digest[2 * k] << 8) | digest[2 * k + 1]);
  digest.fill(0);
  const word = (value) => lists.fingerprint[value % lists.fingerprint.length];
  let first, last, identity, fingerprint, fullFp;
  if (index < MIN_DEVICE_ID) {
    first = lists.firstname[u[0] % lists.firstname.length];
    last = lists.lastname[u[1] % lists.lastname.length];
    identity = `${first.toLowerCase()}.${last.toLowerCase()}:${word(u[2])}-${word(u[3])}.kavo`;
    fingerprint = [u[2], u[3]].map(word).join('-');
    fullFp = [u[2], u[3], u[4], u[5], u[6]].map(word).join('-');
  } else {
    first = [u[0], u[1]].map(word).join('-');
    last = [u[2], u[3]].map(word).join('-');
    identity = `${first}.${last}.kavo`;
    fingerprint = [u[4], u[5], u[6], u[7]].map(word).join('-');
    fullFp = [u[4], u[5], u[6], u[7], u[8], u[9]].map(word).join('-');
  }
  return {
    identity_index: index,
    first_name: first,
    last_name: last,
    full_name: first + '.' + last,
    user_identity: identity,
    fingerprint: fingerprint,
    full_fp: fullFp,
    mode: mode,
  };
}

// ---- Context path ----------------------------------------------------------------

// The derivation salt: HKDF-SHA256 over the derivation string (version label,
// NFKD secret, word count, context label, NFKD passphrase, stretch factor),
// without salt, 32 bytes.
export function contextSalt(secret, passphrase, count, stretch, label) {
  checkCount(count);
  const text = fill(DERIVATION_STRING_TEMPLATE, [
    VERSION_LABEL, secret.normalize('NFKD'), count, label, passphrase.normalize('NFKD'), stretch,
  ]);
  const ikm = utf8(text);
  try {
    return hkdf(sha256, ikm, undefined, utf8(SALT_DERIVATION_INFO), SALT_SIZE);
  } finally {
    ikm.fill(0);
  }
}

// Argon2id (version 0x13) of NFKD(secret) followed by NFKD(passphrase) over
// the salt; `params` are @noble/hashes' t, m (KiB), p and dkLen, the context
// path's by default. Runs in slices, calling onProgress(fraction done), so
// the page stays alive; throws a RangeError where the memory cannot be had.
export async function contextKey(secret, passphrase, salt, onProgress, params = CONTEXT_ARGON2) {
  const password = utf8(secret.normalize('NFKD') + passphrase.normalize('NFKD'));
  const options = {
    t: params.t,
    m: params.m,
    p: params.p,
    dkLen: params.dkLen,
    version: ARGON2_VERSION,
    maxmem: params.m * 1024 + params.dkLen,
    asyncTick: 50,
  };
  if (typeof onProgress === 'function') options.onProgress = onProgress;
  try {
    return await argon2idAsync(password, salt, options);
  } finally {
    password.fill(0);
  }
}

// SHA-256 chained `factor` times over the value and a 4-byte big-endian
// counter (the context path's extra stretching); 0 or less leaves the value.
export function stretchEntropy(value, factor) {
  let current = value.slice();
  for (let i = 0; i < factor; i++) {
    const input = new Uint8Array(current.length + 4);
    input.set(current);
    new DataView(input.buffer).setUint32(current.length, i >>> 0);
    const digest = sha256(input);
    input.fill(0);
    current.fill(0);
    current = digest.slice(0, Math.min(value.length, digest.length));
    digest.fill(0);
  }
  return current;
}

// The words of the context path from the Argon2id output: optional
// stretching, then HKDF-SHA256 with the derivation salt, then word selection.
export function contextWords(key, salt, count, stretch, fingerprintList) {
  checkCount(count);
  const stretched = stretchEntropy(key, stretch);
  let stream = null;
  try {
    stream = hkdf(sha256, stretched, salt, utf8(WORD_DERIVATION_INFO), count * ENTROPY_BYTES_PER_WORD);
    return selectWords(stream, count, fingerprintList);
  } finally {
    stretched.fill(0);
    if (stream) stream.fill(0);
  }
}

// The whole context path for a context label (BASE_CONTEXT, WALLET_CONTEXT);
// the caller has applied the secret rules.
export async function contextMnemonic(secret, passphrase, count, stretch, label, fingerprintList,
                                      onProgress) {
  const salt = contextSalt(secret, passphrase, count, stretch, label);
  const key = await contextKey(secret, passphrase, salt, onProgress);
  try {
    return contextWords(key, salt, count, stretch, fingerprintList);
  } finally {
    key.fill(0);
    salt.fill(0);
  }
}

// BIP-39 words from the secret: the first 16 or 32 bytes of
// PBKDF2-HMAC-SHA512(NFKD secret, "mnemonic" + NFKD passphrase, 2048).
export function bip39FromSecret(secret, passphrase, count, fingerprintList) {
  const size = bip39EntropySize(count);
  const password = utf8(secret.normalize('NFKD'));
  const salt = utf8(BIP39_SEED_SALT_PREFIX + passphrase.normalize('NFKD'));
  const seed = pbkdf2(sha512, password, salt, {c: BIP39_SEED_ITERATIONS, dkLen: 64});
  const entropy = seed.slice(0, size);
  try {
    return bip39Words(entropy, count, fingerprintList);
  } finally {
    for (const bytes of [password, salt, seed, entropy]) bytes.fill(0);
  }
}
