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
const {spawn, execFileSync} = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const PROGRAM = process.env.QOR99_PROGRAM;
const REFERENCE = process.env.QOR99_REFERENCE_WORDS;
const SKIP_CODE = 77;

if (!fs.existsSync(CHROMIUM)) {
  console.error(`Chromium not found at ${CHROMIUM}; install it (scripts/deps test)`);
  process.exit(SKIP_CODE);
}
const {chromium} = require('playwright-core');

const SECRET = 'correct horse battery';
const PASSPHRASE = 'pepper & salt';

function reference(...args) {
  return execFileSync(REFERENCE, args.map(String), {input: SECRET + '\n' + PASSPHRASE + '\n'})
      .toString()
      .trim();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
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

// GET over HTTPS, checking the service's certificate against ours.
function getHealth(origin, ca) {
  return new Promise((resolve) => {
    const request = https.get(origin + '/health', {ca, timeout: 5000}, (response) => {
      response.resume();
      resolve(response.statusCode === 200);
    });
    request.on('error', () => resolve(false));
    request.on('timeout', () => request.destroy());
  });
}

async function startProgram() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qor99-https-'));
  const {cert, key} = makeCertificate(dir);
  const port = await freePort();
  const child = spawn(PROGRAM, ['--web', 'internal', '--listen', `127.0.0.1:${port}`,
                                '--tls-cert', cert, '--tls-key', key],
                      {cwd: dir, stdio: ['ignore', 'pipe', 'pipe']});
  let output = '';
  const token = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no access token within 60 s:\n' + output)), 60000);
    const read = (chunk) => {
      output += chunk.toString();
      const match = /🔐 Access token: ([0-9a-f]{64})/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.once('exit', (code) => reject(new Error(`program ended with ${code}:\n${output}`)));
  });
  const origin = `https://127.0.0.1:${port}`;
  const ca = fs.readFileSync(cert);
  for (const deadline = Date.now() + 60000; !(await getHealth(origin, ca));) {
    if (Date.now() > deadline) throw new Error('no answer from /health within 60 s:\n' + output);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {child, dir, origin, token, output: () => output};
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
    program = await startProgram();
    expectedWords = reference('wallet', 0, 27).split(' ');
    expectedProof = reference('proof', 'wallet');
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
             '--disable-component-update', '--no-first-run'],
    });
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
    if (program) {
      program.child.kill('SIGTERM');
      fs.rmSync(program.dir, {recursive: true, force: true});
    }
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
