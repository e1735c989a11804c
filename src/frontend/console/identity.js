// The identity box of the tool panel: the identity the server derived from the
// base mnemonic at the chosen index, and the identity mode of the mnemonic
// screen.
import {el, state} from './page.js';

const FIRST_DEVICE_ID = 1000;

export const padIndex = (index) => String(index).padStart(index < FIRST_DEVICE_ID ? 3 : 7, '0');
export const identityTypeLabel = (index) => (index < FIRST_DEVICE_ID ? 'USERID' : 'DEVICEID');

// The text of the "Hide" button, which shows the identity again in identity
// mode.
function hideButtonText() {
  return state.identityMode && el.identityBox.hidden ? 'Show Identity' : 'Hide';
}

export function hideIdentityBox() {
  el.identityBox.hidden = true;
  el.pwDisplay.hidden = state.password === '';
  el.pwHide.textContent = hideButtonText();
}

export function showIdentityBox() {
  if (!state.identity) return;
  drawIdentity();
  el.identityBox.hidden = false;
  el.pwDisplay.hidden = true;
  el.pwHide.textContent = hideButtonText();
}

export function drawIdentity() {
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

export function setIdentityMode(on) {
  state.identityMode = on;
  el.identityBtn.textContent =
      on ? 'SWITCH TO ' + (state.mode === 0 ? 'QOR' : 'BIP') + ' MAIN' : 'SWITCH TO IDENTITY';
  el.identityBtn.setAttribute('aria-pressed', String(on));
  el.pwHide.textContent = hideButtonText();
}
