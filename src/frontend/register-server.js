'use strict';
// An older registration script, kept for pages that still load it: the proof
// is bound to the type and the formatted ID only (not to the code), 32 bytes,
// and no local fingerprint is sent. Values from the URL and from replies are
// only ever written as text.
(function () {
  // ---- Fixed values shared with the program ---------------------------------
  const LEGACY_SERVER_SALT_PREFIX = 'QOR99-SERVER/';
  const LEGACY_USER_SALT_PREFIX = 'QOR99-USER/';
  const LEGACY_SALT_SUFFIX = '/1';
  const LEGACY_BITS = 256;
  const PROOF_ITERATIONS = 600000;
  const MIN_SECRET_CHARS = 8;
  const USER_MIN = 1;
  const USER_MAX = 999;
  const DEVICE_MIN = 1000;
  const DEVICE_MAX = 9999999;
  const COUNTDOWN_SECONDS = 300;

  const query = new URLSearchParams(window.location.search);
  const code = query.get('code');
  const type = query.get('type');
  const id = query.get('id');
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
    type: document.getElementById('identityType'),
    timer: document.getElementById('timer'),
    form: document.getElementById('registerForm'),
    secret: document.getElementById('secret'),
    passphrase: document.getElementById('passphrase'),
    index: document.getElementById('identityIndex'),
    indexLabel: document.getElementById('identityIndexLabel'),
    indexHint: document.getElementById('identityIndexHint'),
    button: document.getElementById('submitBtn'),
    status: document.getElementById('status'),
  };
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

  async function pbkdf2(password, salt, bits) {
    if (window.crypto && window.crypto.subtle) {
      const key = await crypto.subtle.importKey('raw', password, 'PBKDF2', false, ['deriveBits']);
      return new Uint8Array(await crypto.subtle.deriveBits(
          {name: 'PBKDF2', hash: 'SHA-256', salt: salt, iterations: PROOF_ITERATIONS}, key, bits));
    }
    return window.QorPbkdf2.pbkdf2Sha256(password, salt, PROOF_ITERATIONS, bits / 8);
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
    busy = true;
    showStatus('🔐 Deriving proof locally (600,000 iterations)...', 'info');
    el.button.disabled = true;
    el.secret.value = '';
    el.passphrase.value = '';
    const formatted = String(number).padStart(isServer ? 7 : 3, '0');
    const password = encoder.encode(secret + passphrase);
    let bits = null;
    try {
      const salt = encoder.encode(
          (isServer ? LEGACY_SERVER_SALT_PREFIX : LEGACY_USER_SALT_PREFIX) + formatted +
          LEGACY_SALT_SUFFIX);
      bits = await pbkdf2(password, salt, LEGACY_BITS);
      const body = {code: code, proof: toHex(bits), type: isServer ? 'server' : 'user'};
      if (isServer) {
        body.device_id = number;
      } else {
        body.identity_index = number;
      }
      const response = await fetch(
          '/api/identity/register?token=' + encodeURIComponent(token), {
            method: 'POST',
            headers: {'Content-Type': 'application/json'},
            body: JSON.stringify(body),
          });
      body.proof = '';
      let reply = {};
      try {
        reply = await response.json();
      } catch (e) {
        reply = {};
      }
      if (response.ok && reply && reply.success === true) {
        done = true;
        const identity = reply.identity;
        let message = '✅ ' + (isServer ? 'server' : 'user') + ' registered successfully!';
        if (identity && isServer) {
          message = '✅ Server registered! Auth Fingerprint: ' +
              (identity.fingerprint || 'generated-by-server') + ' (Device ID: ' +
              String(identity.device_id || number).padStart(7, '0') + ')';
        } else if (identity) {
          message = '✅ User ' + identity.first_name + '.' + identity.last_name +
              ' registered! (Index: ' + String(identity.index || number).padStart(3, '0') + ')';
        }
        showStatus(message, 'success');
        el.form.hidden = true;
        if (identity && identity.fingerprint) {
          const box = document.createElement('div');
          box.className = 'info result';
          addRow(box, 'Auth Fingerprint (session):', identity.fingerprint);
          addRow(box, 'Formatted ID:', formatted);
          addRow(box, 'Note:',
                 'This is a session-specific authentication fingerprint, not the permanent device identity.');
          el.status.after(box);
        }
        return;
      }
      showStatus('❌ ' + ((reply && reply.error) || 'Registration failed'), 'error');
    } catch (e) {
      showStatus('❌ Network error: ' + (e && e.message ? e.message : String(e)), 'error');
    } finally {
      password.fill(0);
      if (bits) bits.fill(0);
      busy = false;
    }
    if (!expired) el.button.disabled = false;
  }

  el.form.addEventListener('submit', (event) => {
    event.preventDefault();
    register();
  });

  let left = COUNTDOWN_SECONDS;
  el.timer.textContent = left + 's';
  const countdown = setInterval(() => {
    if (done) {
      clearInterval(countdown);
      return;
    }
    left -= 1;
    if (left <= 0) {
      clearInterval(countdown);
      expired = true;
      el.timer.textContent = 'Expired';
      el.button.disabled = true;
      showStatus('Registration code expired. Please restart the process.', 'error');
      return;
    }
    el.timer.textContent = left + 's';
  }, 1000);

  window.addEventListener('load', () => {
    const notice = document.createElement('div');
    notice.className = 'notice';
    notice.textContent = '🔐 Secure token loaded';
    el.info.after(notice);
  });
  el.secret.focus();
})();
