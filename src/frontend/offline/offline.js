// The offline console: the console page as one file that derives everything
// itself. The console's modules (console/*.js) run unchanged on a source of
// words computed in the browser (local_source.js) instead of the service's;
// the page's security policy forbids every request, so nothing typed or
// derived can leave it.
//
// Its parts:
//   wordlists.js     the word lists built into the file, checked against their digests
//   derive.js        the derivations (proof path and context path)
//   local_source.js  the console's source of words, over derive.js
//
// window.qor99Offline offers the derivations themselves (no secrets, no
// state), so that the file can be checked against the program's published
// vectors from the browser's developer tools.
import {bytesToHex, hexToBytes} from '@noble/hashes/utils.js';
import {startClocks} from '../console/clocks.js';
import {$, el, showSt} from '../console/page.js';
import {deriveProof, secretRefusal} from '../console/proof.js';
import {startConsole} from '../console/screens.js';
import * as derive from './derive.js';
import {makeLocalSource} from './local_source.js';
import {loadWordlists} from './wordlists.js';

// Below this much memory (navigator.deviceMemory, in GiB, where the browser
// tells) the context path's 256 MiB are not asked for.
const CONTEXT_MIN_DEVICE_GIB = 2;

const pathSelect = $('derivationPath');
const contextNote = $('contextNote');

function contextPathAffordable() {
  const gib = navigator.deviceMemory;
  return !(typeof gib === 'number' && gib < CONTEXT_MIN_DEVICE_GIB);
}

function startPathChoice() {
  if (!contextPathAffordable()) {
    const option = pathSelect.querySelector('option[value="context"]');
    option.disabled = true;
    option.textContent = 'Context path: not in this browser (needs 256 MiB)';
    contextNote.textContent = 'The context path needs 256 MiB that this device cannot spare; ' +
                              'the QOR-99 program derives it.';
    contextNote.hidden = false;
    return;
  }
  const describe = () => {
    contextNote.hidden = pathSelect.value !== 'context';
  };
  pathSelect.addEventListener('change', describe);
  describe();
}

function start() {
  let lists;
  try {
    lists = loadWordlists();
  } catch (e) {
    el.generateBtn.disabled = true;
    showSt('❌ wordlist integrity check failed: ' + e.message, 'error', 0);
    return;
  }
  window.qor99Offline = Object.freeze({
    lists,
    bytesToHex,
    hexToBytes,
    deriveProof,
    secretRefusal,
    wordsFromEntropy: derive.wordsFromEntropy,
    bip39FromEntropy: derive.bip39FromEntropy,
    identityFromMnemonic: derive.identityFromMnemonic,
    contextSalt: derive.contextSalt,
    contextKey: derive.contextKey,
    contextWords: derive.contextWords,
    contextMnemonic: derive.contextMnemonic,
    bip39FromSecret: derive.bip39FromSecret,
    BASE_CONTEXT: derive.BASE_CONTEXT,
    WALLET_CONTEXT: derive.WALLET_CONTEXT,
  });
  startPathChoice();
  startConsole(makeLocalSource(lists, () => pathSelect.value === 'context'));
}

start();
startClocks();
