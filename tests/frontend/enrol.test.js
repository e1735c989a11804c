// Server enrolment end to end, in a real browser (Debian's Chromium, driven by
// playwright-core) against the real program: a simulated ZELK server sets up
// and long-polls, an operator opens the registration link and registers the
// server with the master secret, the waiting poll receives the public result,
// and the server fetches its bootstrap token, bootstraps with exactly the keys
// the engine derives for that proof and device ID, and heartbeats; then the
// program restarts on the same working directory and the server bootstraps
// again from the token database read back. A user registers from the same page
// too, in a browser without Web Crypto (the page's own PBKDF2). Screenshots of
// both variants, before and after registration, at 1280 and 390 px wide go to
// QOR99_SCREENSHOTS when it is set.
//
// Environment (set by CTest): QOR99_PROGRAM, QOR99_REFERENCE_REGISTRATION (the
// engine's derivations from a proof), CHROMIUM, NODE_PATH; optional
// QOR99_SCREENSHOTS, and QOR99_SHARED_DATABASE=1, which runs the same checks
// against two instances sharing one PostgreSQL database, every request going
// to either at random (the restart is of both; the token database is then
// the shared one).
'use strict';

const {test, describe, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {
  requireChromium, launchChromium, startProgram, startSharedInstances, tempDir, waitFor,
} = require('./harness.js');

const SHARED = process.env.QOR99_SHARED_DATABASE === '1';

// Absolute, since each program runs in a directory of its own.
const absolute = (file) => file && path.resolve(file);
const PROGRAM = absolute(process.env.QOR99_PROGRAM);
const REFERENCE = absolute(process.env.QOR99_REFERENCE_REGISTRATION);
const SCREENSHOTS = process.env.QOR99_SCREENSHOTS || '';

requireChromium();

const SECRET = 'Tr0ub4dor & the long road home';
const PASSPHRASE = 'zelk enrolment';
const DEVICE_ID = 4242;
const USER_INDEX = 7;
const USERNAME = 'ada.lovelace:oak-elm.kavo';
// The page's fingerprint words, in the page's order.
const PAGE_WORDS = [
  'allow', 'arrive', 'air', 'budget', 'bonus', 'bleak', 'crystal', 'dragon', 'eagle', 'forest',
  'golden', 'hidden', 'iron', 'jade', 'keeper', 'light', 'magic', 'night', 'ocean', 'phoenix',
  'quantum', 'river', 'stone', 'thunder', 'united', 'valor', 'water', 'xenon', 'yellow', 'zenith',
];

async function request(url, {method = 'GET', body} = {}) {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? {} : {'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch (e) {
    // not JSON: the assertions on `json` say so
  }
  return {status: response.status, text, json};
}

// The page's derivation, computed independently: the proof (first 32 bytes)
// and the local fingerprint (three words picked by SHA-256 of the last 32).
function pageDerivation(type, identifier, code, formatted) {
  const salt = `QORREG/${type.toUpperCase()}|${identifier}|${code}|${formatted}/v1`;
  const bits = crypto.pbkdf2Sync(Buffer.from(SECRET + PASSPHRASE, 'utf8'),
                                 Buffer.from(salt, 'utf8'), 600000, 64, 'sha256');
  const digest = crypto.createHash('sha256').update(bits.subarray(32)).digest();
  return {
    proof: bits.subarray(0, 32).toString('hex'),
    fingerprint: [0, 1, 2].map((i) => PAGE_WORDS[digest[i] % PAGE_WORDS.length]).join('-'),
  };
}

// What the engine derives from `proof` ("server" with a device ID, "user" with
// an index), from the small reference program linked against it.
function engineDerivation(kind, number, proof) {
  const out = execFileSync(REFERENCE, [kind, String(number)], {input: proof + '\n'});
  return JSON.parse(out.toString());
}

const KEY_MEMBERS = ['fingerprint', 'device_name', 'dilithium_public', 'dilithium_private',
                     'ed25519_public', 'ed25519_private', 'master_mnemonic', 'pepper'];

describe('server enrolment through the registration page', {timeout: 300000}, () => {
  let dir;
  let program;
  let browser;
  const consoleLines = [];
  const pageErrors = [];
  const outputs = [];  // every run's console output
  const secrets = [SECRET, PASSPHRASE];  // texts that must never be shown or logged

  async function newPage(width, height, {withoutWebCrypto = false} = {}) {
    const context = await browser.newContext({viewport: {width, height}});
    // As on plain HTTP from another machine, where browsers give no Web Crypto.
    if (withoutWebCrypto) {
      await context.addInitScript(
          () => Object.defineProperty(window.crypto, 'subtle', {value: undefined}));
    }
    context.on('console', (message) => consoleLines.push(message.text()));
    context.on('weberror', (error) => pageErrors.push(String(error.error())));
    context.setDefaultTimeout(30000);
    return {context, page: await context.newPage()};
  }

  async function shot(page, name) {
    if (!SCREENSHOTS) return;
    fs.mkdirSync(SCREENSHOTS, {recursive: true});
    await page.screenshot({path: path.join(SCREENSHOTS, name + '.png'), fullPage: true});
  }

  // Nothing on the page is wider than the viewport.
  async function assertNoSidewaysScroll(page, what) {
    const {scroll, inner} = await page.evaluate(
        () => ({scroll: document.documentElement.scrollWidth, inner: window.innerWidth}));
    assert.ok(scroll <= inner, `${what}: the page is ${scroll} px wide in a ${inner} px window`);
  }

  // Before registering: the page at 390 px, then back at the width it was.
  async function shootBothWidths(page, name) {
    const wide = page.viewportSize();
    await shot(page, `${name}-${wide.width}`);
    await page.setViewportSize({width: 390, height: 844});
    await assertNoSidewaysScroll(page, `${name} at 390 px`);
    await shot(page, `${name}-390`);
    await page.setViewportSize(wide);
  }

  // Submits the form and waits for the page's verdict (success or refusal).
  async function submitAndWait(page) {
    await page.click('#submitBtn');
    await page.waitForFunction(() => {
      const status = document.getElementById('status').textContent;
      return status.startsWith('✅') || status.startsWith('❌');
    }, null, {timeout: 120000});
    return page.locator('#status').innerText();
  }

  before(async () => {
    assert.ok(PROGRAM && REFERENCE, 'QOR99_PROGRAM and QOR99_REFERENCE_REGISTRATION must be set');
    dir = tempDir('qor99-enrol-');
    // Both at once; whichever fails, the other is kept so that after() ends it.
    const [started, launched] = await Promise.allSettled([
      SHARED ? startSharedInstances() : startProgram({cwd: dir}),
      launchChromium(),
    ]);
    if (started.status === 'fulfilled') program = started.value;
    if (launched.status === 'fulfilled') browser = launched.value;
    for (const outcome of [started, launched]) {
      if (outcome.status === 'rejected') throw outcome.reason;
    }
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) {
      outputs.push(program.output());
      await program.stop().catch(() => {});
    }
  });

  test('a ZELK server enrols, bootstraps with the engine\'s keys, and again after a restart',
       async () => {
    // Setup, as the ZELK server: the reply carries a registration link, and
    // nothing in it is the service's access token.
    const setup = await request(program.origin + '/api/server/setup',
                                {method: 'POST', body: {server_id: 'zelk-e2e'}});
    assert.equal(setup.status, 200, setup.text);
    assert.deepEqual(Object.keys(setup.json), ['success', 'code', 'register_url', 'expires_in']);
    assert.equal(setup.json.success, true);
    assert.equal(setup.json.expires_in, 86400);
    const {code, register_url: link} = setup.json;
    assert.match(code, /^[0-9a-f]{64}$/);
    assert.ok(!setup.text.includes(program.token), 'the setup reply holds the access token');
    const url = new URL(link);
    assert.equal(url.origin, program.origin);
    assert.equal(url.pathname, '/register-identity');
    assert.equal(url.searchParams.get('code'), code);
    assert.equal(url.searchParams.get('type'), 'server');
    assert.equal(url.searchParams.get('id'), 'pending');
    const registrationToken = url.searchParams.get('token');
    assert.match(registrationToken, /^[0-9a-f]{64}$/);
    assert.notEqual(registrationToken, program.token);
    secrets.push(registrationToken);

    // The long poll starts now and is awaited only after the operator is done;
    // after each "pending" (30 s without a result) it polls again, as a ZELK
    // server does.
    const poll = (async () => {
      for (const deadline = Date.now() + 180000; Date.now() < deadline;) {
        const reply = await request(program.origin + '/api/server/poll',
                                    {method: 'POST', body: {code}});
        if (!(reply.json && reply.json.status === 'pending')) return reply;
      }
      throw new Error('no poll result within 180 s');
    })();
    poll.catch(() => {});  // awaited below; a failure before then is not unhandled

    const formatted = String(DEVICE_ID).padStart(7, '0');
    const derived = pageDerivation('server', 'pending', code, formatted);
    const expected = engineDerivation('server', DEVICE_ID, derived.proof);
    secrets.push(derived.proof, expected.dilithium_private, expected.ed25519_private,
                 expected.pepper, expected.master_mnemonic);

    // The operator opens the link and registers the server.
    const {context, page} = await newPage(1280, 900);
    try {
      await page.goto(link);
      assert.equal(await page.locator('#code').innerText(), code);
      assert.equal(await page.locator('#identityType').innerText(), 'server');
      assert.equal(await page.locator('#identifier').innerText(), 'assigned when you register');
      assert.equal(await page.locator('#identityIndexLabel').textContent(),
                   'Device ID (7 digits: 0001000 - 9999999)');
      await page.locator('#tokenNotice').waitFor();
      await shootBothWidths(page, 'register-server');

      await page.fill('#secret', SECRET);
      await page.fill('#passphrase', PASSPHRASE);
      await page.fill('#identityIndex', String(DEVICE_ID));
      const status = await submitAndWait(page);
      assert.equal(status, `✅ Server registered! Fingerprint: ${expected.fingerprint} ` +
                               `(Device ID: ${formatted})`);
      assert.equal(await page.locator('#registerForm').isVisible(), false);
      assert.equal(await page.locator('#secret').inputValue(), '');
      assert.equal(await page.locator('#passphrase').inputValue(), '');
      assert.deepEqual(await page.locator('#result .value').allInnerTexts(),
                       [derived.fingerprint, formatted]);
      // The stopped countdown and the warning about what was to happen are gone.
      assert.equal(await page.locator('#timer').isVisible(), false);
      assert.equal(await page.locator('#warning-message').isVisible(), false);
      assert.equal(await page.locator('#identityType').isVisible(), true);
      await shot(page, 'register-server-done-1280');
      await page.setViewportSize({width: 390, height: 844});
      await assertNoSidewaysScroll(page, 'registered server page at 390 px');
      await shot(page, 'register-server-done-390');
    } finally {
      await context.close();
    }

    // The waiting poll receives the public result, and only that.
    const result = await poll;
    assert.equal(result.status, 200, result.text);
    assert.deepEqual(result.json, {
      success: true,
      server_id: expected.server_id,
      fingerprint: expected.fingerprint,
      device_name: expected.device_name,
      dilithium_public: expected.dilithium_public,
      ed25519_public: expected.ed25519_public,
      dilithium_private: null,
      ed25519_private: null,
      pepper: null,
      master_mnemonic: '',
    });
    for (const secret of [...secrets, program.token]) {
      assert.ok(!result.text.includes(secret), 'the poll result reveals a secret');
    }
    const serverID = result.json.server_id;

    // The server fetches its bootstrap token, once (a second fetch is
    // refused), and bootstraps with it: it gets the keys the engine derives
    // for the proof and device ID.
    async function fetchToken(origin) {
      const token = await request(`${origin}/api/server/token?server_id=${serverID}`);
      assert.equal(token.status, 200, token.text);
      assert.equal(token.json.server_id, serverID);
      assert.match(token.json.bootstrap_token, /^[0-9a-f]{64}$/);
      const again = await request(`${origin}/api/server/token?server_id=${serverID}`);
      assert.equal(again.status, 404, again.text);
      assert.deepEqual(again.json, {error: 'Token already delivered'});
      return token.json.bootstrap_token;
    }
    async function bootstrap(origin, bootstrapToken) {
      const reply = await request(origin + '/api/server/bootstrap', {
        method: 'POST',
        body: {server_id: serverID, bootstrap_token: bootstrapToken},
      });
      assert.equal(reply.status, 200, reply.text);
      assert.equal(reply.json.success, true);
      for (const member of KEY_MEMBERS) {
        assert.equal(reply.json[member], expected[member], `bootstrap ${member}`);
      }
      assert.deepEqual([reply.json.users, reply.json.word_counts, reply.json.user_knock_words],
                       [{}, {}, {}]);
      assert.ok(Number.isInteger(reply.json.created_at) &&
                reply.json.expires_at > reply.json.created_at);
      return {token: bootstrapToken, createdAt: reply.json.created_at};
    }
    async function heartbeat(origin) {
      const reply = await request(origin + '/api/server/heartbeat',
                                  {method: 'POST', body: {server_id: serverID}});
      assert.equal(reply.status, 200, reply.text);
      assert.equal(reply.json.status, 'ok');
      assert.ok(!Number.isNaN(Date.parse(reply.json.expires_at)), reply.text);
    }

    const first = await bootstrap(program.origin, await fetchToken(program.origin));
    secrets.push(first.token);
    await heartbeat(program.origin);
    await heartbeat(program.origin);
    if (!SHARED) {
      const file = JSON.parse(fs.readFileSync(path.join(dir, 'data/qor99/tokens.json'), 'utf8'));
      assert.deepEqual(Object.keys(file.servers), [serverID]);
    }

    // The program restarts on the same working directory; the server
    // bootstraps again, with the token it kept, from the token database read
    // back.
    if (SHARED) {
      await program.restart();
    } else {
      const stopped = await program.stop();
      assert.ok(stopped.code !== null || stopped.signal !== null);
      outputs.push(program.output());
      program = await startProgram({cwd: dir});
      await waitFor(() => program.output().includes('Loaded 1 servers and 1 tokens from disk'),
                    {timeoutMs: 30000, what: 'the token database read back'});
    }
    const again = await bootstrap(program.origin, first.token);
    assert.equal(again.token, first.token);
    assert.equal(again.createdAt, first.createdAt);
    await heartbeat(program.origin);
  });

  test('an operator registers a user from the same page, without Web Crypto', async () => {
    const init = await request(program.origin + '/api/auth/init', {
      method: 'POST',
      body: {username: USERNAME, server_addr: '127.0.0.1:9', server_id: 'zelk-e2e'},
    });
    assert.equal(init.status, 200, init.text);
    const code = init.json.code;
    const link = `${program.origin}/register-identity?code=${code}&type=user&id=` +
        `${encodeURIComponent(USERNAME)}&token=${program.token}`;
    const formatted = String(USER_INDEX).padStart(3, '0');
    const derived = pageDerivation('user', USERNAME, code, formatted);
    const expected = engineDerivation('user', USER_INDEX, derived.proof);
    secrets.push(derived.proof);

    const {context, page} = await newPage(1280, 900, {withoutWebCrypto: true});
    try {
      await page.goto(link);
      assert.equal(await page.evaluate(() => window.crypto.subtle === undefined), true);
      assert.equal(await page.locator('#identityType').innerText(), 'user');
      assert.equal(await page.locator('#identifier').innerText(), USERNAME);
      assert.equal(await page.locator('#identityIndexLabel').textContent(),
                   'Identity Index (3 digits: 001 - 999)');
      assert.equal(await page.locator('#identityIndex').inputValue(), '1');
      await page.locator('#tokenNotice').waitFor();
      await shootBothWidths(page, 'register-user');

      // An operator on a telephone: the narrow page registers.
      await page.setViewportSize({width: 390, height: 844});
      await page.fill('#secret', SECRET);
      await page.fill('#passphrase', PASSPHRASE);
      await page.fill('#identityIndex', String(USER_INDEX));
      const status = await submitAndWait(page);
      assert.equal(status, `✅ User ${expected.first_name}.${expected.last_name} registered! ` +
                               `(Index: ${formatted})`);
      assert.deepEqual(await page.locator('#result .value').allInnerTexts(),
                       [derived.fingerprint, formatted]);
      await assertNoSidewaysScroll(page, 'registered user page at 390 px');
      await shot(page, 'register-user-done-390');
      await page.setViewportSize({width: 1280, height: 900});
      await shot(page, 'register-user-done-1280');
    } finally {
      await context.close();
    }

    // The registry has the user under the engine's fingerprint.
    const found = await fetch(program.origin + '/api/identity/get', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Access-Token': program.token},
      body: JSON.stringify({fingerprint: expected.fingerprint}),
    });
    assert.equal(found.status, 200);
    const identity = await found.json();
    assert.equal(identity.first_name, expected.first_name);
    assert.equal(identity.last_name, expected.last_name);
    assert.equal(identity.fingerprint, expected.fingerprint);
    assert.equal(identity.index, USER_INDEX);
  });

  test('no page error, and no secret in the browser console or the program\'s output', () => {
    assert.deepEqual(pageErrors, []);
    for (const line of consoleLines) {
      for (const secret of [...secrets, program.token]) {
        assert.ok(!line.includes(secret), `a console line reveals a secret: ${line}`);
      }
    }
    const logged = [...outputs, program.output()].join('\n');
    let audit = '';
    for (const where of SHARED ? program.instances.map((instance) => instance.dir) : [dir]) {
      try {
        audit += fs.readFileSync(path.join(where, 'log/qor99/audit.log'), 'utf8');
      } catch (e) {
        // no audit log: nothing in it to reveal
      }
    }
    for (const secret of secrets) {
      assert.ok(!logged.includes(secret), 'the program\'s output reveals a secret');
      assert.ok(!audit.includes(secret), 'the audit log reveals a secret');
    }
  });
});
