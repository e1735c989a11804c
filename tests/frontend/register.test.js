// The registration page in a real browser (Debian's Chromium, driven by
// playwright-core) against the real program: a simulated ZELK server sets up
// and long-polls, the operator registers it from the page.
//
// Environment (set by CTest): QOR99_PROGRAM, CHROMIUM, NODE_PATH; optional
// QOR99_SCREENSHOTS, a directory for screenshots of the page, and
// QOR99_SHARED_DATABASE=1, which runs the same checks against two instances
// sharing one PostgreSQL database, every request going to either at random.
'use strict';

const {test, describe, before, after} = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {requireChromium, launchChromium, startProgram, startSharedInstances, tempDir} =
    require('./harness.js');

const SCREENSHOTS = process.env.QOR99_SCREENSHOTS || '';
const SHARED = process.env.QOR99_SHARED_DATABASE === '1';

requireChromium();

const SECRET = 'correct horse battery';
const PASSPHRASE = 'pepper & salt';

async function postJSON(url, body) {
  const response = await fetch(url, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
  });
  return {status: response.status, body: await response.json()};
}

// The proof the page derives, computed independently, and the server ID the
// program derives from it.
function expectedServerID(code, deviceID) {
  const formatted = String(deviceID).padStart(7, '0');
  const salt = 'QORREG/SERVER|pending|' + code + '|' + formatted + '/v1';
  const bits = crypto.pbkdf2Sync(Buffer.from(SECRET + PASSPHRASE, 'utf8'), Buffer.from(salt, 'utf8'),
                                 600000, 64, 'sha256');
  const digest = crypto.createHash('sha3-256')
                     .update(bits.subarray(0, 32))
                     .update('server-id-derivation')
                     .update(String(deviceID))
                     .digest();
  return digest.subarray(0, 16).toString('hex');
}

describe('registration page', {timeout: 600000}, () => {
  let program;
  let browser;
  const consoleLines = [];
  const pageErrors = [];

  async function newPage(width, height) {
    const context = await browser.newContext({viewport: {width, height}});
    context.on('console', (message) => consoleLines.push(message.text()));
    context.on('weberror', (error) => pageErrors.push(String(error.error())));
    context.setDefaultTimeout(10000);
    return {context, page: await context.newPage()};
  }

  async function shot(page, name) {
    if (!SCREENSHOTS) return;
    fs.mkdirSync(SCREENSHOTS, {recursive: true});
    await page.screenshot({path: path.join(SCREENSHOTS, name + '.png'), fullPage: true});
  }

  before(async () => {
    program = SHARED ? await startSharedInstances() :
                       await startProgram({cwd: tempDir('qor99-register-')});
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
  });

  test('an operator registers a server and the waiting poll receives it', async () => {
    const setup = await postJSON(program.origin + '/api/server/setup', {});
    assert.equal(setup.status, 200);
    const {code, register_url: url} = setup.body;
    const token = new URL(url).searchParams.get('token');
    assert.match(token, /^[0-9a-f]{64}$/);

    // The ZELK server polls until the result comes.
    const poll = (async () => {
      for (const deadline = Date.now() + 300000; Date.now() < deadline;) {
        const reply = await postJSON(program.origin + '/api/server/poll', {code});
        if (!(reply.body && reply.body.status === 'pending')) return reply;
      }
      throw new Error('no result within 300 s');
    })();

    const {context, page} = await newPage(1280, 900);
    try {
      await page.goto(url);
      assert.equal(await page.locator('#code').innerText(), code);
      assert.equal(await page.locator('#identityType').innerText(), 'server');
      // The link's placeholder, shown as what it stands for.
      assert.equal(await page.locator('#identifier').innerText(), 'assigned when you register');
      assert.match(await page.locator('#timer').innerText(), /^2[34]h [0-5][0-9]m$/);
      assert.equal(await page.locator('#identityIndex').inputValue(), '1000');
      assert.match(await page.locator('#identityIndexLabel').innerText(), /Device ID/i);
      await page.locator('#tokenNotice').waitFor();
      await shot(page, 'register-server-1280');

      // 999 is refused in the page, without a request.
      let registers = 0;
      page.on('request', (r) => {
        if (r.url().includes('/api/identity/register')) registers++;
      });
      await page.fill('#secret', SECRET);
      await page.fill('#identityIndex', '999');
      await page.click('#submitBtn');
      assert.match(await page.locator('#status').innerText(), /Device ID must be between 1000 and 9999999/);
      assert.equal(registers, 0);

      await page.fill('#secret', SECRET);
      await page.fill('#passphrase', PASSPHRASE);
      await page.fill('#identityIndex', '1000');
      await page.click('#submitBtn');
      await page.waitForFunction(
          () => document.getElementById('status').textContent.startsWith('✅'), null,
          {timeout: 120000});
      const status = await page.locator('#status').innerText();
      assert.match(status, /^✅ Server registered! Fingerprint: \S+ \(Device ID: 0001000\)$/);
      assert.equal(await page.locator('#registerForm').isVisible(), false);
      assert.equal(await page.locator('#secret').inputValue(), '');
      await shot(page, 'register-server-done-1280');
    } finally {
      await context.close();
    }

    const result = await poll;
    assert.equal(result.status, 200);
    assert.equal(result.body.success, true);
    assert.equal(result.body.server_id, expectedServerID(code, 1000));
    assert.equal(result.body.dilithium_private, null);
    assert.equal(result.body.ed25519_private, null);
    assert.equal(result.body.pepper, null);
    assert.equal(result.body.master_mnemonic, '');

    if (!SHARED) {
      const file = JSON.parse(fs.readFileSync(path.join(program.dir, 'data/qor99/tokens.json')));
      const record = file.servers[result.body.server_id];
      assert.ok(record, 'the server is in the token database');
      assert.equal(Buffer.from(record.dilithium_private, 'base64').length, 4864);
      assert.match(record.bootstrap_token, /^[0-9a-f]{64}$/);
    } else {
      // The server's record is in the shared token database: its token is
      // handed out (once) by whichever instance is asked.
      const delivered = await fetch(
          program.origin + '/api/server/token?server_id=' + result.body.server_id);
      assert.equal(delivered.status, 200);
      assert.match((await delivered.json()).bootstrap_token, /^[0-9a-f]{64}$/);
    }
    if (SHARED) {
      assert.ok(program.served.every((count) => count > 0), `requests per instance: ${program.served}`);
    }

    // The registration token was used up.
    const again = await fetch(program.origin + '/api/identity/register?token=' + token, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({code, proof: 'a'.repeat(64), type: 'server', device_id: 1000}),
    });
    assert.equal(again.status, 401);

    // Nothing secret reached the browser console.
    for (const line of consoleLines) {
      for (const s of [SECRET, PASSPHRASE, token]) {
        assert.ok(!line.includes(s), `console line reveals a secret: ${line}`);
      }
    }
  });

  test('the user variant, narrow', async () => {
    const setup = await postJSON(program.origin + '/api/server/setup', {});
    const served = await (await fetch(setup.body.register_url)).text();
    // A user page has a pending sign-in behind it; here the server's page
    // with the type changed stands in for it.
    const userPage = served.replace('id="identityType">server<', 'id="identityType">user<')
                         .replace('id="identifier">pending<', 'id="identifier">ada.lovelace:oak-elm.kavo<');
    const {context, page} = await newPage(390, 844);
    try {
      const url = program.origin + '/register-identity?code=' + setup.body.code +
          '&type=user&id=ada.lovelace%3Aoak-elm.kavo&token=' + 'f'.repeat(64);
      await page.route((u) => u.pathname === '/register-identity', (route) =>
          route.fulfill({status: 200, contentType: 'text/html; charset=utf-8', body: userPage}));
      await page.goto(url);
      assert.match(await page.locator('#identityIndexLabel').innerText(), /Identity Index/i);
      assert.equal(await page.locator('#identityIndex').inputValue(), '1');
      await page.locator('#tokenNotice').waitFor();
      await shot(page, 'register-user-390');
    } finally {
      await context.close();
    }
    const {context: narrow, page: server} = await newPage(390, 844);
    try {
      await server.goto(setup.body.register_url);
      await server.locator('#tokenNotice').waitFor();
      await shot(server, 'register-server-390');
    } finally {
      await narrow.close();
    }
  });

  test('without a token the page says so and nothing else', async () => {
    const setup = await postJSON(program.origin + '/api/server/setup', {});
    const url = setup.body.register_url.replace(/&token=[0-9a-f]+$/, '');
    const {context, page} = await newPage(1280, 900);
    try {
      await page.goto(url);
      await page.waitForFunction(() => document.body.innerText.includes('Missing access token'));
      assert.equal((await page.locator('body').innerText()).trim(),
                   'Missing access token - please restart setup');
    } finally {
      await context.close();
    }
  });

  test('the countdown runs from the code\'s remaining life to the end', async () => {
    const setup = await postJSON(program.origin + '/api/server/setup', {});
    const {context, page} = await newPage(1280, 900);
    try {
      const start = Date.parse('2026-01-01T12:00:00Z');
      await context.clock.install({time: start});
      await context.clock.pauseAt(start + 1000);
      // The remaining life as the service wrote it into the page.
      let left = 0;
      await page.route((url) => url.pathname === '/register-identity', async (route) => {
        const response = await route.fetch();
        const html = await response.text();
        left = Number(/id="timer">(\d+)s</.exec(html)[1]);
        await route.fulfill({response, body: html});
      });
      await page.goto(setup.body.register_url);
      assert.ok(left > 86000 && left <= 86400, `${left} s left of a 24-hour code`);
      const hours = Math.floor(left / 3600);
      const minutes = String(Math.floor((left % 3600) / 60)).padStart(2, '0');
      assert.equal(await page.locator('#timer').innerText(), `${hours}h ${minutes}m`);
      await context.clock.runFor((left - 3599) * 1000);
      assert.equal(await page.locator('#timer').innerText(), '3599s');
      await context.clock.runFor(3598000);
      assert.equal(await page.locator('#timer').innerText(), '1s');
      await context.clock.runFor(1000);
      assert.equal(await page.locator('#timer').innerText(), 'Expired');
      assert.equal(await page.locator('#submitBtn').isDisabled(), true);
      assert.equal(await page.locator('#status').innerText(),
                   'Registration code expired. Please restart the process.');
    } finally {
      await context.close();
    }
  });

  test('no page error', () => {
    assert.deepEqual(pageErrors, []);
  });
});
