// The offline console: the file `qor99 export-console` writes, opened from
// disk in a real browser (Debian's Chromium, driven by playwright-core) with
// the network disabled. It must give the engine's words for every fixed
// vector of the paths it derives, the terminal's words for every form of a
// typed secret, make no request, refuse the ones injected into it, and be
// the same bytes however often and wherever it is built.
//
// One page load carries most checks; the vectors are evaluated inside it in
// one go through window.qor99Offline. The expected words come from
// tests/vectors/engine.json and from the reference_words program (the engine,
// as the terminal uses it). The 256 MiB Argon2id of the context path runs
// natively in reference_words; the page's own Argon2id is checked with small
// memory (QOR99_OFFLINE_FULL_CONTEXT=1 also runs the whole context path in
// the page, through its button).
//
// Environment (set by CTest): QOR99_PROGRAM, QOR99_REFERENCE_WORDS, CHROMIUM,
// NODE_PATH (playwright-core, jsqr), QOR99_OFFLINE_PAGE (the build's
// qor99-offline.html), QOR99_OFFLINE_BUILDER (build_offline.js),
// QOR99_FRONTEND_SOURCE (src/frontend), QOR99_FRONTEND_NPM (its npm
// node_modules), QOR99_WORDLISTS (src/wordlists/data), QOR99_VERSION,
// QOR99_VECTORS (tests/vectors/engine.json).
'use strict';

const {test, describe, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {execFile, execFileSync} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const {promisify} = require('node:util');
const {pathToFileURL} = require('node:url');
const {requireChromium, launchChromium, freePort, tempDir, waitFor} = require('./harness.js');

const env = process.env;
const REFERENCE = env.QOR99_REFERENCE_WORDS;

requireChromium();
const jsQR = require('jsqr');

// The inputs of tests/vectors/engine.json (see tests/engine/vectors_test.cpp).
const SECRET = 'correct horse battery staple';
const PASSPHRASE = 'pass phrase';
const UNICODE_SECRET = 'pässwörd № ﬁve';

// Secrets as people type them: [typed secret, passphrase, whether the page
// warns that other tools read it differently, whether the test derives its
// words too (each derivation costs four proofs, two in the page and two in
// reference_words; the ASCII ones are derived by other tests)].
const TYPED = [
  ['correct horse battery staple', 'pass phrase', false, false],
  ['Tr0ub4dor&3 staple', '', false, false],
  ['pässwörd № ﬁve', 'pass phrase', true, true],             // precomposed letters, №, ligature
  ['pa\u0308sswo\u0308rd decomposed', '', false, true],      // already decomposed: one form
  ['ＰＡＳＳＷＯＲＤ１２３', '', true, true],                  // fullwidth
  ['ﬁﬁﬁﬁﬁﬁﬁﬁ', '', true, false],                             // ligatures
  ['비밀번호비밀번호', 'passphrase', true, true],              // Hangul syllables
  ['emoji 🔐🔑 secret', '', false, true],
  ['  padded secret  ', '', true, true],                     // surrounding blanks are not part of it
  ['plain secret', ' spaced passphrase ', true, true],       // a passphrase is taken as typed
  ['ascii secret', 'pässphrase', true, true],
  ['tab\tinside secret', '', false, false],
  ['secret with a tab\t', '', true, false],
];
const WARNING = 'This secret has characters that other QOR-99 tools read differently; ' +
                'keep using the same tool for its wallets';

// The vectors the page derives, by name; each a function of the page's
// window.qor99Offline (run inside the page) giving the vector's output text.
// `key` is the context path's Argon2id output from reference_words, in hex.
const COVERED_PREFIXES = ['proof/', 'proof-path/', 'bip39/', 'mnemonic-identity/', 'context/'];
const CONTEXT_VECTORS = {
  'context/base': [SECRET, PASSPHRASE, 9, 0, 'base'],
  'context/identity-7': [SECRET, PASSPHRASE, 9, 0, 'QOR99-IDENTITY-007'],
  'context/wallet-27': [SECRET, PASSPHRASE, 27, 0, 'wallet'],
  'context/wallet-27-stretch-3': [UNICODE_SECRET, PASSPHRASE, 27, 3, 'wallet'],
};

const run = promisify(execFile);

function reference(secret, passphrase, ...args) {
  return execFileSync(REFERENCE, args.map(String), {input: secret + '\n' + passphrase + '\n'})
      .toString()
      .trim();
}

async function referenceAsync(secret, passphrase, ...args) {
  const child = run(REFERENCE, args.map(String));
  child.child.stdin.end(secret + '\n' + passphrase + '\n');
  return (await child).stdout.trim();
}

// Builds the page with the bundler from `frontend` (a copy of src/frontend
// anywhere) into `out`.
function buildPage(frontend, out) {
  execFileSync(process.execPath, [
    env.QOR99_OFFLINE_BUILDER, '--frontend', frontend, '--modules', env.QOR99_FRONTEND_NPM,
    '--wordlists', env.QOR99_WORDLISTS, '--version', env.QOR99_VERSION, '--out', out,
  ]);
  return fs.readFileSync(out);
}

// Gives the context's pages a clock that stands still until a test moves it,
// so that the page's own timers (the 27-second auto-clear, the QR warning)
// cannot fire between two steps on a slow machine.
async function freezeTime(context) {
  const start = Date.parse('2026-01-01T12:00:00Z');
  await context.clock.install({time: start});
  await context.clock.pauseAt(start + 3600 * 1000);
}

describe('offline console', {timeout: 600000}, () => {
  const dir = tempDir('qor99-offline-');
  const file = path.join(dir, 'qor99-offline.html');
  const fileURL = pathToFileURL(file).href;
  let exported;
  let browser;
  let context;
  let page;
  const requests = [];
  const consoleLines = [];
  const pageErrors = [];
  let contextKeys;

  const text = (selector) => page.locator(selector).innerText();
  const visible = (selector) => page.locator(selector).isVisible();

  // Every word of the mnemonic on show, batch by batch.
  async function allWords(p = page) {
    const words = [];
    for (;;) {
      words.push(...await p.locator('#wordCards .word-text').allInnerTexts());
      if (await p.locator('#nextBtn').isDisabled()) return words;
      await p.click('#nextBtn');
    }
  }

  async function generate(secret, passphrase, p = page) {
    await p.fill('#secret', secret);
    await p.fill('#passphrase', passphrase);
    await p.click('#generateBtn');
    await p.locator('#mnemonicScreen').waitFor({state: 'visible', timeout: 120000});
  }

  // The values of the identity box, in its order.
  async function identityShown() {
    return page.locator('#idBody dd').allInnerTexts();
  }
  const userRows = (id) => [id.full_name, id.user_identity, id.fingerprint, id.full_fp,
                            id.first_name, id.last_name];
  const deviceRows = (id) => [id.full_name, id.user_identity, id.fingerprint, id.full_fp];

  before(async () => {
    for (const name of ['QOR99_PROGRAM', 'QOR99_REFERENCE_WORDS', 'QOR99_OFFLINE_PAGE',
                        'QOR99_OFFLINE_BUILDER', 'QOR99_FRONTEND_SOURCE', 'QOR99_FRONTEND_NPM',
                        'QOR99_WORDLISTS', 'QOR99_VERSION', 'QOR99_VECTORS']) {
      assert.ok(env[name], `${name} must be set`);
    }
    // The context path's keys, natively, while the browser starts.
    const keys = Promise.all(Object.entries(CONTEXT_VECTORS).map(
        async ([name, [secret, passphrase, count, stretch, label]]) => {
          const fullLabel = label === 'base' ? 'QOR99-BASE-IDENTITY' :
                            label === 'wallet' ? 'QOR99-WALLET-001' : label;
          const [salt, key] = (await referenceAsync(secret, passphrase, 'context-key', count, stretch,
                                                    fullLabel)).split(' ');
          return [name, {salt, key}];
        }));
    exported = execFileSync(env.QOR99_PROGRAM, ['export-console', file], {cwd: dir}).toString();

    browser = await launchChromium();
    // No network at all: the page must not need one.
    context = await browser.newContext({viewport: {width: 1280, height: 900}, offline: true});
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    context.on('request', (request) => requests.push(request.url()));
    context.on('console', (message) => consoleLines.push(message.text()));
    context.on('weberror', (error) => pageErrors.push(String(error.error())));
    context.setDefaultTimeout(20000);
    await freezeTime(context);
    page = await context.newPage();
    await page.goto(fileURL);
    contextKeys = Object.fromEntries(await keys);
  });

  after(async () => {
    if (browser) await browser.close();
  });

  test('export-console writes the build\'s page and prints its SHA-256', () => {
    const bytes = fs.readFileSync(file);
    assert.ok(bytes.equals(fs.readFileSync(env.QOR99_OFFLINE_PAGE)), 'the build\'s qor99-offline.html');
    const digest = crypto.createHash('sha256').update(bytes).digest('hex');
    assert.match(exported, new RegExp(
        `Offline console v${env.QOR99_VERSION.replace(/\./g, '\\.')} written to .*qor99-offline\\.html ` +
        `\\(${bytes.length} bytes\\)`));
    assert.match(exported, new RegExp(`📋 SHA-256: ${digest}\n`));
    assert.equal((fs.statSync(file).mode & 0o777).toString(8), '644');
  });

  test('two builds of the same sources, in different places, are byte-identical', () => {
    const first = buildPage(env.QOR99_FRONTEND_SOURCE, path.join(dir, 'first.html'));
    const copy = path.join(tempDir('qor99-offline-copy-'), 'elsewhere', 'frontend');
    fs.cpSync(env.QOR99_FRONTEND_SOURCE, copy, {recursive: true});
    const second = buildPage(copy, path.join(dir, 'second.html'));
    assert.ok(first.equals(second), 'a build in another directory differs');
    assert.ok(first.equals(fs.readFileSync(file)), 'a build differs from the exported page');
  });

  test('opens from disk, states its version and loads its own fonts', async () => {
    assert.equal(await text('#versionBadge'), `v${env.QOR99_VERSION} · offline`);
    assert.equal(await page.locator('meta[name="qor99-version"]').getAttribute('content'),
                 env.QOR99_VERSION);
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      const mono = await document.fonts.load('400 16px "IBM Plex Mono"');
      const display = await document.fonts.load('700 16px Syne');
      return [mono.length, display.length];
    });
    assert.deepEqual(fonts, [1, 1], 'both fonts load from the file itself');
    assert.equal(await page.evaluate(() => typeof window.qor99Offline), 'object',
                 'the word lists passed their check');
    assert.ok(await page.isEnabled('#generateBtn'));
  });

  test('every fixed vector of the paths it derives gives the engine\'s output', async () => {
    const vectors = JSON.parse(fs.readFileSync(env.QOR99_VECTORS, 'utf8')).cases;
    const covered = vectors.filter((v) => COVERED_PREFIXES.some((p) => v.name.startsWith(p)));
    const outputs = await page.evaluate(async ({SECRET, PASSPHRASE, UNICODE_SECRET, CONTEXT_VECTORS, keys}) => {
      const q = window.qor99Offline;
      const fp = q.lists.fingerprint;
      const proof = async (secret, passphrase, purpose) =>
          q.hexToBytes(await q.deriveProof(secret, passphrase, purpose));
      const base = await proof(SECRET, PASSPHRASE, 'base');
      const wallet = await proof(SECRET, PASSPHRASE, 'wallet');
      const baseWords = q.wordsFromEntropy(base, 9, fp);
      const out = {
        'proof/base': q.bytesToHex(base),
        'proof/wallet': q.bytesToHex(wallet),
        'proof/wallet-unicode-no-passphrase': await q.deriveProof(UNICODE_SECRET, '', 'wallet'),
        'proof-path/base-9': baseWords.join(' '),
        'proof-path/wallet-27': q.wordsFromEntropy(wallet, 27, fp).join(' '),
        'proof-path/wallet-99': q.wordsFromEntropy(wallet, 99, fp).join(' '),
        'bip39/secret-24': q.bip39FromSecret(SECRET, PASSPHRASE, 24, fp).join(' '),
        'bip39/secret-12': q.bip39FromSecret(UNICODE_SECRET, PASSPHRASE, 12, fp).join(' '),
        'bip39/proof-24': q.bip39FromEntropy(wallet, 24, fp).join(' '),
        'bip39/proof-12': q.bip39FromEntropy(wallet, 12, fp).join(' '),
      };
      for (const index of [1, 999, 1000, 9999999]) {
        out['mnemonic-identity/' + index] =
            JSON.stringify(q.identityFromMnemonic(baseWords, index, 'qor99', q.lists));
      }
      for (const [name, [secret, passphrase, count, stretch, label]] of Object.entries(CONTEXT_VECTORS)) {
        const context = label === 'base' ? q.BASE_CONTEXT : label === 'wallet' ? q.WALLET_CONTEXT : label;
        const salt = q.contextSalt(secret, passphrase, count, stretch, context);
        out[name + ' salt'] = q.bytesToHex(salt);
        out[name] = q.contextWords(q.hexToBytes(keys[name].key), salt, count, stretch, fp).join(' ');
      }
      return out;
    }, {SECRET, PASSPHRASE, UNICODE_SECRET, CONTEXT_VECTORS, keys: contextKeys});

    // Every vector of these paths, and nothing the file does not have.
    assert.deepEqual(Object.keys(outputs).filter((name) => !name.endsWith(' salt')).sort(),
                     covered.map((vector) => vector.name).sort());
    for (const vector of covered) assert.equal(outputs[vector.name], vector.output, vector.name);
    for (const name of Object.keys(CONTEXT_VECTORS)) {
      assert.equal(outputs[name + ' salt'], contextKeys[name].salt, `${name}: derivation salt`);
    }
  });

  test('its Argon2id is the program\'s (small memory)', async () => {
    const salt = '000102030405060708090a0b0c0d0e0f';
    for (const [t, m, p, dkLen] of [[3, 256, 4, 64], [1, 64, 1, 32]]) {
      const want = reference(SECRET, PASSPHRASE, 'argon2id', salt, t, m, p, dkLen);
      const got = await page.evaluate(async ({SECRET, PASSPHRASE, salt, params}) => {
        const q = window.qor99Offline;
        const progress = [];
        const key = await q.contextKey(SECRET, PASSPHRASE, q.hexToBytes(salt), (f) => progress.push(f), params);
        return {key: q.bytesToHex(key), last: progress[progress.length - 1]};
      }, {SECRET, PASSPHRASE, salt, params: {t, m, p, dkLen}});
      assert.equal(got.key, want, `t=${t} m=${m} p=${p}`);
      assert.equal(got.last, 1, 'progress reaches the end');
    }
  });

  test('refuses the secrets the console refuses, without deriving', async () => {
    const refused = [
      ['   abcdefg   ', 'secret must be at least 8 characters'],
      ['ééé', 'secret must be at least 8 characters'],
      ['1234567890', 'secret cannot be numbers only - please include letters or symbols'],
      [' 12345678 ', 'secret cannot be numbers only - please include letters or symbols'],
    ];
    for (const [secret, message] of refused) {
      await page.fill('#secret', secret);
      await page.click('#generateBtn');
      assert.equal(await text('#status'), '⚠ ' + message, secret);
      assert.ok(await visible('#homeScreen'));
      assert.equal(await page.isEnabled('#generateBtn'), true);
    }
    await page.fill('#secret', '');
  });

  test('every form of a typed secret gives the terminal\'s words for that form, with a warning ' +
       'where forms differ', async () => {
    // The console's form: the secret without surrounding blanks, the
    // passphrase as typed, neither normalised.
    for (const [typed, passphrase, warns] of TYPED) {
      await page.fill('#secret', typed);
      await page.fill('#passphrase', passphrase);
      assert.equal(await visible('#formsNote'), warns, `warning for ${JSON.stringify(typed)}`);
      if (warns) assert.equal(await text('#formsNote'), '⚠ ' + WARNING);
    }
    const derived = TYPED.filter(([, , , derive]) => derive);
    const expected = await Promise.all(derived.map(async ([typed, passphrase]) => {
      const form = typed.trim();
      const [words, identity] = await Promise.all([
        referenceAsync(form, passphrase, 'wallet', 0, 27),
        referenceAsync(form, passphrase, 'identity', 1),
      ]);
      return {words: words.split(' '), identity: JSON.parse(identity)};
    }));
    for (const [i, [typed, passphrase, warns]] of derived.entries()) {
      const label = JSON.stringify([typed, passphrase]);
      const {words: expectedWords, identity: expectedIdentity} = expected[i];
      await page.fill('#secret', typed);
      await page.fill('#passphrase', passphrase);
      assert.equal(await visible('#formsNote'), warns, `warning for ${label}`);

      await page.click('#generateBtn');
      await page.locator('#mnemonicScreen').waitFor({state: 'visible', timeout: 120000});
      assert.deepEqual(await allWords(), expectedWords, label);
      await page.click('#identityBtn');
      assert.deepEqual(await identityShown(), userRows(expectedIdentity), label);
      await page.click('#backBtn');
      assert.ok(await visible('#homeScreen'));
      assert.ok(!(await visible('#formsNote')), 'the warning goes with the secret');
    }
  });

  test('batches, identities at any index, QR code, copying and clearing', async () => {
    const expected = reference(SECRET, PASSPHRASE, 'wallet', 0, 27).split(' ');
    const identities = reference(SECRET, PASSPHRASE, 'identity', 1, 999, 1000, 9999999)
                           .split('\n').map((line) => JSON.parse(line));
    await generate(SECRET, PASSPHRASE);
    assert.equal(await page.inputValue('#secret'), '', 'the secret field is emptied');
    assert.equal(await text('#batchLabel'), 'Batch 1 / 9');
    assert.deepEqual(await page.locator('#wordCards .word-text').allInnerTexts(), expected.slice(0, 3));
    await page.keyboard.press('ArrowRight');
    assert.equal(await text('#batchLabel'), 'Batch 2 / 9');
    assert.equal(await text('#rangeLine'), 'WORDS 4-6 of 27');

    await page.click('#identityBtn');
    assert.equal(await text('#idType'), 'USERID: 001');
    assert.deepEqual(await identityShown(), userRows(identities[0]));
    for (const [index, identity, rows, type] of [
      [999, identities[1], userRows, 'USERID: 999'],
      [1000, identities[2], deviceRows, 'DEVICEID: 0001000'],
      [9999999, identities[3], deviceRows, 'DEVICEID: 9999999'],
    ]) {
      await page.fill('#idIndex', String(index));
      await page.locator('#idIndex').dispatchEvent('change');
      await page.waitForFunction((t) => document.getElementById('idType').textContent === t, type);
      assert.deepEqual(await identityShown(), rows(identity), `index ${index}`);
    }
    await page.click('#identityBtn');

    await page.click('#sideQrBtn');
    assert.ok(await visible('#qrWarning'));
    const canvas = await page.locator('#qrCanvas').evaluate((c) => ({
      side: c.width,
      pixels: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data),
    }));
    const decoded = jsQR(Uint8ClampedArray.from(canvas.pixels), canvas.side, canvas.side);
    assert.ok(decoded, 'the drawn code can be read');
    assert.equal(decoded.data, expected.join(' '));
    await page.click('#qrUnderstand');
    await page.click('#qrCopy');
    await page.waitForFunction(() => document.getElementById('qrCopy').textContent === 'COPIED!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected.join(' '));

    // Going home takes the words off the clipboard again.
    await page.click('#backBtn');
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === '', null,
                               {polling: 100});
    assert.equal(await page.locator('#wordCards li').count(), 0);
  });

  test('BIP-39 from the proof gives the terminal\'s words', async () => {
    const expected = reference(SECRET, PASSPHRASE, 'wallet', 1, 12).split(' ');
    await page.click('#tabBip');
    await page.selectOption('#wordCount', '12');
    await generate(SECRET, PASSPHRASE);
    assert.deepEqual(await allWords(), expected);
    await page.click('#exitBtn');
    await page.click('#tabQor');
  });

  test('the context path is offered, and marked unavailable where memory is short', async () => {
    assert.deepEqual(await page.locator('#derivationPath option').evaluateAll((o) => o.map((x) => x.value)),
                     ['proof', 'context']);
    assert.equal(await page.inputValue('#derivationPath'), 'proof');
    assert.ok(!(await visible('#contextNote')));
    await page.selectOption('#derivationPath', 'context');
    assert.ok(await visible('#contextNote'));
    await page.selectOption('#derivationPath', 'proof');

    const small = await browser.newContext({offline: true});
    try {
      await small.addInitScript(() => {
        Object.defineProperty(Navigator.prototype, 'deviceMemory', {get: () => 1, configurable: true});
      });
      const other = await small.newPage();
      await other.goto(fileURL);
      assert.equal(await other.locator('#derivationPath option[value="context"]').isDisabled(), true);
      assert.match(await other.locator('#contextNote').innerText(), /needs 256 MiB/);
      assert.ok(await other.locator('#contextNote').isVisible());
    } finally {
      await small.close();
    }
  });

  test('without the browser\'s cryptography the words are the same', async () => {
    const expected = reference(SECRET, PASSPHRASE, 'wallet', 0, 27).split(' ');
    const bare = await browser.newContext({offline: true});
    try {
      await bare.addInitScript(() => {
        Object.defineProperty(window.crypto, 'subtle', {get: () => undefined, configurable: true});
      });
      const other = await bare.newPage();
      other.on('pageerror', (error) => pageErrors.push(String(error)));
      await other.goto(fileURL);
      assert.equal(await other.evaluate(() => window.crypto.subtle), undefined);
      await generate(SECRET, PASSPHRASE, other);
      assert.deepEqual(await allWords(other), expected);
    } finally {
      await bare.close();
    }
  });

  if (env.QOR99_OFFLINE_FULL_CONTEXT === '1') {
    test('the whole context path through the page (256 MiB, slow)', async () => {
      const full = await browser.newContext({offline: true});
      try {
        const other = await full.newPage();
        await other.goto(fileURL);
        await other.selectOption('#derivationPath', 'context');
        const started = Date.now();
        await generate(SECRET, PASSPHRASE, other);
        console.log(`context path, wallet and identities: ${Date.now() - started} ms`);
        const vectors = JSON.parse(fs.readFileSync(env.QOR99_VECTORS, 'utf8')).cases;
        const wallet = vectors.find((v) => v.name === 'context/wallet-27').output.split(' ');
        assert.deepEqual(await allWords(other), wallet);
      } finally {
        await full.close();
      }
    });
  }

  test('makes no request; its policy refuses the ones injected into it', async () => {
    // Everything the page loaded came from the file itself: the file and its
    // own data: URLs (the fonts), nothing over any network.
    assert.ok(requests.includes(fileURL));
    for (const url of requests) {
      assert.ok(url === fileURL || url.startsWith('data:'), `request to ${url.slice(0, 80)}`);
    }

    // With the network on, only the policy stands between the page and a
    // server on this machine.
    let hits = 0;
    const server = http.createServer((request, response) => {
      hits++;
      response.end('ok');
    });
    const port = await freePort();
    await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    const online = await browser.newContext();
    try {
      const other = await online.newPage();
      await other.goto(fileURL);
      const origin = `http://127.0.0.1:${port}`;
      const fetched = await other.evaluate(async (origin) => {
        window.violations = [];
        document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.effectiveDirective));
        const image = document.createElement('img');
        image.src = origin + '/image';
        document.body.append(image);
        const remote = document.createElement('script');
        remote.src = origin + '/script.js';
        document.head.append(remote);
        const inline = document.createElement('script');
        inline.textContent = 'window.injected = true;';
        document.head.append(inline);
        try {
          await fetch(origin + '/fetch', {method: 'POST', body: 'secret', mode: 'no-cors'});
          return 'sent';
        } catch (e) {
          return 'refused';
        }
      }, origin);
      assert.equal(fetched, 'refused');
      const directives = ['connect-src', 'img-src', 'script-src-elem'];
      await waitFor(async () => {
        const seen = await other.evaluate(() => window.violations);
        return directives.every((d) => seen.includes(d)) &&
               seen.filter((d) => d === 'script-src-elem').length >= 2;
      }, {what: 'the policy reporting every refusal'});
      assert.equal(await other.evaluate(() => window.injected), undefined);
      assert.equal(hits, 0, 'nothing reached the server');
    } finally {
      await online.close();
      server.close();
    }
  });

  test('nothing secret reaches the browser\'s console, and no script error', () => {
    for (const line of consoleLines) {
      for (const secret of [SECRET, PASSPHRASE, ...TYPED.map(([s]) => s.trim())]) {
        assert.ok(!line.includes(secret), `console line reveals a secret: ${line}`);
      }
    }
    assert.deepEqual(pageErrors, []);
  });
});
