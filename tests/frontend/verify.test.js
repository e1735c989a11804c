// The sign-in approval page in a real browser (Debian's Chromium, driven by
// playwright-core) against the real program in web mode, with a small
// ZELK server stand-in here that opens the sign-in and receives the callback.
// The person types the master secret; the page derives its proofs locally
// and approves. Screenshots at 1280 and 390 px wide go to QOR99_SCREENSHOTS
// (a directory under the system's temporary directory by default).
//
// Environment (set by CTest): QOR99_PROGRAM, QOR99_REFERENCE_WORDS, CHROMIUM,
// NODE_PATH (the directory holding playwright-core), QOR99_SCREENSHOTS; and
// QOR99_SHARED_DATABASE=1, which runs the same checks against two instances
// sharing one PostgreSQL database, every request going to either at random.
'use strict';

const {test, describe, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  requireChromium, launchChromium, startProgram, startSharedInstances, startZelk, tempDir, waitFor,
} = require('./harness.js');

const PROGRAM = process.env.QOR99_PROGRAM;
const REFERENCE = process.env.QOR99_REFERENCE_WORDS;
const SCREENSHOTS =
    process.env.QOR99_SCREENSHOTS || path.join(os.tmpdir(), 'qor99-verify-screenshots');

requireChromium();

const SECRET = 'correct horse battery';
const PASSPHRASE = 'pepper & salt';

// The page's session fingerprint, computed independently.
function expectedFingerprint(username, code) {
  const bits = crypto.pbkdf2Sync(Buffer.from(SECRET + PASSPHRASE, 'utf8'),
                                 Buffer.from(`SIGNIN/${username}|${code}/v1`, 'utf8'), 600000, 64,
                                 'sha256');
  return crypto.createHash('sha256').update(bits.subarray(32)).digest('hex').slice(0, 16);
}

describe('sign-in approval page', {timeout: 600000}, () => {
  let program;
  let zelk;
  let browser;
  let username;
  const pageErrors = [];
  const consoleLines = [];

  before(async () => {
    assert.ok(PROGRAM && REFERENCE, 'QOR99_PROGRAM and QOR99_REFERENCE_WORDS must be set');
    username = JSON.parse(execFileSync(REFERENCE, ['identity', '5'],
                                       {input: SECRET + '\n' + PASSPHRASE + '\n'})
                              .toString()).user_identity;
    fs.mkdirSync(SCREENSHOTS, {recursive: true});
    program = process.env.QOR99_SHARED_DATABASE === '1' ?
        await startSharedInstances() :
        await startProgram({cwd: tempDir('qor99-verify-')});
    zelk = await startZelk();
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (zelk) zelk.server.close();
    if (program) await program.stop();
  });

  async function open(width, height, {withoutWebCrypto = false} = {}) {
    const init = await fetch(program.origin + '/api/auth/init', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({username, server_addr: zelk.address, server_id: 'zelk-7'}),
    });
    assert.equal(init.status, 200);
    const {code, verify_url: verifyURL} = await init.json();
    const context = await browser.newContext({viewport: {width, height}});
    // As on plain HTTP from another machine, where browsers give no Web Crypto.
    if (withoutWebCrypto) {
      await context.addInitScript(
          () => Object.defineProperty(window.crypto, 'subtle', {value: undefined}));
    }
    const page = await context.newPage();
    page.on('console', (message) => consoleLines.push(message.text()));
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    await page.goto(verifyURL);
    return {code, context, page};
  }

  for (const [width, height] of [[1280, 900], [390, 844]]) {
    test(`the person approves with the master secret at ${width} px`, async () => {
      const {code, context, page} = await open(width, height);
      try {
        assert.equal(await page.locator('#code').innerText(), code);
        assert.equal(await page.locator('#username').innerText(), username);
        assert.equal(await page.locator('#server').innerText(), zelk.address);
        await page.screenshot({path: path.join(SCREENSHOTS, `verify-${width}.png`), fullPage: true});

        const before = zelk.received.length;
        await page.fill('#secret', SECRET);
        await page.fill('#passphrase', PASSPHRASE);
        await page.click('#submitBtn');
        await page.locator('#sessionFingerprint').waitFor({state: 'visible', timeout: 120000});
        assert.equal(await page.locator('#sessionFingerprint').innerText(),
                     expectedFingerprint(username, code));
        assert.match(await page.locator('#status').innerText(), /Authentication successful/);
        assert.equal(await page.locator('#secret').inputValue().catch(() => ''), '');
        await page.screenshot({path: path.join(SCREENSHOTS, `verify-${width}-approved.png`),
                               fullPage: true});

        const calls = await waitFor(() => zelk.received.length > before && zelk.received,
                                    {timeoutMs: 30000, what: 'callback'});
        const call = calls[calls.length - 1];
        assert.equal(call.method, 'POST');
        assert.equal(call.url, `/auth-callback/${code}`);
        assert.equal(call.type, 'application/json');
        assert.deepEqual(JSON.parse(call.body), {code, success: true, username});
        // The page fits the viewport: nothing scrolls sideways.
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
      } finally {
        await context.close();
      }
    });
  }

  test('another person\'s secret is refused and the sign-in stays pending', async () => {
    const {code, context, page} = await open(1280, 900);
    try {
      const before = zelk.received.length;
      await page.fill('#secret', 'somebody else entirely');
      await page.click('#submitBtn');
      await waitFor(async () => /failed|match/i.test(await page.locator('#status').innerText()),
                    {timeoutMs: 120000, what: 'refusal shown'});
      const status = await (await fetch(`${program.origin}/api/auth/status?code=${code}`)).json();
      assert.equal(status.status, 'pending');
      assert.equal(zelk.received.length, before);
    } finally {
      await context.close();
    }
  });

  test('without Web Crypto the page derives with its own PBKDF2 and approves', async () => {
    const {code, context, page} = await open(1280, 900, {withoutWebCrypto: true});
    try {
      assert.equal(await page.evaluate(() => window.crypto.subtle === undefined), true);
      const before = zelk.received.length;
      await page.fill('#secret', SECRET);
      await page.fill('#passphrase', PASSPHRASE);
      await page.click('#submitBtn');
      await page.locator('#sessionFingerprint').waitFor({state: 'visible', timeout: 300000});
      assert.equal(await page.locator('#sessionFingerprint').innerText(),
                   expectedFingerprint(username, code));
      await waitFor(() => zelk.received.length > before, {timeoutMs: 30000, what: 'callback'});
    } finally {
      await context.close();
    }
  });

  test('the page ran without script errors and the secret was never sent', () => {
    assert.deepEqual(pageErrors, []);
    assert.ok(!program.output().includes(SECRET));
    for (const line of consoleLines) assert.ok(!line.includes(SECRET), line);
  });
});
