// The person at the other end of an OpenSSH login through pam_qor99.so:
// reads the QR code the terminal shows (decoding the half blocks with jsQR)
// and checks that it carries the link, opens the link in Chromium, types the
// master secret into the verification page and approves. Run by
// openssh_signin_test.cpp; exits 0 when the page shows what was expected.
//
//   node approve_in_browser.js <link> <terminal transcript file> approved|refused
//
// Environment: CHROMIUM, NODE_PATH (playwright-core and jsqr, installed for
// tests/frontend), QOR99_TEST_SECRET, QOR99_TEST_PASSPHRASE, and
// QOR99_SCREENSHOTS: where the terminal (as the person saw it) and the page
// are photographed (openssh-login.png, openssh-approved.png).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {launchChromium} = require('../frontend/harness.js');

const [link, transcriptFile, expected] = process.argv.slice(2);
const SCREENSHOTS = process.env.QOR99_SCREENSHOTS;

// The terminal's text as a screen would show it: lines, without the
// carriage returns the terminal driver adds.
function screenLines(text) {
  return text.replace(/\r/g, '').split('\n');
}

// The light/dark modules drawn by the QR code lines (two rows a line).
function qrModules(lines) {
  const drawn = lines.filter((line) => /^[ \u2580\u2584\u2588]+$/.test(line) && line.includes('\u2588'));
  const rows = [];
  for (const line of drawn) {
    const top = [];
    const bottom = [];
    for (const glyph of line) {
      top.push(glyph === '\u2588' || glyph === '\u2580');
      bottom.push(glyph === '\u2588' || glyph === '\u2584');
    }
    rows.push(top, bottom);
  }
  return rows;
}

// Decodes the drawn QR code with jsQR, as a phone's camera would.
function decodeQR(lines) {
  const jsQR = require('jsqr');
  const rows = qrModules(lines);
  assert.ok(rows.length > 20, 'no QR code on the terminal');
  const scale = 4;
  const quiet = 4;  // extra light margin around the drawing
  const side = rows[0].length;
  const width = (side + 2 * quiet) * scale;
  const height = (rows.length + 2 * quiet) * scale;
  const pixels = new Uint8ClampedArray(width * height * 4).fill(255);
  rows.forEach((row, y) => row.forEach((light, x) => {
    if (light) return;
    for (let dy = 0; dy < scale; dy++) {
      for (let dx = 0; dx < scale; dx++) {
        const offset = (((y + quiet) * scale + dy) * width + (x + quiet) * scale + dx) * 4;
        pixels[offset] = pixels[offset + 1] = pixels[offset + 2] = 0;
      }
    }
  }));
  const code = jsQR(pixels, width, height);
  assert.ok(code, 'the QR code does not decode');
  return code.data;
}

// The terminal as the person saw it, light text on dark, photographed.
async function photographTerminal(browser, lines) {
  const page = await browser.newPage({viewport: {width: 900, height: 400}, deviceScaleFactor: 1});
  await page.setContent('<!doctype html><meta charset="utf-8"><body></body>');
  await page.evaluate((text) => {
    document.body.style.cssText = 'margin:0;background:#1e1e1e;';
    const pre = document.createElement('pre');
    pre.id = 'terminal';
    pre.style.cssText = 'display:inline-block;margin:0;padding:16px 20px;color:#e6e6e6;' +
        'background:#1e1e1e;font:14px/1 "DejaVu Sans Mono",monospace;';
    pre.textContent = text;
    document.body.appendChild(pre);
  }, lines.join('\n').trimEnd());
  await page.locator('#terminal').screenshot({path: path.join(SCREENSHOTS, 'openssh-login.png')});
  await page.close();
}

async function main() {
  assert.ok(link && transcriptFile && ['approved', 'refused'].includes(expected), 'usage');
  const lines = screenLines(fs.readFileSync(transcriptFile, 'utf8'));
  assert.equal(decodeQR(lines), link);

  const browser = await launchChromium();
  try {
    if (SCREENSHOTS && expected === 'approved') {
      fs.mkdirSync(SCREENSHOTS, {recursive: true});
      await photographTerminal(browser, lines);
    }
    const page = await browser.newPage({viewport: {width: 1280, height: 900}});
    await page.goto(link);
    await page.fill('#secret', process.env.QOR99_TEST_SECRET);
    await page.fill('#passphrase', process.env.QOR99_TEST_PASSPHRASE || '');
    await page.click('#submitBtn');
    // A refusal is shown in the service's own words, after a cross.
    const outcome = /Authentication successful|❌ /;
    await page.waitForFunction(
        (pattern) => new RegExp(pattern).test(document.getElementById('status').textContent),
        outcome.source, {timeout: 240000});
    const status = await page.locator('#status').innerText();
    if (SCREENSHOTS && expected === 'approved') {
      await page.screenshot({path: path.join(SCREENSHOTS, 'openssh-approved.png')});
    }
    if (expected === 'approved') {
      assert.match(status, /Authentication successful/);
    } else {
      assert.match(status, /❌ (Identity proof does not match username|Authentication failed)/);
    }
    console.log(`page: ${status}`);
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error && error.stack || String(error));
  process.exit(1);
});
