// What every part of the console shares: the configuration the server writes
// into the page, the page's elements, its state (all lost on reload), its
// timers and the status line.

const DEFAULT_ALLOWED_CHARS =
    'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?';
const STATUS_MS = 5000;

// ---- Configuration written into the page by the server ----------------------
function readConfig() {
  const block = document.getElementById('app-config');
  if (!block) return {};
  try {
    const parsed = JSON.parse(block.textContent);
    return parsed && typeof parsed === 'object' ? parsed : {};
  } catch (e) {
    return {};
  }
}
export const config = readConfig();
export const token = typeof config.token === 'string' ? config.token : '';
export const allowedChars = Array.from(
    typeof config.allowedChars === 'string' && config.allowedChars !== '' ?
        config.allowedChars : DEFAULT_ALLOWED_CHARS);

// ---- Page state ---------------------------------------------------------------
export const state = {
  mode: 0,
  words: [],
  receivedWords: [],
  batch: 0,
  batches: 0,
  identity: null,
  identityIndex: 1,
  identityMode: false,
  password: '',
  revealed: false,
};
export const timers = {inactivity: null, bar: null, warning: null, remask: null, title: null};

export function stopTimer(name) {
  if (timers[name] !== null) {
    clearTimeout(timers[name]);
    clearInterval(timers[name]);
    timers[name] = null;
  }
}

// ---- Elements -------------------------------------------------------------------
export const $ = (id) => document.getElementById(id);
export const el = {
  tabs: [$('tabQor'), $('tabBip')],
  wordCount: $('wordCount'),
  secret: $('secret'),
  passphrase: $('passphrase'),
  formsNote: $('formsNote'),
  generateBtn: $('generateBtn'),
  status: $('status'),
  home: $('homeScreen'),
  mnemonic: $('mnemonicScreen'),
  timerBar: $('timerBar'),
  prevBtn: $('prevBtn'),
  nextBtn: $('nextBtn'),
  batchLabel: $('batchLabel'),
  wordCards: $('wordCards'),
  dots: $('dots'),
  rangeLine: $('rangeLine'),
  toolToggle: $('toolToggle'),
  toolBody: $('toolBody'),
  toolTitle: $('toolTitle'),
  toolNote: $('toolNote'),
  sidePwBtn: $('sidePwBtn'),
  sideQrBtn: $('sideQrBtn'),
  sidePw: $('sidePw'),
  sideQr: $('sideQr'),
  pwLength: $('pwLength'),
  pwGenerate: $('pwGenerate'),
  identityBox: $('identityBox'),
  idMode: $('idMode'),
  idIndex: $('idIndex'),
  idType: $('idType'),
  idBody: $('idBody'),
  pwDisplay: $('pwDisplay'),
  pwValue: $('pwValue'),
  pwEye: $('pwEye'),
  pwStrength: $('pwStrength'),
  pwStrengthLabel: $('pwStrengthLabel'),
  pwBits: $('pwBits'),
  pwCopy: $('pwCopy'),
  pwHide: $('pwHide'),
  qrCode: $('qrCode'),
  qrCanvas: $('qrCanvas'),
  qrWarning: $('qrWarning'),
  qrUnderstand: $('qrUnderstand'),
  qrShowWarning: $('qrShowWarning'),
  qrHide: $('qrHide'),
  qrCopy: $('qrCopy'),
  identityBtn: $('identityBtn'),
  backBtn: $('backBtn'),
  exitBtn: $('exitBtn'),
};

// ---- Status line ------------------------------------------------------------------
let statusTimer = null;

// Shows a message of a kind ("error", "success", "info"). All but information
// clear themselves after a few seconds unless replaced meanwhile; `clearAfterMs`
// gives a message its own time instead.
export function showSt(message, kind, clearAfterMs = kind !== 'info' ? STATUS_MS : 0) {
  clearTimeout(statusTimer);
  statusTimer = null;
  el.status.textContent = message;
  el.status.className = message ? 'status ' + kind : 'status';
  if (message && clearAfterMs > 0) {
    statusTimer = setTimeout(() => showSt('', 'info'), clearAfterMs);
  }
}
