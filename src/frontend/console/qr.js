// The mnemonic as a QR code on a canvas, drawn with the published encoder
// (vendor/qrcode.js, loaded before the modules as the global `qrcode`), and
// the warning that covers it.
import {el, state, stopTimer, timers} from './page.js';

const QR_CSS_PX = 144;

export function drawQr() {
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

export function eraseQr() {
  const ctx = el.qrCanvas.getContext('2d');
  ctx.clearRect(0, 0, el.qrCanvas.width, el.qrCanvas.height);
  el.qrCanvas.width = QR_CSS_PX;
  el.qrCanvas.height = QR_CSS_PX;
  delete el.qrCode.dataset.modules;
  el.qrCode.classList.add('blurred');
  hideQrWarning();
}

// Shows the warning; it hides itself after `ms` milliseconds, or stays until
// dismissed when `ms` is 0.
export function showQrWarning(ms) {
  stopTimer('warning');
  el.qrWarning.hidden = false;
  if (ms) timers.warning = setTimeout(hideQrWarning, ms);
}

export function hideQrWarning() {
  stopTimer('warning');
  el.qrWarning.hidden = true;
}
