// The console page in a real browser (Debian's Chromium, driven by
// playwright-core) against the program in development mode (--dev), which
// reads the front-end files from cmd/qor99/frontend/ under its working
// directory instead of from the executable. The test copies the source tree's
// front-end files there (with a marker added to two scripts, to tell the disk
// copies from the built-in ones) and the QR-code encoder from the build's npm
// installation. The console script is an ES module with modules in a
// subdirectory: they must come from disk with a JavaScript type, under the
// page's policy, and give the terminal's words.
//
// Environment (set by CTest): QOR99_PROGRAM, QOR99_REFERENCE_WORDS, CHROMIUM,
// NODE_PATH (the directory holding playwright-core), QOR99_FRONTEND_SOURCE
// (src/frontend), QOR99_FRONTEND_NPM (the node_modules of the console's packages).
'use strict';

const {test, describe, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {requireChromium, launchChromium, startProgram, tempDir} = require('./harness.js');

const PROGRAM = process.env.QOR99_PROGRAM;
const REFERENCE = process.env.QOR99_REFERENCE_WORDS;
const SOURCE = process.env.QOR99_FRONTEND_SOURCE;
const NPM = process.env.QOR99_FRONTEND_NPM;

requireChromium();

const SECRET = 'correct horse battery';
const PASSPHRASE = 'pepper & salt';
const MARKER = '\n{ const root = document.documentElement; root.dataset.fromDisk = (root.dataset.fromDisk || "") + " %s"; }\n';

// The development directory: the source files (pages, scripts, style sheet,
// the console's modules) and the encoder the page loads.
function makeDevelopmentFiles(dir) {
  const target = path.join(dir, 'cmd', 'qor99', 'frontend');
  fs.mkdirSync(path.join(target, 'vendor'), {recursive: true});
  fs.cpSync(SOURCE, target, {
    recursive: true,
    filter: (file) => !file.includes('node_modules') && !file.endsWith('.json') &&
                      !file.endsWith('CMakeLists.txt') && !file.endsWith('.h'),
  });
  fs.copyFileSync(path.join(NPM, 'qrcode-generator', 'dist', 'qrcode.js'),
                  path.join(target, 'vendor', 'qrcode.js'));
  for (const [file, mark] of [['qor.js', 'entry'], [path.join('console', 'clocks.js'), 'module']]) {
    fs.appendFileSync(path.join(target, file), MARKER.replace('%s', mark));
  }
}

describe('console page in development mode', {timeout: 600000}, () => {
  let program;
  let browser;
  let page;
  const scripts = [];
  const consoleLines = [];
  const pageErrors = [];

  before(async () => {
    assert.ok(PROGRAM && REFERENCE && SOURCE && NPM,
              'QOR99_PROGRAM, QOR99_REFERENCE_WORDS, QOR99_FRONTEND_SOURCE and QOR99_FRONTEND_NPM must be set');
    const dir = tempDir('qor99-dev-');
    makeDevelopmentFiles(dir);
    program = await startProgram({args: ['--dev'], cwd: dir});
    browser = await launchChromium();
    const context = await browser.newContext({viewport: {width: 1280, height: 900}});
    context.setDefaultTimeout(10000);
    context.on('weberror', (error) => pageErrors.push(String(error.error())));
    context.on('console', (message) => consoleLines.push(message.text()));
    context.on('response', (response) => {
      const {pathname} = new URL(response.url());
      if (pathname.endsWith('.js')) {
        scripts.push({path: pathname, status: response.status(),
                      type: response.headers()['content-type']});
      }
    });
    page = await context.newPage();
    await page.goto(`${program.origin}/?token=${program.token}`);
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
  });

  test('the program says it serves from disk', () => {
    assert.match(program.output(), /DEVELOPMENT MODE - serving frontend from disk/);
  });

  test('the entry module and its modules come from disk with a JavaScript type', async () => {
    await page.waitForFunction(() => (document.documentElement.dataset.fromDisk || '').includes('module'));
    assert.deepEqual((await page.evaluate(() => document.documentElement.dataset.fromDisk))
                         .trim().split(' ').sort(),
                     ['entry', 'module']);
    const modules = fs.readdirSync(path.join(SOURCE, 'console')).filter((f) => f.endsWith('.js'));
    assert.ok(modules.length >= 4);
    for (const name of ['/static/qor.js', ...modules.map((f) => '/static/console/' + f)]) {
      const served = scripts.filter((s) => s.path === name);
      assert.ok(served.length >= 1, `${name} was not loaded`);
      for (const s of served) {
        assert.equal(s.status, 200, name);
        assert.equal(s.type, 'application/javascript', name);
      }
    }
  });

  test('the words equal the terminal words, with nothing refused by the policy', async () => {
    const expected = execFileSync(REFERENCE, ['wallet', '0', '27'], {input: SECRET + '\n' + PASSPHRASE + '\n'})
                         .toString().trim().split(' ');
    await page.fill('#secret', SECRET);
    await page.fill('#passphrase', PASSPHRASE);
    await page.click('#generateBtn');
    await page.locator('#mnemonicScreen').waitFor({state: 'visible', timeout: 60000});
    assert.deepEqual(await page.locator('#wordCards .word-text').allInnerTexts(), expected.slice(0, 3));
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(consoleLines.filter((line) => /Content Security Policy/i.test(line)), []);
  });
});
