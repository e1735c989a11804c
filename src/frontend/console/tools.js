// The tool panel under the words: its title, the Password side (batch
// passwords and the identity box) and the QR Code side.
import {restartInactivity, WORDS_PER_BATCH} from './batch.js';
import {clearCopiedWords, copyText, copyWordsText, flashText} from './clipboard.js';
import {drawIdentity, hideIdentityBox, identityTypeLabel, padIndex, showIdentityBox} from './identity.js';
import {drawQr, hideQrWarning, showQrWarning} from './qr.js';
import {allowedChars, el, state, stopTimer, timers} from './page.js';

const PANEL_TITLE = 'GENERATE: IDENTITY | PASSWORD | QR CODE';
const QR_WARNING_MS = 5000;
const REMASK_MS = 9000;
const TITLE_NOTE_MS = 5000;
const MAX_INDEX = 9999999;
const MASK_DOTS = 20;

// Where identities come from (the source handed to startTools).
let identities = null;

// ---- Panel ------------------------------------------------------------------------
export function openTools(side) {
  el.toolBody.hidden = false;
  el.toolToggle.setAttribute('aria-expanded', 'true');
  showSide(side);
}

export function closeTools() {
  el.toolBody.hidden = true;
  el.toolToggle.setAttribute('aria-expanded', 'false');
  showSide('pw');
}

export function showSide(side) {
  const qr = side === 'qr';
  const changed = el.sideQr.hidden === qr;
  el.sidePw.hidden = qr;
  el.sideQr.hidden = !qr;
  el.sidePwBtn.classList.toggle('active', !qr);
  el.sideQrBtn.classList.toggle('active', qr);
  el.sidePwBtn.setAttribute('aria-selected', String(!qr));
  el.sideQrBtn.setAttribute('aria-selected', String(qr));
  if (!qr) hideQrWarning();
  if (changed) noteTitle();
}

export function resetTitle() {
  stopTimer('title');
  el.toolTitle.textContent = PANEL_TITLE;
  el.toolNote.textContent = '';
}

// In identity mode the title briefly names the identity on show.
export function noteTitle() {
  resetTitle();
  if (!state.identityMode || !state.identity) return;
  el.toolNote.textContent = ' [' + identityTypeLabel(state.identityIndex) + ' #' +
                            padIndex(state.identityIndex) + ' loaded]';
  timers.title = setTimeout(resetTitle, TITLE_NOTE_MS);
}

// ---- Batch password ---------------------------------------------------------------
// Same words and passphrase, same password: a 32-bit multiply-xor hash seeds
// a linear congruential generator that picks from the allowed characters.
function batchPassword(words, passphrase, length, chars) {
  const seed = words.join('|') + '|' + passphrase;
  let hash = 5381;
  for (let i = 0; i < seed.length; i++) {
    hash = (Math.imul(hash, 33) ^ seed.charCodeAt(i)) >>> 0;
  }
  let s = hash === 0 ? 1 : hash;
  let out = '';
  for (let i = 0; i < length; i++) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    out += chars[s % chars.length];
  }
  return out;
}

function strengthOf(length, n) {
  const bits = length * Math.log2(n);
  if (bits < 40) return {bits, label: 'Weak', bars: 1, tone: 'red'};
  if (bits < 60) return {bits, label: 'Fair', bars: 2, tone: 'amber'};
  if (bits < 80) return {bits, label: 'Good', bars: 3, tone: 'amber'};
  if (bits < 100) return {bits, label: 'Strong', bars: 4, tone: 'green'};
  return {bits, label: 'Very strong', bars: 5, tone: 'green'};
}

function generateBatchPassword() {
  if (state.words.length === 0) return;
  if (!el.identityBox.hidden) hideIdentityBox();
  restartInactivity();
  const first = state.batch * WORDS_PER_BATCH;
  const words = state.words.slice(first, first + WORDS_PER_BATCH);
  const length = parseInt(el.pwLength.value, 10);
  state.password = batchPassword(words, el.passphrase.value, length, allowedChars);
  setRevealed(false);
  const strength = strengthOf(length, allowedChars.length);
  el.pwStrength.dataset.bars = String(strength.bars);
  el.pwStrength.dataset.tone = strength.tone;
  el.pwStrengthLabel.textContent = strength.label;
  el.pwBits.textContent = strength.bits.toFixed(1) + ' bits';
  el.pwDisplay.hidden = false;
}

function maskedText(length) {
  return '•'.repeat(Math.min(length, MASK_DOTS)) + (length > MASK_DOTS ? '…' : '');
}

function setRevealed(revealed) {
  stopTimer('remask');
  state.revealed = revealed && state.password !== '';
  el.pwValue.textContent = state.revealed ? state.password : maskedText(state.password.length);
  el.pwValue.classList.toggle('masked', !state.revealed);
  el.pwEye.setAttribute('aria-pressed', String(state.revealed));
  if (state.revealed) timers.remask = setTimeout(() => setRevealed(false), REMASK_MS);
}

function toggleReveal() {
  if (!el.identityBox.hidden || state.password === '') return;
  restartInactivity();
  setRevealed(!state.revealed);
}

export function clearPasswordOutput() {
  stopTimer('remask');
  state.password = '';
  state.revealed = false;
  el.pwValue.textContent = '';
  el.pwStrengthLabel.textContent = '';
  el.pwBits.textContent = '';
  delete el.pwStrength.dataset.bars;
  el.pwDisplay.hidden = true;
}

async function copyPassword() {
  if (state.password === '') return;
  restartInactivity();
  await copyText(state.password);
  flashText(el.pwCopy, 'Copied!', 'Copy');
}

function pressHide() {
  restartInactivity();
  if (!el.identityBox.hidden) {
    hideIdentityBox();
  } else if (state.identity) {
    showIdentityBox();
  } else if (state.revealed) {
    setRevealed(false);
  } else {
    clearPasswordOutput();
  }
}

// ---- Identity index -----------------------------------------------------------------
async function changeIndex() {
  let index = parseInt(el.idIndex.value, 10);
  if (!Number.isFinite(index)) index = 1;
  index = Math.min(MAX_INDEX, Math.max(1, index));
  el.idIndex.value = String(index);
  restartInactivity();
  try {
    const identity = await identities.identity(index);
    if (el.mnemonic.hidden) return;  // cleared while the request ran
    state.identity = identity;
    state.identityIndex = index;
    console.info('identity loaded:', identity.user_identity);
    drawIdentity();
    if (state.identityMode) {
      if (!el.identityBox.hidden) showIdentityBox();
      noteTitle();
    }
  } catch (e) {
    console.warn('identity unavailable:', e.message);
  }
}

// ---- QR side ------------------------------------------------------------------------
function openQrSide() {
  restartInactivity();
  showSide('qr');
  drawQr();
  el.qrCode.classList.add('blurred');
  showQrWarning(QR_WARNING_MS);
}

async function copyWords() {
  restartInactivity();
  await copyWordsText(state.words.join(' '));
  flashText(el.qrCopy, 'COPIED!', 'COPY');
}

// ---- Wiring -------------------------------------------------------------------------
// Connects the panel's controls, taking identities from `source` (see
// startConsole), and shows its title.
export function startTools(source) {
  identities = source;
  el.toolToggle.addEventListener('click', () => {
    if (el.toolBody.hidden) openTools('pw'); else closeTools();
    restartInactivity();
  });
  el.sidePwBtn.addEventListener('click', () => {
    restartInactivity();
    showSide('pw');
  });
  el.sideQrBtn.addEventListener('click', openQrSide);
  el.pwGenerate.addEventListener('click', generateBatchPassword);
  el.pwValue.addEventListener('click', toggleReveal);
  el.pwValue.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      toggleReveal();
    }
  });
  el.pwEye.addEventListener('click', toggleReveal);
  el.pwCopy.addEventListener('click', copyPassword);
  el.pwHide.addEventListener('click', pressHide);
  el.idIndex.addEventListener('change', changeIndex);
  el.qrWarning.addEventListener('click', (e) => {
    if (e.target !== el.qrUnderstand) hideQrWarning();
  });
  el.qrUnderstand.addEventListener('click', () => {
    hideQrWarning();
    el.qrCode.classList.remove('blurred');
    restartInactivity();
  });
  const toggleBlur = () => {
    el.qrCode.classList.toggle('blurred');
    restartInactivity();
  };
  el.qrCode.addEventListener('click', toggleBlur);
  el.qrCode.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      toggleBlur();
    }
  });
  el.qrCanvas.addEventListener('dragstart', (e) => e.preventDefault());
  el.qrCanvas.addEventListener('contextmenu', (e) => e.preventDefault());
  el.qrShowWarning.addEventListener('click', () => {
    restartInactivity();
    showQrWarning(QR_WARNING_MS);
  });
  el.qrHide.addEventListener('click', () => {
    restartInactivity();
    showQrWarning(0);
  });
  el.qrCopy.addEventListener('click', copyWords);

  // Leaving the page takes the copied words off the clipboard; a clearing the
  // browser refused is tried again once the page has the focus.
  window.addEventListener('pagehide', clearCopiedWords);
  window.addEventListener('focus', () => {
    if (el.mnemonic.hidden) clearCopiedWords();
  });
  el.toolTitle.textContent = PANEL_TITLE;
}
