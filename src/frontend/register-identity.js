'use strict';
// The registration page: derives a proof from the master secret inside the
// browser and registers a server or user identity with it. Values from the
// URL and from replies are only ever written as text.
(function () {
  // ---- Fixed values shared with the program ---------------------------------
  // The proof: PBKDF2-HMAC-SHA256 of secret + passphrase with the salt
  // prefix + TYPE + separator + identifier + separator + code + separator +
  // formatted ID + suffix, 64 bytes; the first 32 are the proof, SHA-256 of
  // the last 32 picks the local fingerprint words.
  const REGISTER_SALT_PREFIX = 'QORREG/';
  const REGISTER_SALT_SEPARATOR = '|';
  const REGISTER_SALT_SUFFIX = '/v1';
  const REGISTER_BITS = 512;
  const PROOF_ITERATIONS = 600000;
  const MIN_SECRET_CHARS = 8;
  const USER_MIN = 1;
  const USER_MAX = 999;
  const DEVICE_MIN = 1000;
  const DEVICE_MAX = 9999999;
  const FINGERPRINT_WORDS = [
    'allow', 'arrive', 'air', 'budget', 'bonus', 'bleak', 'crystal', 'dragon', 'eagle', 'forest',
    'golden', 'hidden', 'iron', 'jade', 'keeper', 'light', 'magic', 'night', 'ocean', 'phoenix',
    'quantum', 'river', 'stone', 'thunder', 'united', 'valor', 'water', 'xenon', 'yellow', 'zenith',
  ];

  const query = new URLSearchParams(window.location.search);
  // /register-server names the server in "server" and has no type.
  const serverRoute = window.location.pathname === '/register-server';
  const code = query.get('code');
  const type = serverRoute ? 'server' : query.get('type');
  const id = serverRoute ? query.get('server') : query.get('id');
  const token = query.get('token');

  function replaceBody(message) {
    const line = document.createElement('p');
    line.style.color = '#f87171';
    line.style.padding = '40px';
    line.style.fontFamily = 'monospace';
    line.textContent = message;
    document.body.replaceChildren(line);
    console.error(message);
  }
  if (!code || !type || !id) {
    replaceBody('Missing required parameters');
    return;
  }
  if (!token) {
    replaceBody('Missing access token - please restart setup');
    return;
  }
  console.info('Registration page loaded; access token present');

  const el = {
    info: document.getElementById('info'),
    warning: document.getElementById('warning-message'),
    type: document.getElementById('identityType'),
    timer: document.getElementById('timer'),
    form: document.getElementById('registerForm'),
    secret: document.getElementById('secret'),
    passphrase: document.getElementById('passphrase'),
    formsNote: document.getElementById('formsNote'),
    index: document.getElementById('identityIndex'),
    indexLabel: document.getElementById('identityIndexLabel'),
    indexHint: document.getElementById('identityIndexHint'),
    button: document.getElementById('submitBtn'),
    status: document.getElementById('status'),
  };
  // The device variant of the number field when the page registers a server.
  const isServer = el.type.textContent === 'server';
  if (isServer) {
    el.indexLabel.textContent = 'Device ID (7 digits: 0001000 - 9999999)';
    el.index.min = String(DEVICE_MIN);
    el.index.max = String(DEVICE_MAX);
    el.index.value = String(DEVICE_MIN);
    el.index.title = 'Device ID must be between 1000 and 9999999 (formatted as 0001000-9999999)';
    el.indexHint.textContent = 'Will be formatted as: 0001000, 0001001, etc.';
  }
  const encoder = new TextEncoder();
  let busy = false;
  let expired = false;
  let done = false;

  function showStatus(message, kind) {
    el.status.textContent = message;
    el.status.className = 'status ' + kind;
    el.status.hidden = false;
    (kind === 'error' ? console.error : console.info)(message);
  }

  function toHex(bytes) {
    let hex = '';
    for (const b of bytes) hex += b.toString(16).padStart(2, '0');
    return hex;
  }

  // The one line about secrets that other tools read differently, shown
  // while typing and kept while deriving.
  function noteForms() {
    const warning = window.QorSecretForms.warningFor(el.secret.value, el.passphrase.value);
    el.formsNote.textContent = warning ? '⚠️ ' + warning : '';
    el.formsNote.hidden = !warning;
  }

  function formatID(number) {
    return String(number).padStart(isServer ? 7 : 3, '0');
  }

  async function pbkdf2(password, salt, bits) {
    if (window.crypto && window.crypto.subtle) {
      const key = await crypto.subtle.importKey('raw', password, 'PBKDF2', false, ['deriveBits']);
      return new Uint8Array(await crypto.subtle.deriveBits(
          {name: 'PBKDF2', hash: 'SHA-256', salt: salt, iterations: PROOF_ITERATIONS}, key, bits));
    }
    // Plain HTTP from another machine: no built-in cryptography there, the
    // program's own PBKDF2 gives the same value.
    return window.QorPbkdf2.pbkdf2Sha256(password, salt, PROOF_ITERATIONS, bits / 8);
  }

  async function sha256(bytes) {
    if (window.crypto && window.crypto.subtle) {
      return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    }
    return window.QorPbkdf2.sha256(bytes);
  }

  // {proof, fingerprint} for the typed secret, passphrase and formatted ID.
  async function derive(secret, passphrase, formatted) {
    const password = encoder.encode(secret + passphrase);
    const salt = encoder.encode(
        REGISTER_SALT_PREFIX + type.toUpperCase() + REGISTER_SALT_SEPARATOR + id +
        REGISTER_SALT_SEPARATOR + code + REGISTER_SALT_SEPARATOR + formatted +
        REGISTER_SALT_SUFFIX);
    let bits = null;
    let digest = null;
    try {
      bits = await pbkdf2(password, salt, REGISTER_BITS);
      digest = await sha256(bits.slice(32));
      const words = [0, 1, 2].map((i) => FINGERPRINT_WORDS[digest[i] % FINGERPRINT_WORDS.length]);
      return {proof: toHex(bits.slice(0, 32)), fingerprint: words.join('-')};
    } finally {
      password.fill(0);
      for (const b of [bits, digest]) if (b) b.fill(0);
    }
  }

  function addRow(box, label, value) {
    const row = document.createElement('div');
    row.className = 'row';
    const name = document.createElement('span');
    name.className = 'label';
    name.textContent = label;
    const text = document.createElement('span');
    text.className = 'value accent';
    text.textContent = value;
    row.append(name, text);
    box.append(row);
  }

  function successMessage(reply, number, fingerprint) {
    const identity = reply.identity;
    if (!identity) return '✅ ' + (isServer ? 'server' : 'user') + ' registered successfully!';
    if (isServer) {
      const device = identity.device_id ? identity.device_id : number;
      return '✅ Server registered! Fingerprint: ' + (identity.fingerprint || fingerprint) +
          ' (Device ID: ' + String(device).padStart(7, '0') + ')';
    }
    const index = identity.index ? identity.index : number;
    return '✅ User ' + identity.first_name + '.' + identity.last_name + ' registered! (Index: ' +
        String(index).padStart(3, '0') + ')';
  }

  async function register() {
    if (busy || expired || done) return;
    const secret = el.secret.value;
    const passphrase = el.passphrase.value;
    if (!secret || secret.length < MIN_SECRET_CHARS) {
      showStatus('Master secret must be at least 8 characters', 'error');
      return;
    }
    const number = Number(el.index.value);
    if (isServer && !(Number.isInteger(number) && number >= DEVICE_MIN && number <= DEVICE_MAX)) {
      showStatus('Device ID must be between 1000 and 9999999 (7 digits: 0001000-9999999)', 'error');
      return;
    }
    if (!isServer && !(Number.isInteger(number) && number >= USER_MIN && number <= USER_MAX)) {
      showStatus('User identity index must be between 1 and 999 (3 digits: 001-999)', 'error');
      return;
    }
    noteForms();
    busy = true;
    showStatus('🔐 Deriving proof locally...', 'info');
    el.button.disabled = true;
    el.secret.value = '';
    el.passphrase.value = '';
    const formatted = formatID(number);
    let derived = null;
    try {
      derived = await derive(secret, passphrase, formatted);
      const body = {code: code, proof: derived.proof, fingerprint: derived.fingerprint};
      if (isServer) {
        body.server_id = id;
        body.type = 'server';
        body.device_id = number;
      } else {
        body.username = id;
        body.type = 'user';
        body.identity_index = number;
      }
      const response = await fetch(
          '/api/identity/register?token=' + encodeURIComponent(token), {
            method: 'POST',
            headers: {'Content-Type': 'application/json'},
            body: JSON.stringify(body),
          });
      body.proof = '';
      derived.proof = '';
      let reply = {};
      try {
        reply = await response.json();
      } catch (e) {
        reply = {};
      }
      if (response.ok && reply && reply.success === true) {
        done = true;
        showStatus(successMessage(reply, number, derived.fingerprint), 'success');
        el.form.hidden = true;
        // The countdown has stopped and the warning spoke of what has now
        // happened: neither is true any more.
        el.timer.closest('.row').hidden = true;
        el.warning.hidden = true;
        const box = document.createElement('div');
        box.className = 'info result';
        box.id = 'result';
        addRow(box, 'Identity Fingerprint:', derived.fingerprint);
        addRow(box, 'Formatted ID:', formatted);
        el.status.after(box);
        return;
      }
      showStatus('❌ ' + ((reply && reply.error) || 'Registration failed'), 'error');
    } catch (e) {
      showStatus('❌ Network error: ' + (e && e.message ? e.message : String(e)), 'error');
    } finally {
      if (derived) derived.proof = '';
      busy = false;
    }
    if (!expired) el.button.disabled = false;
  }

  el.form.addEventListener('submit', (event) => {
    event.preventDefault();
    register();
  });
  el.secret.addEventListener('input', noteForms);
  el.passphrase.addEventListener('input', noteForms);

  // ---- Countdown from the code's remaining life, as the server wrote it --------
  function expire() {
    expired = true;
    el.timer.textContent = 'Expired';
    el.button.disabled = true;
    showStatus('Registration code expired. Please restart the process.', 'error');
  }
  function showLeft(seconds) {
    const hours = Math.floor(seconds / 3600);
    const minutes = Math.floor((seconds % 3600) / 60);
    el.timer.textContent = hours > 0 ? hours + 'h ' + String(minutes).padStart(2, '0') + 'm' :
                                       seconds + 's';
  }
  let left = parseInt(el.timer.textContent, 10);
  if (!Number.isFinite(left)) left = 0;
  if (left <= 0) {
    expire();
  } else {
    showLeft(left);
    const countdown = setInterval(() => {
      if (done) {
        clearInterval(countdown);
        return;
      }
      left -= 1;
      if (left <= 0) {
        clearInterval(countdown);
        expire();
        return;
      }
      showLeft(left);
    }, 1000);
  }

  window.addEventListener('load', () => {
    const notice = document.createElement('div');
    notice.className = 'notice';
    notice.id = 'tokenNotice';
    notice.textContent = '🔐 Secure token loaded';
    el.info.after(notice);
  });
  el.secret.focus();
})();
