// The mnemonic as a QR code on a canvas, drawn with the published encoder
// (vendor/qrcode.js, loaded before the modules as the global `qrcode`), and
// the warning that covers it.
import {el, state, stopTimer, timers} from './page.js';

const QR_CSS_PX = 144;
// A phone camera reads modules of three device pixels or more; a long
// mnemonic's code is drawn on a larger canvas rather than below that.
const MIN_DEVICE_PX_PER_MODULE = 3;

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
  const ratio = window.devicePixelRatio || 1;
  const base = Math.round(QR_CSS_PX * ratio);
  const cell = Math.max(MIN_DEVICE_PX_PER_MODULE, Math.floor(base / side));
  const pixels = Math.max(base, cell * side);
  const offset = Math.floor((pixels - cell * side) / 2) + quiet * cell;
  el.qrCanvas.width = pixels;
  el.qrCanvas.height = pixels;
  // Shown at one canvas pixel per device pixel.
  el.qrCanvas.style.width = pixels / ratio + 'px';
  el.qrCanvas.style.height = pixels / ratio + 'px';
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, pixels, pixels);
  ctx.fillStyle = '#000000';
  for (let r = 0; r < modules; r++) {
    for (let c = 0; c < modules; c++) {
      if (code.isDark(r, c)) ctx.fillRect(offset + c * cell, offset + r * cell, cell, cell);
    }
  }
  el.qrCode.dataset.modules = String(modules);
  el.qrCode.dataset.modulePixels = String(cell);
}

export function eraseQr() {
  const ctx = el.qrCanvas.getContext('2d');
  ctx.clearRect(0, 0, el.qrCanvas.width, el.qrCanvas.height);
  el.qrCanvas.width = QR_CSS_PX;
  el.qrCanvas.height = QR_CSS_PX;
  el.qrCanvas.style.width = '';
  el.qrCanvas.style.height = '';
  delete el.qrCode.dataset.modules;
  delete el.qrCode.dataset.modulePixels;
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
