// The console: turns a master secret and passphrase into proofs in the browser,
// asks the server for the words, and shows them three at a time under an
// inactivity timer. The secret, the passphrase, the proofs and the words are
// never written to the console and never leave for another origin.
'use strict';

(function () {
  // ---- Fixed values shared with the program ---------------------------------
  // The proof salt is prefix + purpose + suffix. These must equal the program's
  // own values byte for byte, or the browser and the terminal give different
  // words; a test compares them with the program's source.
  const PROOF_SALT_PREFIX = 'QOR99/';
  const PROOF_SALT_SUFFIX = '/v1';
  const PROOF_PURPOSE_BASE = 'base';
  const PROOF_PURPOSE_WALLET = 'wallet';
  const PROOF_ITERATIONS = 600000;
  const PROOF_BITS = 256;

  // The master-secret rules and messages of the program (its ValidateSecret):
  // at least 8 bytes of UTF-8, not made of the digits 0-9 only.
  const MIN_SECRET_BYTES = 8;
  const SECRET_TOO_SHORT = 'secret must be at least 8 characters';
  const SECRET_DIGITS_ONLY = 'secret cannot be numbers only - please include letters or symbols';

  const DEFAULT_ALLOWED_CHARS =
    'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?';
  const WORD_COUNTS = [
    [9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99],  // QOR-99
    [12, 24],                                      // BIP-39
  ];
  const DEFAULT_WORD_COUNT = [27, 24];
  const WORDS_PER_BATCH = 3;
  const INACTIVITY_SECONDS = 27;
  const AUTO_CLEAR_NOTICE_MS = 10000;
  const STATUS_MS = 5000;
  const QR_WARNING_MS = 5000;
  const REMASK_MS = 9000;
  const TITLE_NOTE_MS = 5000;
  const COPIED_MS = 2000;
  const MAX_INDEX = 9999999;
  const FIRST_DEVICE_ID = 1000;
  const MASK_DOTS = 20;
  const QR_CSS_PX = 144;
  const NARROW_PX = 520;
  const PANEL_TITLE = 'GENERATE: IDENTITY | PASSWORD | QR CODE';

  // ---- Configuration written into the page by the server --------------------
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
  const config = readConfig();
  const token = typeof config.token === 'string' ? config.token : '';
  const allowedChars = Array.from(
      typeof config.allowedChars === 'string' && config.allowedChars !== '' ?
          config.allowedChars : DEFAULT_ALLOWED_CHARS);

  // ---- Page state (lost on reload) -------------------------------------------
  const state = {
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
  const timers = {inactivity: null, bar: null, warning: null, remask: null, title: null};
  let barSeconds = 0;

  const $ = (id) => document.getElementById(id);
  const el = {
    tabs: [$('tabQor'), $('tabBip')],
    wordCount: $('wordCount'),
    secret: $('secret'),
    passphrase: $('passphrase'),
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

  function stopTimer(name) {
    if (timers[name] !== null) {
      clearTimeout(timers[name]);
      clearInterval(timers[name]);
      timers[name] = null;
    }
  }

  // ---- Status line ------------------------------------------------------------
  let statusTimer = null;
  // Shows a message of a kind ("error", "success", "info"); all but information
  // clear themselves unless replaced meanwhile.
  function showSt(message, kind) {
    clearTimeout(statusTimer);
    statusTimer = null;
    el.status.textContent = message;
    el.status.className = message ? 'status ' + kind : 'status';
    if (message && kind !== 'info') {
      statusTimer = setTimeout(() => showSt('', 'info'), STATUS_MS);
    }
  }

  // ---- Proofs -------------------------------------------------------------------
  const encoder = new TextEncoder();

  // PBKDF2-HMAC-SHA256 of secret followed by passphrase with the purpose salt,
  // as 64 lower-case hex characters.
  async function deriveProof(secret, passphrase, purpose) {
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
        // (localhost or HTTPS); elsewhere the page's own PBKDF2 gives the
        // same value.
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

  // ---- API ------------------------------------------------------------------------
  function withToken(path) {
    return path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
  }

  // POSTs a JSON body; resolves with the reply's JSON, or rejects with the
  // reply's "error" text (or "HTTP error <status>") when the status is not 2xx.
  async function api(path, body) {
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

  async function fetchIdentity(index) {
    const reply = await api('/api/identity/from-mnemonic', {index: index});
    if (!reply.success || !reply.identity) throw new Error('no identity in reply');
    return reply.identity;
  }

  // ---- Mode tabs and word counts --------------------------------------------------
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

  // ---- Generate -------------------------------------------------------------------
  let generating = false;

  function setGenerateBusy(busy) {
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
      el.generateBtn.append(spinner, 'Deriving proof...');
    } else {
      el.generateBtn.textContent = 'Generate Mnemonic';
    }
  }

  // Why the program would refuse the secret, or '' when it takes it.
  function secretRefusal(secret) {
    if (encoder.encode(secret).length < MIN_SECRET_BYTES) return SECRET_TOO_SHORT;
    if (/^[0-9]+$/.test(secret)) return SECRET_DIGITS_ONLY;
    return '';
  }

  async function doGenerate() {
    if (generating) return;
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
      const walletProof = await deriveProof(secret, passphrase, PROOF_PURPOSE_WALLET);
      const reply = await api('/api/generate-with-proof',
                              {proof: walletProof, mode: mode, wordCount: wordCount});
      if (!reply.success || typeof reply.result !== 'string') {
        throw new Error(reply.error || 'Failed to generate wallet');
      }
      state.receivedWords = reply.result.split(' ');
      state.words = state.receivedWords.slice();

      // The identity is a convenience: without it the wallet is still shown.
      state.identity = null;
      state.identityIndex = 1;
      try {
        const baseProof = await deriveProof(secret, passphrase, PROOF_PURPOSE_BASE);
        await api('/api/get-base-mnemonic-with-proof', {proof: baseProof});
        state.identity = await fetchIdentity(1);
        state.identityIndex = 1;
        console.info('identity loaded:', state.identity.user_identity);
      } catch (e) {
        console.warn('identity unavailable:', e.message);
      }

      el.secret.value = '';
      state.batches = Math.ceil(state.words.length / WORDS_PER_BATCH);
      state.batch = 0;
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

  // ---- Batch view -------------------------------------------------------------------
  const two = (n) => String(n).padStart(2, '0');

  function render() {
    const total = state.words.length;
    const first = state.batch * WORDS_PER_BATCH;
    const last = Math.min(first + WORDS_PER_BATCH, total);

    el.wordCards.textContent = '';
    for (let i = first; i < last; i++) {
      const card = document.createElement('li');
      card.className = 'word';
      const num = document.createElement('span');
      num.className = 'word-num';
      num.textContent = two(i + 1);
      const text = document.createElement('span');
      text.className = 'word-text';
      text.textContent = state.words[i];
      card.append(num, text);
      el.wordCards.appendChild(card);
    }
    el.batchLabel.textContent = 'Batch ' + (state.batch + 1) + ' / ' + state.batches;
    el.prevBtn.disabled = state.batch <= 0;
    el.nextBtn.disabled = state.batch >= state.batches - 1;

    renderDots();

    const isLast = state.batch === state.batches - 1;
    el.rangeLine.textContent = isLast ? '✅ ALL ' + total + ' WORDS SHOWN' :
                                        'WORDS ' + (first + 1) + '-' + last + ' of ' + total;
    el.rangeLine.classList.toggle('done', isLast);
  }

  function renderDots() {
    const width = window.innerWidth <= NARROW_PX ? 3 : 6;
    let start = state.batch - Math.floor(width / 2);
    start = Math.max(0, Math.min(start, state.batches - width));
    const end = Math.min(state.batches, start + width);

    el.dots.textContent = '';
    let active = null;
    for (let b = start; b < end; b++) {
      const group = document.createElement('span');
      group.className = 'dot-group' + (b === state.batch ? ' active' : '');
      const kind = b < state.batch ? 'done' : b === state.batch ? 'active' : '';
      for (let i = b * WORDS_PER_BATCH; i < Math.min((b + 1) * WORDS_PER_BATCH, state.words.length); i++) {
        const dot = document.createElement('span');
        dot.className = 'dot' + (kind ? ' ' + kind : '');
        dot.textContent = String(i + 1);
        group.appendChild(dot);
      }
      el.dots.appendChild(group);
      if (b === state.batch) active = group;
    }
    if (active) {
      const left = active.offsetLeft - (el.dots.clientWidth - active.offsetWidth) / 2;
      el.dots.scrollLeft = Math.max(0, left);
    }
  }

  function go(delta) {
    const next = state.batch + delta;
    if (next < 0 || next >= state.batches) return;
    state.batch = next;
    render();
    restartInactivity();
    if (!state.identityMode) clearPasswordOutput();
    showSide('pw');
  }

  // ---- Inactivity timer -----------------------------------------------------------
  function drawTimerBar() {
    el.timerBar.style.width = (100 * barSeconds / INACTIVITY_SECONDS) + '%';
    el.timerBar.classList.toggle('low', barSeconds <= 5);
  }

  function restartInactivity() {
    stopTimer('inactivity');
    stopTimer('bar');
    barSeconds = INACTIVITY_SECONDS;
    drawTimerBar();
    timers.bar = setInterval(() => {
      barSeconds = Math.max(0, barSeconds - 1);
      drawTimerBar();
    }, 1000);
    timers.inactivity = setTimeout(autoClear, INACTIVITY_SECONDS * 1000);
  }

  function autoClear() {
    state.identity = null;
    state.password = '';
    returnHome();
    showSt('⏱ Auto-cleared for security', 'info');
    statusTimer = setTimeout(() => showSt('', 'info'), AUTO_CLEAR_NOTICE_MS);
  }

  // ---- Return home --------------------------------------------------------------
  function returnHome() {
    const focusWasHere = el.mnemonic.contains(document.activeElement);
    clearCopiedWords();
    for (const name of Object.keys(timers)) stopTimer(name);
    state.words = [];
    state.receivedWords = [];
    state.batch = 0;
    state.batches = 0;
    state.identity = null;
    state.identityIndex = 1;
    el.secret.value = '';
    el.passphrase.value = '';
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

  // ---- Tool panel ------------------------------------------------------------------
  function openTools(side) {
    el.toolBody.hidden = false;
    el.toolToggle.setAttribute('aria-expanded', 'true');
    showSide(side);
  }

  function closeTools() {
    el.toolBody.hidden = true;
    el.toolToggle.setAttribute('aria-expanded', 'false');
    showSide('pw');
  }

  function showSide(side) {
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

  function resetTitle() {
    stopTimer('title');
    el.toolTitle.textContent = PANEL_TITLE;
    el.toolNote.textContent = '';
  }

  // In identity mode the title briefly names the identity on show.
  function noteTitle() {
    resetTitle();
    if (!state.identityMode || !state.identity) return;
    el.toolNote.textContent = ' [' + identityTypeLabel(state.identityIndex) + ' #' +
                              padIndex(state.identityIndex) + ' loaded]';
    timers.title = setTimeout(resetTitle, TITLE_NOTE_MS);
  }

  // ---- Batch password ----------------------------------------------------------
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

  function clearPasswordOutput() {
    stopTimer('remask');
    state.password = '';
    state.revealed = false;
    el.pwValue.textContent = '';
    el.pwStrengthLabel.textContent = '';
    el.pwBits.textContent = '';
    delete el.pwStrength.dataset.bars;
    el.pwDisplay.hidden = true;
  }

  // The clipboard interface exists only in secure contexts; elsewhere the old
  // copy command on a hidden text area does the job.
  async function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      try {
        await navigator.clipboard.writeText(text);
        return;
      } catch (e) {
        // fall through to the copy command
      }
    }
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.className = 'offscreen';
    document.body.appendChild(area);
    area.select();
    try {
      document.execCommand('copy');
    } finally {
      area.value = '';
      area.remove();
    }
  }

  // Whether the words put on the clipboard by "COPY" may still be there.
  let copiedWords = false;

  // Overwrites the clipboard with an empty text after "COPY" put the words
  // there. Best effort: browsers refuse clipboard writes without permission or
  // focus; a refused clearing is tried again when the page gets the focus back,
  // and is never reported on screen.
  function clearCopiedWords() {
    if (!copiedWords) return;
    const done = () => {
      copiedWords = false;
    };
    const withCopyCommand = () => {
      const blank = (e) => {
        e.clipboardData.setData('text/plain', '');
        e.preventDefault();
      };
      document.addEventListener('copy', blank);
      try {
        if (document.execCommand('copy')) done();
      } catch (e) {
        // refused: tried again later
      } finally {
        document.removeEventListener('copy', blank);
      }
    };
    try {
      if (navigator.clipboard && navigator.clipboard.writeText) {
        navigator.clipboard.writeText('').then(done, withCopyCommand);
      } else {
        withCopyCommand();
      }
    } catch (e) {
      // refused: tried again later
    }
  }

  function flashText(button, text, restore) {
    button.textContent = text;
    clearTimeout(button.flashTimer);
    button.flashTimer = setTimeout(() => {
      button.textContent = typeof restore === 'function' ? restore() : restore;
    }, COPIED_MS);
  }

  async function copyPassword() {
    if (state.password === '') return;
    restartInactivity();
    await copyText(state.password);
    flashText(el.pwCopy, 'Copied!', 'Copy');
  }

  function hideButtonText() {
    return state.identityMode && el.identityBox.hidden ? 'Show Identity' : 'Hide';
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

  // ---- Identity view -------------------------------------------------------------
  const padIndex = (index) => String(index).padStart(index < FIRST_DEVICE_ID ? 3 : 7, '0');
  const identityTypeLabel = (index) => (index < FIRST_DEVICE_ID ? 'USERID' : 'DEVICEID');

  function hideIdentityBox() {
    el.identityBox.hidden = true;
    el.pwDisplay.hidden = state.password === '';
    el.pwHide.textContent = hideButtonText();
  }

  function showIdentityBox() {
    if (!state.identity) return;
    drawIdentity();
    el.identityBox.hidden = false;
    el.pwDisplay.hidden = true;
    el.pwHide.textContent = hideButtonText();
  }

  function drawIdentity() {
    const id = state.identity;
    if (!id) return;
    if (typeof id.identity_index === 'number' && id.identity_index !== state.identityIndex) {
      state.identityIndex = id.identity_index;
    }
    const index = state.identityIndex;
    el.idMode.textContent = '[' + String(id.mode || '').toUpperCase() + ']';
    el.idIndex.value = String(index);
    el.idType.textContent = identityTypeLabel(index) + ': ' + padIndex(index);

    const rows = index < FIRST_DEVICE_ID ?
        [['📛 Full Name:', id.full_name], ['🆔 User Identity:', id.user_identity],
         ['🔍 Fingerprint:', id.fingerprint], ['🔐 Full Fingerprint:', id.full_fp],
         ['👤 First Name:', id.first_name], ['👥 Last Name:', id.last_name]] :
        [['📟 Device Name:', id.full_name], ['🌐 Device FQDN:', id.user_identity],
         ['🔍 Fingerprint:', id.fingerprint], ['🔐 Full Fingerprint:', id.full_fp]];
    const width = Math.max(...rows.map(([label]) => Array.from(label).length));
    el.idBody.textContent = '';
    for (const [label, value] of rows) {
      const row = document.createElement('div');
      row.className = 'id-row';
      const dt = document.createElement('dt');
      dt.textContent = label + ' '.repeat(width - Array.from(label).length);
      const dd = document.createElement('dd');
      dd.textContent = value == null ? '' : String(value);
      row.append(dt, dd);
      el.idBody.appendChild(row);
    }
  }

  function setIdentityMode(on) {
    state.identityMode = on;
    el.identityBtn.textContent =
        on ? 'SWITCH TO ' + (state.mode === 0 ? 'QOR' : 'BIP') + ' MAIN' : 'SWITCH TO IDENTITY';
    el.identityBtn.setAttribute('aria-pressed', String(on));
    el.pwHide.textContent = hideButtonText();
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
    state.batches = Math.ceil(state.words.length / WORDS_PER_BATCH);
    state.batch = 0;
    clearPasswordOutput();
    resetTitle();
    render();
    restartInactivity();
  }

  async function changeIndex() {
    let index = parseInt(el.idIndex.value, 10);
    if (!Number.isFinite(index)) index = 1;
    index = Math.min(MAX_INDEX, Math.max(1, index));
    el.idIndex.value = String(index);
    restartInactivity();
    try {
      const identity = await fetchIdentity(index);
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

  // ---- QR code ------------------------------------------------------------------
  function drawQr() {
    const ctx = el.qrCanvas.getContext('2d');
    const text = state.words.join(' ');
    // The library picks the smallest version that holds the words.
    const code = qrcode(0, 'M');
    code.addData(text);
    code.make();
    const quiet = 4;
    const modules = code.getModuleCount();
    const side = modules + 2 * quiet;
    // Whole device pixels per module: scaled modules of uneven widths are
    // harder for cameras to read than a slightly smaller code.
    const pixels = Math.round(QR_CSS_PX * (window.devicePixelRatio || 1));
    const cell = Math.max(1, Math.floor(pixels / side));
    const offset = Math.floor((pixels - cell * side) / 2) + quiet * cell;
    el.qrCanvas.width = pixels;
    el.qrCanvas.height = pixels;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, pixels, pixels);
    ctx.fillStyle = '#000000';
    for (let r = 0; r < modules; r++) {
      for (let c = 0; c < modules; c++) {
        if (code.isDark(r, c)) ctx.fillRect(offset + c * cell, offset + r * cell, cell, cell);
      }
    }
    el.qrCode.dataset.modules = String(modules);
  }

  function eraseQr() {
    const ctx = el.qrCanvas.getContext('2d');
    ctx.clearRect(0, 0, el.qrCanvas.width, el.qrCanvas.height);
    el.qrCanvas.width = QR_CSS_PX;
    el.qrCanvas.height = QR_CSS_PX;
    delete el.qrCode.dataset.modules;
    el.qrCode.classList.add('blurred');
    hideQrWarning();
  }

  function showQrWarning(ms) {
    stopTimer('warning');
    el.qrWarning.hidden = false;
    if (ms) timers.warning = setTimeout(hideQrWarning, ms);
  }

  function hideQrWarning() {
    stopTimer('warning');
    el.qrWarning.hidden = true;
  }

  function openQrSide() {
    restartInactivity();
    showSide('qr');
    drawQr();
    el.qrCode.classList.add('blurred');
    showQrWarning(QR_WARNING_MS);
  }

  async function copyWords() {
    restartInactivity();
    copiedWords = true;
    await copyText(state.words.join(' '));
    flashText(el.qrCopy, 'COPIED!', 'COPY');
  }

  // ---- Wiring ---------------------------------------------------------------------
  el.tabs.forEach((tab, i) => tab.addEventListener('click', () => selectMode(i)));
  el.generateBtn.addEventListener('click', doGenerate);
  for (const field of [el.secret, el.passphrase]) {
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
  el.identityBtn.addEventListener('click', toggleIdentityMode);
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
  el.toolTitle.textContent = PANEL_TITLE;

  // ---- World clocks ---------------------------------------------------------------
  const CITY_ZONES = {
    'Phnom Penh': 'Asia/Phnom_Penh',
    'Ho Chi Minh': 'Asia/Ho_Chi_Minh',
    'Kuala Lumpur': 'Asia/Kuala_Lumpur',
    'Singapore': 'Asia/Singapore',
    'Jakarta': 'Asia/Jakarta',
    'Hong Kong': 'Asia/Hong_Kong',
    'Taipei': 'Asia/Taipei',
    'Manila': 'Asia/Manila',
    'Shanghai': 'Asia/Shanghai',
    'Seoul': 'Asia/Seoul',
    'Tokyo': 'Asia/Tokyo',
    'Perth': 'Australia/Perth',
    'Sydney': 'Australia/Sydney',
    'Kolkata': 'Asia/Kolkata',
    'Dhaka': 'Asia/Dhaka',
    'Karachi': 'Asia/Karachi',
    'Dubai': 'Asia/Dubai',
    'Riyadh': 'Asia/Riyadh',
    'Nairobi': 'Africa/Nairobi',
    'Istanbul': 'Europe/Istanbul',
    'Moscow': 'Europe/Moscow',
    'Helsinki': 'Europe/Helsinki',
    'Athens': 'Europe/Athens',
    'Berlin': 'Europe/Berlin',
    'Paris': 'Europe/Paris',
    'London': 'Europe/London',
    'Reykjavik': 'Atlantic/Reykjavik',
    'Accra': 'Africa/Accra',
    'Sao Paulo': 'America/Sao_Paulo',
    'Buenos Aires': 'America/Argentina/Buenos_Aires',
    'New York': 'America/New_York',
    'Toronto': 'America/Toronto',
    'Chicago': 'America/Chicago',
    'Denver': 'America/Denver',
    'Los Angeles': 'America/Los_Angeles',
    'Honolulu': 'Pacific/Honolulu',
  };
  const CLOCK_COPIES = 7;
  const CLOCKS_PER_PAGE = 6;
  const CLOCK_PAUSE_MS = 3000;

  function clockCities() {
    const text = typeof config.timezones === 'string' ? config.timezones : '';
    if (text === '' || text === '{{TIMEZONES}}') return Object.keys(CITY_ZONES);
    return text.split(',').map((s) => s.trim()).filter((s) => s !== '');
  }

  const clock = {
    cities: clockCities(),
    formats: [],
    cards: [],  // per city: its cards in every copy
    pausedUntil: 0,
    advanceTimer: null,
    programmatic: false,
  };

  function makeFormat(zone) {
    try {
      return new Intl.DateTimeFormat('en-GB', {
        timeZone: zone, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
      });
    } catch (e) {
      return null;
    }
  }

  function buildClocks() {
    const track = $('clockTrack');
    const utc = makeFormat('UTC');
    clock.formats = clock.cities.map((city) => (CITY_ZONES[city] && makeFormat(CITY_ZONES[city])) || utc);
    clock.cards = clock.cities.map(() => []);
    const fragment = document.createDocumentFragment();
    for (let copy = 0; copy < CLOCK_COPIES; copy++) {
      clock.cities.forEach((city, i) => {
        const card = document.createElement('div');
        card.className = 'clock';
        if (copy !== Math.floor(CLOCK_COPIES / 2)) card.setAttribute('aria-hidden', 'true');
        const face = document.createElement('div');
        face.className = 'face';
        const hands = ['h', 'm', 's'].map((kind) => {
          const hand = document.createElement('i');
          hand.className = 'hand ' + kind;
          face.appendChild(hand);
          return hand;
        });
        const name = document.createElement('div');
        name.className = 'city';
        name.textContent = city;
        const digital = document.createElement('div');
        digital.className = 'digital';
        card.append(face, name, digital);
        fragment.appendChild(card);
        clock.cards[i].push({hands, digital});
      });
    }
    track.appendChild(fragment);

    const dots = $('clockDots');
    const pages = Math.ceil(clock.cities.length / CLOCKS_PER_PAGE);
    for (let p = 0; p < pages; p++) dots.appendChild(document.createElement('i'));
  }

  function tickClocks() {
    const now = new Date();
    clock.formats.forEach((format, i) => {
      const parts = {};
      for (const part of format.formatToParts(now)) parts[part.type] = part.value;
      const h = parseInt(parts.hour, 10) % 24;
      const m = parseInt(parts.minute, 10);
      const s = parseInt(parts.second, 10);
      const text = String(h).padStart(2, '0') + ':' + parts.minute + ':' + parts.second;
      const angles = [(h % 12) * 30 + m * 0.5, m * 6 + s * 0.1, s * 6];
      for (const card of clock.cards[i]) {
        card.digital.textContent = text;
        card.hands.forEach((hand, k) => {
          hand.style.transform = 'rotate(' + angles[k] + 'deg)';
        });
      }
    });
  }

  function clockMetrics() {
    const track = $('clockTrack');
    const first = track.firstElementChild;
    const cardWidth = first ? first.getBoundingClientRect().width : 0;
    return {track, cardWidth, copyWidth: cardWidth * clock.cities.length};
  }

  function setClockScroll(left) {
    const {track} = clockMetrics();
    clock.programmatic = true;
    track.scrollLeft = left;
    requestAnimationFrame(() => {
      clock.programmatic = false;
    });
  }

  // Keeps the view inside the middle copies by jumping whole copies, so the
  // strip seems endless in both directions.
  function recentreClocks() {
    const {track, copyWidth} = clockMetrics();
    if (copyWidth <= 0) return;
    const left = track.scrollLeft;
    if (left < copyWidth) setClockScroll(left + 3 * copyWidth);
    else if (left > (CLOCK_COPIES - 2) * copyWidth) setClockScroll(left - 3 * copyWidth);
  }

  function markClockPage() {
    const {track, cardWidth} = clockMetrics();
    if (cardWidth <= 0) return;
    const n = clock.cities.length;
    const cardIndex = ((Math.round(track.scrollLeft / cardWidth) % n) + n) % n;
    const page = Math.floor(cardIndex / CLOCKS_PER_PAGE);
    Array.from($('clockDots').children).forEach((dot, i) => dot.classList.toggle('on', i === page));
  }

  function advanceClocks() {
    if (Date.now() < clock.pausedUntil) return;
    const {track, cardWidth} = clockMetrics();
    if (cardWidth <= 0) return;
    recentreClocks();
    const current = Math.round(track.scrollLeft / cardWidth);
    const target = (Math.floor(current / CLOCKS_PER_PAGE) + 1) * CLOCKS_PER_PAGE;
    clock.programmatic = true;
    track.scrollTo({left: target * cardWidth, behavior: 'smooth'});
    setTimeout(() => {
      clock.programmatic = false;
    }, 800);
  }

  function scheduleClockAdvance() {
    clearInterval(clock.advanceTimer);
    clock.advanceTimer = null;
    const seconds = parseInt($('clockInterval').value, 10);
    if (seconds > 0) clock.advanceTimer = setInterval(advanceClocks, seconds * 1000);
  }

  function startClocks() {
    if (clock.cities.length === 0) return;
    buildClocks();
    tickClocks();
    setInterval(tickClocks, 1000);
    const track = $('clockTrack');
    const pause = () => {
      clock.pausedUntil = Date.now() + CLOCK_PAUSE_MS;
    };
    for (const type of ['wheel', 'touchstart', 'pointerdown', 'keydown']) {
      track.addEventListener(type, pause, {passive: true});
    }
    track.addEventListener('scroll', () => {
      if (!clock.programmatic) pause();
      markClockPage();
    }, {passive: true});
    track.addEventListener('scrollend', () => {
      recentreClocks();
      markClockPage();
    });
    const centre = () => {
      const {copyWidth} = clockMetrics();
      setClockScroll(Math.floor(CLOCK_COPIES / 2) * copyWidth);
      markClockPage();
    };
    centre();
    window.addEventListener('resize', centre);
    $('clockInterval').addEventListener('change', scheduleClockAdvance);
    scheduleClockAdvance();
  }

  startClocks();
})();
