// The three word lists of the offline file: the program's own list files,
// carried in the page as text blocks beside their manifest (SHA3-512 digest
// and word count of each), and checked against it before any derivation, as
// the program checks its built-in copies at start.
import {bytesToHex} from '@noble/hashes/utils.js';
import {sha3_512} from '@noble/hashes/sha3.js';

const LIST_NAMES = ['firstname', 'lastname', 'fingerprint'];

function block(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error('missing ' + id);
  return element.textContent;
}

// The lists as {firstname, lastname, fingerprint}, arrays of words in file
// order; throws with the program's wording when one differs from its manifest.
export function loadWordlists() {
  const manifest = JSON.parse(block('wordlist-manifest'));
  const lists = {};
  for (const name of LIST_NAMES) {
    const text = block('wordlist-' + name);
    const expected = manifest[name];
    const actual = bytesToHex(sha3_512(new TextEncoder().encode(text)));
    if (!expected || actual !== expected.checksum) {
      throw new Error(name + ' wordlist checksum mismatch');
    }
    const words = text.split(/\s+/).filter((word) => word !== '');
    if (words.length !== expected.count) {
      throw new Error(`${name} wordlist count mismatch: expected ${expected.count}, got ${words.length}`);
    }
    lists[name] = Object.freeze(words);
  }
  return Object.freeze(lists);
}
