// The console page in a real browser (Debian's Chromium, driven by
// playwright-core) over HTTPS: the program started with a self-signed
// certificate made here with the openssl command, the browser told to accept
// it. Over HTTPS the page is a secure context, so it derives its proofs with
// the browser's own cryptography, and the words equal the terminal's.
//
// Environment (set by CTest): QOR99_PROGRAM, QOR99_REFERENCE_WORDS, CHROMIUM,
// NODE_PATH (the directory holding playwright-core).
'use strict';

const {test, describe, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {requireChromium, launchChromium, startProgram, tempDir} = require('./harness.js');

const PROGRAM = process.env.QOR99_PROGRAM;
const REFERENCE = process.env.QOR99_REFERENCE_WORDS;

requireChromium();

const SECRET = 'correct horse battery';
const PASSPHRASE = 'pepper & salt';

function reference(...args) {
  return execFileSync(REFERENCE, args.map(String), {input: SECRET + '\n' + PASSPHRASE + '\n'})
      .toString()
      .trim();
}

// A throwaway self-signed certificate for 127.0.0.1, the key private to us.
function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
                           '-nodes', '-days', '1', '-subj', '/CN=localhost',
                           '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
                           '-keyout', key, '-out', cert],
               {stdio: 'ignore'});
  fs.chmodSync(key, 0o600);
  return {cert, key};
}

describe('console page over HTTPS', {timeout: 600000}, () => {
  let program;
  let browser;
  let page;
  const posted = [];
  const pageErrors = [];
  let expectedWords;
  let expectedProof;

  before(async () => {
    assert.ok(PROGRAM && REFERENCE, 'QOR99_PROGRAM and QOR99_REFERENCE_WORDS must be set');
    const dir = tempDir('qor99-https-');
    const {cert, key} = makeCertificate(dir);
    // The service's certificate is checked against ours.
    program = await startProgram({args: ['--tls-cert', cert, '--tls-key', key], cwd: dir,
                                  ca: fs.readFileSync(cert)});
    expectedWords = reference('wallet', 0, 27).split(' ');
    expectedProof = reference('proof', 'wallet');
    browser = await launchChromium();
    const context = await browser.newContext({viewport: {width: 1280, height: 900},
                                              ignoreHTTPSErrors: true});
    context.setDefaultTimeout(10000);
    context.on('weberror', (error) => pageErrors.push(String(error.error())));
    context.on('request', (request) => {
      if (new URL(request.url()).pathname === '/api/generate-with-proof') posted.push(request.postDataJSON());
    });
    // Counts the page's calls into the browser's PBKDF2.
    await context.addInitScript(() => {
      window.__deriveBitsCalls = 0;
      if (!window.crypto.subtle) return;
      const original = window.crypto.subtle.deriveBits.bind(window.crypto.subtle);
      window.crypto.subtle.deriveBits = (...args) => {
        window.__deriveBitsCalls++;
        return original(...args);
      };
    });
    page = await context.newPage();
    await page.goto(`${program.origin}/?token=${program.token}`);
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
  });

  test('the banner shows https links', () => {
    assert.match(program.output(), new RegExp(`• ${program.origin}/\\?token=${program.token}`));
    assert.doesNotMatch(program.output(), /http:\/\//);
  });

  test('the page is a secure context with the browser\'s cryptography', async () => {
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    assert.equal(await page.evaluate(() => typeof window.crypto.subtle?.deriveBits), 'function');
    assert.equal(await page.evaluate(() => location.protocol), 'https:');
  });

  test('27 QOR-99 words equal the terminal words, derived with Web Crypto', async () => {
    await page.fill('#secret', SECRET);
    await page.fill('#passphrase', PASSPHRASE);
    await page.click('#generateBtn');
    await page.locator('#mnemonicScreen').waitFor({state: 'visible', timeout: 60000});
    const shown = [];
    for (let b = 0; b < 9; b++) {
      await page.waitForFunction((label) => document.querySelector('#batchLabel').textContent === label,
                                 `Batch ${b + 1} / 9`);
      shown.push(...await page.locator('#wordCards .word-text').allInnerTexts());
      if (b < 8) await page.click('#nextBtn');
    }
    assert.deepEqual(shown, expectedWords);
    assert.ok(await page.evaluate(() => window.__deriveBitsCalls) > 0, 'the browser\'s PBKDF2 was used');
    assert.equal(posted.length, 1);
    assert.equal(posted[0].proof, expectedProof);
    assert.deepEqual(pageErrors, []);
  });
});
