// The two screens of the console: the home screen with the mode tabs and the
// generation, and the mnemonic screen with its navigation, the identity switch
// and the ways back home, which wipe everything the page holds. The words and
// identities come from a source (the service's in api.js, the offline file's
// own in offline/local_source.js) handed to startConsole.
import {onInactivity, render, restartInactivity, startAtFirstBatch} from './batch.js';
import {clearCopiedWords} from './clipboard.js';
import {hideIdentityBox, setIdentityMode, showIdentityBox} from './identity.js';
import {el, showSt, state, stopTimer, timers} from './page.js';
import {secretRefusal} from './proof.js';
import {eraseQr} from './qr.js';
import {clearPasswordOutput, closeTools, noteTitle, openTools, resetTitle, showSide, startTools} from './tools.js';

const WORD_COUNTS = [
  [9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99],  // QOR-99
  [12, 24],                                      // BIP-39
];
const DEFAULT_WORD_COUNT = [27, 24];
const AUTO_CLEAR_NOTICE_MS = 10000;
const BUSY_TEXT = 'Deriving proof...';

// The source of words and identities (see startConsole).
let source = null;

// ---- Mode tabs and word counts ------------------------------------------------------
function fillWordCounts() {
  el.wordCount.textContent = '';
  for (const count of WORD_COUNTS[state.mode]) {
    const option = document.createElement('option');
    option.value = String(count);
    option.textContent = count + ' words';
    option.selected = count === DEFAULT_WORD_COUNT[state.mode];
    el.wordCount.appendChild(option);
  }
}

function selectMode(mode) {
  if (!el.mnemonic.hidden) returnHome();
  state.mode = mode;
  el.tabs.forEach((tab, i) => {
    tab.classList.toggle('active', i === mode);
    tab.setAttribute('aria-selected', String(i === mode));
  });
  fillWordCounts();
}

// ---- Generate -------------------------------------------------------------------------
let generating = false;

function setGenerateBusy(busy, text = BUSY_TEXT) {
  el.generateBtn.disabled = busy;
  // The words that arrive belong to the mode they were asked for.
  el.tabs.forEach((tab) => {
    tab.disabled = busy;
  });
  el.generateBtn.textContent = '';
  if (busy) {
    const spinner = document.createElement('span');
    spinner.className = 'spinner';
    spinner.setAttribute('aria-hidden', 'true');
    el.generateBtn.append(spinner, text);
  } else {
    el.generateBtn.textContent = 'Generate Mnemonic';
  }
}

// The one line about secrets that other tools read differently
// (secret_forms.js, loaded before the modules as the global `QorSecretForms`),
// shown while typing and before deriving.
function noteForms() {
  const warning = window.QorSecretForms.warningFor(el.secret.value, el.passphrase.value);
  el.formsNote.textContent = warning ? '⚠ ' + warning : '';
  el.formsNote.hidden = !warning;
}

async function doGenerate() {
  if (generating) return;
  noteForms();
  const secret = el.secret.value.trim();
  const refusal = secretRefusal(secret);
  if (refusal) {
    showSt('⚠ ' + refusal, 'error');
    return;
  }
  const passphrase = el.passphrase.value;
  generating = true;
  setGenerateBusy(true);
  showSt('', 'info');
  try {
    const mode = state.mode;
    const wordCount = parseInt(el.wordCount.value, 10);
    const progress = (text) => setGenerateBusy(true, text);
    state.receivedWords = await source.wallet(secret, passphrase, mode, wordCount, progress);
    state.words = state.receivedWords.slice();

    // The identity is a convenience: without it the wallet is still shown.
    state.identity = null;
    state.identityIndex = 1;
    try {
      await source.prepareIdentities(secret, passphrase, mode, progress);
      state.identity = await source.identity(1);
      state.identityIndex = 1;
      console.info('identity loaded:', state.identity.user_identity);
    } catch (e) {
      console.warn('identity unavailable:', e.message);
    }

    el.secret.value = '';
    noteForms();
    startAtFirstBatch();
    showScreen('mnemonic');
    clearPasswordOutput();
    openTools('pw');
    setIdentityMode(false);
    render();
    restartInactivity();
    // The button that had the focus is gone with the home screen.
    el.nextBtn.focus();
  } catch (e) {
    showSt('✕ ' + e.message, 'error');
  } finally {
    generating = false;
    setGenerateBusy(false);
  }
}

function showScreen(name) {
  el.home.hidden = name !== 'home';
  el.mnemonic.hidden = name !== 'mnemonic';
}

// ---- Mnemonic screen ------------------------------------------------------------------
function go(delta) {
  const next = state.batch + delta;
  if (next < 0 || next >= state.batches) return;
  state.batch = next;
  render();
  restartInactivity();
  if (!state.identityMode) clearPasswordOutput();
  showSide('pw');
}

function toggleIdentityMode() {
  if (!state.identityMode) {
    if (!state.identity) {
      showSt('Generate a wallet mnemonic first to create identity', 'error');
      return;
    }
    restartInactivity();
    setIdentityMode(true);
    openTools('pw');
    showIdentityBox();
    noteTitle();
    return;
  }
  setIdentityMode(false);
  hideIdentityBox();
  state.words = state.receivedWords.slice();
  startAtFirstBatch();
  clearPasswordOutput();
  resetTitle();
  render();
  restartInactivity();
}

// ---- Return home ----------------------------------------------------------------------
function returnHome() {
  const focusWasHere = el.mnemonic.contains(document.activeElement);
  clearCopiedWords();
  source.forget();
  for (const name of Object.keys(timers)) stopTimer(name);
  state.words = [];
  state.receivedWords = [];
  state.batch = 0;
  state.batches = 0;
  state.identity = null;
  state.identityIndex = 1;
  el.secret.value = '';
  el.passphrase.value = '';
  noteForms();
  setIdentityMode(false);
  showScreen('home');
  el.wordCards.textContent = '';
  el.dots.textContent = '';
  el.rangeLine.textContent = '';
  el.batchLabel.textContent = '';
  clearPasswordOutput();
  closeTools();
  resetTitle();
  hideIdentityBox();
  el.idBody.textContent = '';
  el.idIndex.value = '1';
  eraseQr();
  if (focusWasHere) el.secret.focus();
}

function autoClear() {
  state.identity = null;
  state.password = '';
  returnHome();
  showSt('⏱ Auto-cleared for security', 'info', AUTO_CLEAR_NOTICE_MS);
}

// ---- Wiring ---------------------------------------------------------------------------
// Connects the controls and keys of both screens to `source` and shows the
// home screen's word counts. A source has four operations:
//   wallet(secret, passphrase, mode, wordCount, progress)  the wallet's words (a promise)
//   prepareIdentities(secret, passphrase, mode, progress)   readies identity() (a promise)
//   identity(index)   the KAVOIdentity record at index 1 to 9999999 (a promise)
//   forget()          drops whatever prepareIdentities kept
// `progress(text)` shows a text on the busy button while a derivation runs.
export function startConsole(wordSource) {
  source = wordSource;
  onInactivity(autoClear);
  el.tabs.forEach((tab, i) => tab.addEventListener('click', () => selectMode(i)));
  el.generateBtn.addEventListener('click', doGenerate);
  for (const field of [el.secret, el.passphrase]) {
    field.addEventListener('input', noteForms);
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        doGenerate();
      }
    });
  }
  el.prevBtn.addEventListener('click', () => go(-1));
  el.nextBtn.addEventListener('click', () => go(1));
  el.backBtn.addEventListener('click', returnHome);
  el.exitBtn.addEventListener('click', returnHome);
  el.identityBtn.addEventListener('click', toggleIdentityMode);
  startTools(source);

  document.addEventListener('keydown', (e) => {
    if (el.mnemonic.hidden) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      returnHome();
      return;
    }
    // Arrow keys belong to the field that has the focus (the index field
    // counts with them, lists choose with them).
    const tag = e.target && e.target.tagName;
    if (tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA') return;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') {
      e.preventDefault();
      go(1);
    } else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') {
      e.preventDefault();
      go(-1);
    }
  });
  window.addEventListener('resize', () => {
    if (!el.mnemonic.hidden) render();
  });

  fillWordCounts();
}
