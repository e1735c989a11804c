// One table of secrets (tests/vectors/secret_forms.json) across the tools: for
// each secret and passphrase as a person types them, whether each page warns
// that other tools read the text differently, whether the console's identity
// is the terminal's, and whether a sign-in is approved, by proof on the
// sign-in page and with the master secret, for the username the terminal
// shows and the one the console shows. The terminal's own column (what it
// shows and prints) is checked on a pseudo-terminal by tests/cli/session_test.cpp;
// here its identity comes from the generation API, given the base proof of
// the text's NFKD form, the form the terminal derives from.
//
// Cheap by design: the console derives each row once, the pages' warnings are
// checked in one load each, and the base proofs of the forms are derived in
// one page for all rows; two approvals go through the sign-in page itself.
//
// Environment (set by CTest): QOR99_PROGRAM, CHROMIUM, NODE_PATH.
'use strict';

const {test, describe, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {requireChromium, launchChromium, startProgram, startZelk, tempDir, waitFor} =
    require('./harness.js');

requireChromium();

const ROWS = JSON.parse(
    fs.readFileSync(path.join(__dirname, '..', 'vectors', 'secret_forms.json'), 'utf8')).rows;
const APPROVED = 'approved';

describe('the table of secrets across the tools', {timeout: 600000}, () => {
  let program;
  let zelk;
  let browser;
  let context;
  let console_;
  const pageErrors = [];
  // Per row: {consoleUser, terminalUser, formProofs (as typed first)}.
  const derived = ROWS.map(() => ({}));

  // The table asks for more sign-ins and refused approvals than the service
  // allows one client; behind the trusted local proxy (--trust-proxy), each
  // request of the sign-in and setup flows comes from a client of its own.
  let clients = 0;
  function clientHeader(pathAndQuery) {
    if (!/^\/(api\/auth\/|verify\/|api\/server\/setup)/.test(pathAndQuery)) return {};
    clients += 1;
    return {'X-Forwarded-For': `10.99.${(clients >> 8) & 255}.${clients & 255}`};
  }

  async function post(pathAndQuery, body) {
    const response = await fetch(program.origin + pathAndQuery, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', ...clientHeader(pathAndQuery)},
      body: JSON.stringify(body),
    });
    return {status: response.status, body: await response.json()};
  }
  const withToken = (p) => `${p}?token=${program.token}`;

  async function openSignIn(username) {
    const init = await post('/api/auth/init', {username, server_addr: zelk.address});
    assert.equal(init.status, 200, JSON.stringify(init.body));
    return init.body;
  }

  // The users of a row whose sign-in is checked: the terminal's and, when it
  // differs, the console's.
  function users(row, index) {
    const {terminalUser, consoleUser} = derived[index];
    const list = [['terminal_user', terminalUser]];
    if (consoleUser !== terminalUser) list.push(['console_user', consoleUser]);
    return list;
  }

  before(async () => {
    program = await startProgram({cwd: tempDir('qor99-forms-'), args: ['--trust-proxy']});
    zelk = await startZelk();
    browser = await launchChromium();
    context = await browser.newContext({viewport: {width: 1280, height: 900}});
    context.on('weberror', (error) => pageErrors.push(String(error.error())));
    context.setDefaultTimeout(60000);
    console_ = await context.newPage();
    await console_.goto(`${program.origin}/?token=${program.token}`);
  });

  after(async () => {
    if (browser) await browser.close();
    if (zelk) zelk.server.close();
    if (program) await program.stop();
  });

  test('the console warns as the table says and shows its identity of each row', async () => {
    await console_.selectOption('#wordCount', '9');
    for (const [i, row] of ROWS.entries()) {
      await console_.fill('#secret', row.secret);
      await console_.fill('#passphrase', row.passphrase);
      assert.equal(await console_.locator('#formsNote').isVisible(), row.warning, row.name);
      if (row.warning) {
        assert.equal(await console_.locator('#formsNote').innerText(),
                     '⚠ This secret has characters that other QOR-99 tools read differently; ' +
                         'keep using the same tool for its wallets');
      }
      await console_.click('#generateBtn');
      await console_.locator('#mnemonicScreen').waitFor({state: 'visible'});
      await console_.click('#identityBtn');
      derived[i].consoleUser = await console_.locator('#idBody .id-row').evaluateAll(
          (rows) => rows.find((r) => r.querySelector('dt').textContent.startsWith('🆔'))
                        .querySelector('dd').textContent);
      await console_.click('#backBtn');
    }
  });

  test('the API gives the terminal\'s identity; it is the console\'s where the table says', async () => {
    // The base proof of every form of each row, and of the terminal's (NFKD)
    // form, derived in the browser with the pages' own secret_forms.js.
    const proofs = await console_.evaluate(async (rows) => {
      const encoder = new TextEncoder();
      async function baseProof(secret, passphrase) {
        const key = await crypto.subtle.importKey(
            'raw', encoder.encode(secret + passphrase), 'PBKDF2', false, ['deriveBits']);
        const bits = await crypto.subtle.deriveBits(
            {name: 'PBKDF2', hash: 'SHA-256', salt: encoder.encode('QOR99/base/v1'),
             iterations: 600000}, key, 256);
        return Array.from(new Uint8Array(bits), (b) => b.toString(16).padStart(2, '0')).join('');
      }
      const out = [];
      for (const row of rows) {
        const forms = window.QorSecretForms.forms(row.secret, row.passphrase);
        const formProofs = [];
        for (const form of forms) formProofs.push(await baseProof(form.secret, form.passphrase));
        const nfkd = forms.findIndex((f) => f.secret === row.secret.normalize('NFKD') &&
                                            f.passphrase === row.passphrase.normalize('NFKD'));
        out.push({formProofs, terminal: nfkd});
      }
      return out;
    }, ROWS);
    for (const [i, row] of ROWS.entries()) {
      const {formProofs, terminal} = proofs[i];
      assert.ok(terminal >= 0, `${row.name}: the terminal's form is one of the forms`);
      assert.equal(formProofs.length > 1, row.warning, `${row.name}: forms and warning agree`);
      assert.ok(formProofs.length <= 4);
      derived[i].formProofs = formProofs;
      const stored = await post(withToken('/api/get-base-mnemonic-with-proof'),
                                {proof: formProofs[terminal]});
      assert.equal(stored.status, 200, JSON.stringify(stored.body));
      const identity = await post(withToken('/api/identity/from-mnemonic'), {index: 1});
      assert.equal(identity.status, 200, JSON.stringify(identity.body));
      derived[i].terminalUser = identity.body.identity.user_identity;
      assert.equal(derived[i].terminalUser === derived[i].consoleUser, row.terminal_equals_console,
                   `${row.name}: terminal ${derived[i].terminalUser}, console ${derived[i].consoleUser}`);
    }
  });

  test('by proof, the sign-in approves the terminal\'s and the console\'s user of every row', async () => {
    for (const [i, row] of ROWS.entries()) {
      for (const [who, username] of users(row, i)) {
        const {code} = await openSignIn(username);
        const proofs = derived[i].formProofs;
        const reply = await post('/api/auth/approve', {
          code, proof: 'a'.repeat(64), username, fingerprint: '0123456789abcdef',
          base_proof: proofs[0], base_proofs: proofs,
        });
        const outcome = reply.status === 200 && reply.body.success ? APPROVED : reply.body.error;
        assert.equal(outcome, row.sign_in.by_proof[who], `${row.name}, ${who}`);
      }
    }
    // Without the other forms, as before, the terminal's user of a text the
    // terminal reads differently is refused: the forms are what let it in.
    const i = ROWS.findIndex((row) => row.warning && !row.terminal_equals_console);
    const {code} = await openSignIn(derived[i].terminalUser);
    const alone = await post('/api/auth/approve', {
      code, proof: 'a'.repeat(64), username: derived[i].terminalUser,
      fingerprint: '0123456789abcdef', base_proof: derived[i].formProofs[0],
    });
    assert.equal(alone.status, 403);
    assert.equal(alone.body.error, 'Identity proof does not match username');
  });

  test('with the master secret, the sign-in approves both users of every row', async () => {
    // Each approval derives on the service (the base proof of every form, the
    // pepper): two at a time keep both cores busy.
    const cells = ROWS.flatMap((row, i) => users(row, i).map(([who, username]) => ({row, who, username})));
    async function approve({row, who, username}) {
      const {code} = await openSignIn(username);
      const reply = await post(`/verify/${code}?user=${encodeURIComponent(username)}`,
                               {master_secret: row.secret, passphrase: row.passphrase});
      const outcome = reply.status === 200 && reply.body.success ? APPROVED : reply.body.error;
      assert.equal(outcome, row.sign_in.by_secret[who], `${row.name}, ${who}`);
    }
    const lanes = [cells.filter((_, k) => k % 2 === 0), cells.filter((_, k) => k % 2 === 1)];
    await Promise.all(lanes.map(async (lane) => {
      for (const cell of lane) await approve(cell);
    }));
  });

  test('the sign-in and registration pages warn as the table says', async () => {
    const {verify_url: verifyURL} = await openSignIn(derived[0].terminalUser);
    const setup = await post('/api/server/setup', {});
    assert.equal(setup.status, 200);
    for (const url of [verifyURL, setup.body.register_url]) {
      const page = await context.newPage();
      try {
        await page.goto(url);
        for (const row of ROWS) {
          await page.fill('#secret', row.secret);
          await page.fill('#passphrase', row.passphrase);
          assert.equal(await page.locator('#formsNote').isVisible(), row.warning,
                       `${new URL(url).pathname}: ${row.name}`);
        }
      } finally {
        await page.close();
      }
    }
  });

  test('on the sign-in page itself, typed as people type them', async () => {
    const cases = [
      // The terminal's user of precomposed accents, the console's of a padded secret.
      [ROWS.findIndex((r) => r.name.startsWith('precomposed accents in the secret')), 'terminalUser'],
      [ROWS.findIndex((r) => r.name.startsWith('surrounding blanks in the secret')), 'consoleUser'],
    ];
    for (const [i, who] of cases) {
      const row = ROWS[i];
      const username = derived[i][who];
      const {code, verify_url: verifyURL} = await openSignIn(username);
      const page = await context.newPage();
      try {
        const before = zelk.received.length;
        await page.goto(verifyURL);
        await page.fill('#secret', row.secret);
        await page.fill('#passphrase', row.passphrase);
        assert.ok(await page.locator('#formsNote').isVisible());
        await page.click('#submitBtn');
        await page.locator('#sessionFingerprint').waitFor({state: 'visible', timeout: 120000});
        const calls = await waitFor(() => zelk.received.length > before && zelk.received,
                                    {timeoutMs: 30000, what: 'callback'});
        assert.deepEqual(JSON.parse(calls[calls.length - 1].body), {code, success: true, username});
      } finally {
        await page.close();
      }
    }
    // Someone else's secret: the page shows the service's reason.
    const {verify_url: verifyURL} = await openSignIn(derived[cases[0][0]].terminalUser);
    const page = await context.newPage();
    try {
      await page.goto(verifyURL);
      await page.fill('#secret', 'somebody else entirely');
      await page.click('#submitBtn');
      await waitFor(async () => (await page.locator('#status').innerText()).startsWith('❌'),
                    {timeoutMs: 120000, what: 'the refusal'});
      assert.equal(await page.locator('#status').innerText(),
                   '❌ Identity proof does not match username');
      assert.equal(await page.locator('#submitBtn').isDisabled(), false);
    } finally {
      await page.close();
    }
  });

  test('no page error, and no secret reached the service\'s output', () => {
    assert.deepEqual(pageErrors, []);
    for (const row of ROWS) {
      if (row.passphrase.trim().length > 3) {
        assert.ok(!program.output().includes(row.passphrase), row.name);
      }
      assert.ok(!program.output().includes(row.secret), row.name);
    }
  });
});
