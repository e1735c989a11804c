// The console page in a real browser (Debian's Chromium, driven by
// playwright-core) against the real program in web mode. The expected words
// and identities come from the reference_words program, which derives them
// with the engine exactly as the terminal does.
//
// Environment (set by CTest): QOR99_PROGRAM, QOR99_REFERENCE_WORDS, CHROMIUM,
// NODE_PATH (the directory holding playwright-core).
'use strict';

const {test, describe, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const {requireChromium, launchChromium, startProgram, tempDir} = require('./harness.js');

const PROGRAM = process.env.QOR99_PROGRAM;
const REFERENCE = process.env.QOR99_REFERENCE_WORDS;

requireChromium();
const jsQR = require('jsqr');

const SECRET = 'correct horse battery';
const PASSPHRASE = 'pepper & salt';
const BIP_SECRET = 'Tr0ub4dor&3 staple';
const BIP_PASSPHRASE = '';

function reference(secret, passphrase, ...args) {
  return execFileSync(REFERENCE, args.map(String), {input: secret + '\n' + passphrase + '\n'})
      .toString()
      .trim();
}

// Gives the context's pages a clock that stands still until a test moves it
// with clock.runFor. Set before any page opens, so that no timer of a page
// runs on the real clock.
async function freezeTime(context) {
  const start = Date.parse('2026-01-01T12:00:00Z');
  await context.clock.install({time: start});
  // Well ahead of wherever the fake time has got to on however slow a machine.
  await context.clock.pauseAt(start + 3600 * 1000);
}

// An independent statement of the batch-password rule, in exact integer arithmetic.
function expectedPassword(words, passphrase, length, chars) {
  const seed = words.join('|') + '|' + passphrase;
  const mod = 2n ** 32n;
  let hash = 5381n;
  for (let i = 0; i < seed.length; i++) hash = ((hash * 33n) % mod) ^ BigInt(seed.charCodeAt(i));
  let s = hash === 0n ? 1n : hash;
  let out = '';
  for (let i = 0; i < length; i++) {
    s = (s * 1664525n + 1013904223n) % mod;
    out += chars[Number(s % BigInt(chars.length))];
  }
  return out;
}
const ALLOWED = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?';

describe('console page', {timeout: 600000}, () => {
  let program;
  let browser;
  let context;
  let page;
  let url;
  const requests = [];
  const consoleLines = [];
  const pageErrors = [];
  const expected = {};

  function watch(ctx) {
    ctx.on('request', (request) => requests.push(request.url()));
    ctx.on('console', (message) => consoleLines.push(message.text()));
    ctx.on('weberror', (error) => pageErrors.push(String(error.error())));
  }

  const apiCalls = () => requests.filter((u) => new URL(u).pathname.startsWith('/api/')).length;
  const text = (selector) => page.locator(selector).innerText();
  const visible = (selector) => page.locator(selector).isVisible();
  const waitText = (selector, value) => page.waitForFunction(
      ([sel, v]) => document.querySelector(sel).textContent === v, [selector, value]);
  const wordsOnShow = () => page.locator('#wordCards .word-text').allInnerTexts();

  async function generate(secret, passphrase, {enter = false} = {}) {
    await page.fill('#secret', secret);
    await page.fill('#passphrase', passphrase);
    if (enter) await page.press('#passphrase', 'Enter');
    else await page.click('#generateBtn');
    await page.locator('#mnemonicScreen').waitFor({state: 'visible', timeout: 60000});
  }

  before(async () => {
    assert.ok(PROGRAM && REFERENCE, 'QOR99_PROGRAM and QOR99_REFERENCE_WORDS must be set');
    program = await startProgram({cwd: tempDir('qor99-console-')});
    url = `${program.origin}/?token=${program.token}`;
    expected.qor27 = reference(SECRET, PASSPHRASE, 'wallet', 0, 27).split(' ');
    expected.bip24 = reference(BIP_SECRET, BIP_PASSPHRASE, 'wallet', 1, 24).split(' ');
    expected.identities = reference(SECRET, PASSPHRASE, 'identity', 1, 9999999, 1000)
                              .split('\n')
                              .map((line) => JSON.parse(line));
    expected.proofs = [SECRET, BIP_SECRET].flatMap((secret) => ['wallet', 'base'].map(
        (purpose) => reference(secret, secret === SECRET ? PASSPHRASE : BIP_PASSPHRASE, 'proof', purpose)));

    browser = await launchChromium();
    context = await browser.newContext({viewport: {width: 1280, height: 900}});
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: program.origin});
    watch(context);
    context.setDefaultTimeout(10000);
    // The page's own timers (the QR warning that hides after 5 s, the
    // 27-second auto-clear, status messages) stand still: a slow machine must
    // not have them fire between two steps of a test.
    await freezeTime(context);
    page = await context.newPage();
    await page.goto(url);
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
  });

  test('loads with the configuration filled in, its own fonts and the world clocks', async () => {
    assert.equal(await text('#versionBadge'), 'v2.0.0');
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      const mono = await document.fonts.load('400 16px "IBM Plex Mono"');
      const display = await document.fonts.load('700 16px Syne');
      return [mono.length, display.length];
    });
    assert.deepEqual(fonts, [1, 1], 'both fonts load from the service');
    assert.deepEqual(await page.locator('#wordCount option').evaluateAll((o) => o.map((x) => x.value)),
                     ['9', '18', '27', '36', '45', '54', '63', '72', '81', '90', '99']);
    assert.equal(await page.inputValue('#wordCount'), '27');
    assert.equal(await page.locator('.clock').count(), 36 * 7);
    const visibleCities = await page.evaluate(() => {
      const track = document.getElementById('clockTrack');
      const box = track.getBoundingClientRect();
      return Array.from(track.querySelectorAll('.clock'))
          .filter((c) => {
            const r = c.getBoundingClientRect();
            return r.left >= box.left - 1 && r.right <= box.right + 1;
          })
          .map((c) => c.querySelector('.city').textContent);
    });
    assert.deepEqual(visibleCities,
                     ['Phnom Penh', 'Ho Chi Minh', 'Kuala Lumpur', 'Singapore', 'Jakarta', 'Hong Kong']);
    assert.match(await page.locator('.clock .digital').first().innerText(), /^\d\d:\d\d:\d\d$/);
  });

  test('a secret the terminal refuses is refused with its message and sends no request', async () => {
    const before = apiCalls();
    const refused = [
      ['   abcdefg   ', 'secret must be at least 8 characters'],  // 7 characters after trimming
      ['ééé', 'secret must be at least 8 characters'],             // 6 bytes
      ['1234567890', 'secret cannot be numbers only - please include letters or symbols'],
      [' 12345678 ', 'secret cannot be numbers only - please include letters or symbols'],
    ];
    for (const [secret, message] of refused) {
      await page.fill('#secret', secret);
      await page.click('#generateBtn');
      assert.equal(await text('#status'), '⚠ ' + message, secret);
      // Enter takes the same path: the refusal shows again, and a refused
      // generation has returned before it could send anything.
      await page.evaluate(() => {
        document.getElementById('status').textContent = '';
      });
      await page.press('#secret', 'Enter');
      await waitText('#status', '⚠ ' + message);
      assert.equal(await page.isEnabled('#generateBtn'), true);
    }
    assert.equal(apiCalls(), before);
    assert.ok(await visible('#homeScreen'));
    await page.fill('#secret', '');
  });

  test('27 QOR-99 words equal the terminal words, three to a batch', async () => {
    // Blanks around the secret are not part of it.
    await generate('  ' + SECRET + ' ', PASSPHRASE);
    assert.equal(await page.inputValue('#secret'), '', 'the secret field is emptied');
    assert.equal(await page.inputValue('#passphrase'), PASSPHRASE, 'the passphrase stays');

    const shown = [];
    for (let b = 0; b < 9; b++) {
      assert.equal(await text('#batchLabel'), `Batch ${b + 1} / 9`);
      assert.deepEqual(await page.locator('#wordCards .word-num').allInnerTexts(),
                       [1, 2, 3].map((k) => String(b * 3 + k).padStart(2, '0')));
      assert.equal(await page.locator('#prevBtn').isDisabled(), b === 0);
      assert.equal(await page.locator('#nextBtn').isDisabled(), b === 8);
      assert.equal(await text('#rangeLine'),
                   b === 8 ? '✅ ALL 27 WORDS SHOWN' : `WORDS ${b * 3 + 1}-${b * 3 + 3} of 27`);
      shown.push(...await wordsOnShow());
      if (b < 4) await page.click('#nextBtn');
      else if (b < 8) await page.keyboard.press(b % 2 ? 'ArrowRight' : 'ArrowDown');
    }
    assert.deepEqual(shown, expected.qor27);

    await page.keyboard.press('ArrowRight');  // nothing after the last batch
    assert.equal(await text('#batchLabel'), 'Batch 9 / 9');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await text('#batchLabel'), 'Batch 8 / 9');
    await page.keyboard.press('ArrowUp');
    assert.equal(await text('#batchLabel'), 'Batch 7 / 9');
    await page.click('#prevBtn');
    assert.equal(await text('#batchLabel'), 'Batch 6 / 9');
    // The dot window: six batches of three words, the current one active.
    assert.equal(await page.locator('#dots .dot').count(), 18);
    assert.deepEqual(await page.locator('#dots .dot.active').allInnerTexts(), ['16', '17', '18']);
    assert.equal(await page.locator('#dots .dot.done').count(), 9);
  });

  test('batch passwords follow the words and the passphrase, masked and rated', async () => {
    const words = await wordsOnShow();
    const rated = [[8, 'Fair', '48.7 bits', '2'], [12, 'Good', '73.0 bits', '3'],
                   [16, 'Strong', '97.4 bits', '4'], [20, 'Very strong', '121.7 bits', '5'],
                   [64, 'Very strong', '389.6 bits', '5']];
    for (const [length, label, bits, bars] of rated) {
      await page.selectOption('#pwLength', String(length));
      await page.click('#pwGenerate');
      assert.equal(await text('#pwStrengthLabel'), label, `strength of ${length}`);
      assert.equal(await text('#pwBits'), bits);
      assert.equal(await page.getAttribute('#pwStrength', 'data-bars'), bars);
      assert.equal(await page.locator('#pwValue').textContent(),
                   '•'.repeat(Math.min(length, 20)) + (length > 20 ? '…' : ''));
      await page.click('#pwValue');
      assert.equal(await page.locator('#pwValue').textContent(),
                   expectedPassword(words, PASSPHRASE, length, ALLOWED));
      await page.click('#pwEye');
      assert.ok((await page.locator('#pwValue').textContent()).startsWith('••••••••'));
    }
    await page.click('#pwCopy');
    await waitText('#pwCopy', 'Copied!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
                 expectedPassword(words, PASSPHRASE, 64, ALLOWED));
    // Moving on clears the password.
    await page.click('#nextBtn');
    assert.ok(!(await visible('#pwDisplay')));
  });

  test('the identity view shows the identities of the base proof; the index is clamped', async () => {
    const [user1, device9999999, device1000] = expected.identities;
    await page.click('#identityBtn');
    assert.equal(await text('#identityBtn'), 'SWITCH TO QOR MAIN');
    assert.ok(await visible('#identityBox'));
    assert.equal(await text('#idType'), 'USERID: 001');
    assert.equal(await text('#idMode'), '[QOR99]');
    assert.match(await text('#toolNote'), /\[USERID #001 loaded\]/);
    const rows = async () => page.locator('#idBody .id-row').evaluateAll(
        (rs) => rs.map((r) => [r.querySelector('dt').textContent.trimEnd(), r.querySelector('dd').textContent]));
    assert.deepEqual(await rows(), [
      ['📛 Full Name:', user1.full_name], ['🆔 User Identity:', user1.user_identity],
      ['🔍 Fingerprint:', user1.fingerprint], ['🔐 Full Fingerprint:', user1.full_fp],
      ['👤 First Name:', user1.first_name], ['👥 Last Name:', user1.last_name],
    ]);

    await page.click('#pwHide');
    assert.ok(!(await visible('#identityBox')));
    assert.equal(await text('#pwHide'), 'Show Identity');
    await page.click('#pwHide');
    assert.ok(await visible('#identityBox'));
    assert.equal(await text('#pwHide'), 'Hide');

    const setIndex = async (typed, type) => {
      await page.fill('#idIndex', typed);
      await page.press('#idIndex', 'Tab');
      await page.waitForFunction((t) => document.getElementById('idType').textContent === t, type);
    };
    await setIndex('12345678', 'DEVICEID: 9999999');
    assert.equal(await page.inputValue('#idIndex'), '9999999');
    assert.equal(await text('#idType'), 'DEVICEID: 9999999');
    assert.deepEqual(await rows(), [
      ['📟 Device Name:', device9999999.full_name], ['🌐 Device FQDN:', device9999999.user_identity],
      ['🔍 Fingerprint:', device9999999.fingerprint], ['🔐 Full Fingerprint:', device9999999.full_fp],
    ]);
    await setIndex('1000', 'DEVICEID: 0001000');
    assert.equal(await text('#idType'), 'DEVICEID: 0001000');
    assert.equal((await rows())[1][1], device1000.user_identity);
    await setIndex('0', 'USERID: 001');
    assert.equal(await page.inputValue('#idIndex'), '1');
    assert.equal(await text('#idType'), 'USERID: 001');
    assert.equal((await rows())[1][1], user1.user_identity);

    await page.click('#identityBtn');
    assert.equal(await text('#identityBtn'), 'SWITCH TO IDENTITY');
    assert.ok(!(await visible('#identityBox')));
    assert.equal(await text('#batchLabel'), 'Batch 1 / 9');
  });

  test('the QR side warns first and stays blurred until understood', async () => {
    await page.click('#sideQrBtn');
    assert.ok(await visible('#qrWarning'));
    assert.equal(await text('#qrWarning .qr-warn-title'), 'KEEP THIS PRIVATE');
    assert.ok(await page.locator('#qrCode').evaluate((e) => e.classList.contains('blurred')));
    const canvas = await page.locator('#qrCanvas').evaluate((c) => ({
      title: c.getAttribute('title'), alt: c.getAttribute('alt'), draggable: c.draggable,
      pointer: getComputedStyle(c).pointerEvents, width: c.getBoundingClientRect().width,
      pixels: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data),
      side: c.width, modulePixels: Number(c.parentElement.dataset.modulePixels),
    }));
    assert.deepEqual([canvas.title, canvas.alt, canvas.draggable, canvas.pointer],
                     [null, null, false, 'none']);
    // At least 3 device pixels a module, shown one canvas pixel to a device pixel.
    assert.ok(canvas.modulePixels >= 3, `${canvas.modulePixels} pixels a module`);
    assert.ok(canvas.width >= 144);
    assert.equal(canvas.width, canvas.side);
    const decoded = jsQR(Uint8ClampedArray.from(canvas.pixels), canvas.side, canvas.side);
    assert.ok(decoded, 'the drawn code can be read');
    assert.equal(decoded.data, expected.qor27.join(' '));

    await page.click('#qrUnderstand');
    assert.ok(!(await visible('#qrWarning')));
    assert.ok(!(await page.locator('#qrCode').evaluate((e) => e.classList.contains('blurred'))));
    await page.click('#qrCode');
    assert.ok(await page.locator('#qrCode').evaluate((e) => e.classList.contains('blurred')));
    await page.click('#qrCode');
    assert.ok(!(await page.locator('#qrCode').evaluate((e) => e.classList.contains('blurred'))));
    // Every opening starts over: warning first, code blurred.
    await page.click('#sidePwBtn');
    await page.click('#sideQrBtn');
    assert.ok(await visible('#qrWarning'));
    assert.ok(await page.locator('#qrCode').evaluate((e) => e.classList.contains('blurred')));

    await page.click('#qrHide');
    assert.ok(await visible('#qrWarning'));
    await page.click('#qrWarning p');
    assert.ok(!(await visible('#qrWarning')));

    await page.click('#qrCopy');
    await waitText('#qrCopy', 'COPIED!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected.qor27.join(' '));
    await page.evaluate(() => navigator.clipboard.writeText(''));
  });

  test('Escape returns home and wipes the page', async () => {
    await page.keyboard.press('Escape');
    assert.ok(await visible('#homeScreen'));
    assert.ok(!(await visible('#mnemonicScreen')));
    assert.equal(await page.inputValue('#secret'), '');
    assert.equal(await page.inputValue('#passphrase'), '');
    assert.equal(await page.locator('#wordCards li').count(), 0);
    assert.equal(await page.locator('#qrCode').getAttribute('data-modules'), null);
  });

  test('"Back & clear" after COPY takes the words off the clipboard', async () => {
    // Four two-byte characters: the 8 bytes the terminal asks for.
    await generate('éééé', PASSPHRASE);
    const firstBatch = await wordsOnShow();
    await page.click('#sideQrBtn');
    await page.click('#qrUnderstand');
    await page.click('#qrCopy');
    await waitText('#qrCopy', 'COPIED!');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied.split(' ').length, 27);
    assert.deepEqual(copied.split(' ').slice(0, 3), firstBatch);

    await page.click('#backBtn');
    assert.ok(await visible('#homeScreen'));
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === '', null,
                               {polling: 100});
    assert.equal(await text('#status'), '', 'nothing to report');
  });

  test('a 99-word code is drawn on a larger canvas that a camera reads', async () => {
    await page.selectOption('#wordCount', '99');
    await generate(SECRET, PASSPHRASE);
    await page.click('#sideQrBtn');
    await page.click('#qrUnderstand');
    const canvas = await page.locator('#qrCanvas').evaluate((c) => ({
      pixels: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data),
      side: c.width, width: c.getBoundingClientRect().width,
      modules: Number(c.parentElement.dataset.modules),
      modulePixels: Number(c.parentElement.dataset.modulePixels),
    }));
    assert.ok(canvas.modulePixels >= 3, `${canvas.modulePixels} pixels a module`);
    assert.ok(canvas.side >= 3 * canvas.modules && canvas.side > 144, `${canvas.side} pixels`);
    assert.equal(canvas.width, canvas.side);
    const decoded = jsQR(Uint8ClampedArray.from(canvas.pixels), canvas.side, canvas.side);
    assert.ok(decoded, 'the drawn code can be read');
    assert.equal(decoded.data.split(' ').length, 99);
    await page.keyboard.press('Escape');
    await page.selectOption('#wordCount', '27');
  });

  test('BIP-39 offers 12 and 24 words and gives the terminal words', async () => {
    await page.click('#tabBip');
    assert.deepEqual(await page.locator('#wordCount option').evaluateAll((o) => o.map((x) => x.value)),
                     ['12', '24']);
    assert.equal(await page.inputValue('#wordCount'), '24');
    await generate(BIP_SECRET, BIP_PASSPHRASE, {enter: true});
    const shown = [];
    for (let b = 0; b < 8; b++) {
      assert.equal(await text('#batchLabel'), `Batch ${b + 1} / 8`);
      shown.push(...await wordsOnShow());
      await page.keyboard.press('ArrowRight');
    }
    assert.equal(await text('#rangeLine'), '✅ ALL 24 WORDS SHOWN');
    assert.deepEqual(shown, expected.bip24);

    // A change of mode leaves the words.
    await page.click('#tabQor');
    assert.ok(await visible('#homeScreen'));
    assert.equal(await page.locator('#wordCards li').count(), 0);
    assert.equal(await page.inputValue('#wordCount'), '27');
  });

  test('27 seconds without an action return home with the auto-clear notice', async () => {
    const clockContext = await browser.newContext({viewport: {width: 390, height: 844}});
    watch(clockContext);
    clockContext.setDefaultTimeout(10000);
    try {
      await freezeTime(clockContext);
      const clockPage = await clockContext.newPage();
      await clockPage.goto(url);
      await clockPage.fill('#secret', SECRET);
      await clockPage.fill('#passphrase', PASSPHRASE);
      await clockPage.click('#generateBtn');
      await clockPage.locator('#mnemonicScreen').waitFor({state: 'visible', timeout: 60000});

      // An action restarts the 27 seconds.
      await clockContext.clock.runFor(20000);
      await clockPage.click('#nextBtn');
      await clockContext.clock.runFor(26000);
      assert.ok(await clockPage.locator('#mnemonicScreen').isVisible());
      assert.equal(await clockPage.locator('#batchLabel').innerText(), 'Batch 2 / 9');
      await clockContext.clock.runFor(1500);
      assert.ok(await clockPage.locator('#homeScreen').isVisible());
      assert.equal(await clockPage.locator('#status').innerText(), '⏱ Auto-cleared for security');
      assert.equal(await clockPage.inputValue('#passphrase'), '');
      await clockContext.clock.runFor(10500);
      assert.equal(await clockPage.locator('#status').innerText(), '');
    } finally {
      await clockContext.close();
    }
  });

  test('the page\'s own PBKDF2 equals the browser\'s', async () => {
    // It lets the page breathe through zero-delay timers, so time must run.
    await context.clock.resume();
    const mismatches = await page.evaluate(async () => {
      const cases = [['', 'salt', 1, 32], ['password', 'salt', 2, 32], ['x'.repeat(65), 'QOR99/base/v1', 1000, 64],
                     ['p\u00e4ssw\u00f6rd', '', 3, 100], ['secret', 'QOR99/wallet/v1', 600000, 32]];
      const encoder = new TextEncoder();
      const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      const bad = [];
      for (const [password, salt, iterations, length] of cases) {
        const key = await crypto.subtle.importKey('raw', encoder.encode(password), 'PBKDF2', false, ['deriveBits']);
        const want = new Uint8Array(await crypto.subtle.deriveBits(
            {name: 'PBKDF2', hash: 'SHA-256', salt: encoder.encode(salt), iterations}, key, length * 8));
        const got = await window.QorPbkdf2.pbkdf2Sha256(encoder.encode(password), encoder.encode(salt), iterations, length);
        if (hex(got) !== hex(want)) bad.push([password.length, salt, iterations, length]);
      }
      return bad;
    });
    assert.deepEqual(mismatches, []);
  });

  test('without the browser\'s cryptography (plain HTTP from another machine) the words are the same', async () => {
    const insecure = await browser.newContext({viewport: {width: 1280, height: 900}});
    watch(insecure);
    await insecure.addInitScript(() => {
      Object.defineProperty(window.crypto, 'subtle', {get: () => undefined, configurable: true});
    });
    const other = await insecure.newPage();
    try {
      await other.goto(url);
      assert.equal(await other.evaluate(() => window.crypto.subtle), undefined);
      await other.fill('#secret', SECRET);
      await other.fill('#passphrase', PASSPHRASE);
      await other.click('#generateBtn');
      await other.locator('#mnemonicScreen').waitFor({state: 'visible', timeout: 60000});
      assert.deepEqual(await other.locator('#wordCards .word-text').allInnerTexts(), expected.qor27.slice(0, 3));
      await other.click('#nextBtn');
      assert.deepEqual(await other.locator('#wordCards .word-text').allInnerTexts(), expected.qor27.slice(3, 6));
    } finally {
      await insecure.close();
    }
  });

  test('nothing leaves for another origin and nothing secret reaches the console', () => {
    assert.ok(requests.length > 0);
    for (const u of requests) {
      assert.ok(u.startsWith(program.origin + '/') || u.startsWith('data:'), `request to ${u}`);
    }
    const secrets = [SECRET, PASSPHRASE, BIP_SECRET, ...expected.proofs,
                     expected.qor27.slice(0, 3).join(' '), expected.bip24.slice(0, 3).join(' ')];
    for (const line of consoleLines) {
      for (const s of secrets) assert.ok(!line.includes(s), `console line reveals a secret: ${line}`);
    }
    assert.deepEqual(pageErrors, []);
  });
});
