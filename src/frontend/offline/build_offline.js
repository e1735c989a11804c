#!/usr/bin/env node
// Builds the offline console: one HTML file holding the console's page, its
// style sheet with the fonts, its scripts with the QR-code encoder and the
// hash functions, and the word lists, so that it can be saved once and opened
// from disk on a machine without a network.
//
//   node build_offline.js --frontend <src/frontend> --modules <npm node_modules>
//                         --wordlists <src/wordlists/data> --version <x.y.z> --out <file>
//
// The page's ES modules (offline/offline.js and everything it imports, ours
// and @noble/hashes') are bundled into one classic script: each module
// becomes a function that returns its exports, called once, in dependency
// order. Only the import and export forms these modules use are understood
// (named and namespace imports, exported declarations, export lists); any
// other form stops the build with a message rather than being bundled wrong.
//
// The Content-Security-Policy admits the one script and the one style
// element by their SHA-256, and nothing else: no request of any kind.
// The output depends only on the input files: no time, no absolute path, no
// unordered iteration, so two builds of the same sources are byte-identical.
// Needs Node.js 18 or later and nothing else.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const ENTRY = 'offline/offline.js';
const TEMPLATE = 'offline/offline.html';
const STYLE_SHEETS = ['qor.css', 'offline/offline.css'];
// Classic scripts that define the globals the modules use (qrcode, QorPbkdf2,
// QorSecretForms).
const CLASSIC_SCRIPTS = [
  {module: 'qrcode-generator', file: 'dist/qrcode.js'},
  {frontend: 'pbkdf2.js'},
  {frontend: 'secret_forms.js'},
];
const LISTS = ['firstname', 'lastname', 'fingerprint'];

function fail(message) {
  throw new Error(message);
}

function parseArguments(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    if (!name.startsWith('--') || i + 1 >= argv.length) fail(`bad argument ${name}`);
    options[name.slice(2)] = argv[i + 1];
  }
  for (const name of ['frontend', 'modules', 'wordlists', 'version', 'out']) {
    if (!options[name]) fail(`--${name} is required`);
  }
  if (!/^[0-9]+\.[0-9]+\.[0-9]+$/.test(options.version)) fail(`bad --version ${options.version}`);
  return options;
}

const read = (file) => fs.readFileSync(file, 'utf8');

// ---- Modules ----------------------------------------------------------------------

const IDENTIFIER = '[A-Za-z_$][\\w$]*';
const NAMED_IMPORT = /^import\s*\{([^}]*)\}\s*from\s*(['"])([^'"]+)\2\s*;?[ \t]*$/gm;
const NAMESPACE_IMPORT = new RegExp(
    `^import\\s*\\*\\s*as\\s+(${IDENTIFIER})\\s+from\\s*(['"])([^'"]+)\\2\\s*;?[ \\t]*$`, 'gm');
const EXPORTED_DECLARATION = new RegExp(
    `^export\\s+((?:async\\s+)?function\\s*\\*?\\s*|class\\s+|const\\s+)(${IDENTIFIER})`, 'gm');
const EXPORT_LIST = /^export\s*\{([^}]*)\}\s*;?[ \t]*$/gm;

// "a", "a as b" and so on, split at commas: [[local, exported], ...].
function namePairs(list, where) {
  return list.split(',').map((item) => item.trim()).filter((item) => item !== '').map((item) => {
    const match = new RegExp(`^(${IDENTIFIER})(?:\\s+as\\s+(${IDENTIFIER}))?$`).exec(item);
    if (!match) fail(`${where}: cannot read "${item}"`);
    return [match[1], match[2] || match[1]];
  });
}

class Bundle {
  constructor(frontendDir, modulesDir) {
    this.frontendDir = path.resolve(frontendDir);
    this.modulesDir = path.resolve(modulesDir);
    this.modules = new Map();  // absolute file -> module record
    this.order = [];
  }

  // The name a file goes by in the bundle: relative to the front end or to
  // node_modules, never an absolute path (the output must not depend on
  // where the tree lies).
  label(file) {
    for (const base of [this.modulesDir, this.frontendDir]) {
      const relative = path.relative(base, file);
      if (!relative.startsWith('..') && !path.isAbsolute(relative)) {
        return relative.split(path.sep).join('/');
      }
    }
    return fail(`${file} is outside the front end and its packages`);
  }

  resolve(specifier, from) {
    if (!specifier.endsWith('.js')) fail(`${this.label(from)}: import ${specifier} without .js`);
    const file = specifier.startsWith('./') || specifier.startsWith('../') ?
        path.resolve(path.dirname(from), specifier) :
        path.join(this.modulesDir, specifier);
    if (!fs.existsSync(file)) fail(`${this.label(from)}: ${specifier} not found`);
    return file;
  }

  // Reads a module and, before it, every module it imports (depth first, in
  // the order of the imports), so that `order` lists each after its imports.
  add(file, chain = []) {
    if (chain.includes(file)) {
      fail('import cycle: ' + [...chain, file].map((f) => this.label(f)).join(' -> '));
    }
    if (this.modules.has(file)) return this.modules.get(file);
    const label = this.label(file);
    const source = read(file);
    const imports = [];
    for (const match of source.matchAll(NAMED_IMPORT)) {
      imports.push({text: match[0], file: this.resolve(match[3], file),
                    names: namePairs(match[1], label)});
    }
    for (const match of source.matchAll(NAMESPACE_IMPORT)) {
      imports.push({text: match[0], file: this.resolve(match[3], file), namespace: match[1]});
    }
    imports.sort((a, b) => source.indexOf(a.text) - source.indexOf(b.text));
    for (const imported of imports) this.add(imported.file, [...chain, file]);

    const record = {file, label, source, imports, id: '__m' + this.order.length};
    record.exports = this.exportsOf(record);
    this.modules.set(file, record);
    this.order.push(record);
    return record;
  }

  // [[local, exported], ...] of a module; refuses the forms it does not know.
  exportsOf({label, source}) {
    const exports = [];
    for (const match of source.matchAll(EXPORTED_DECLARATION)) exports.push([match[2], match[2]]);
    for (const match of source.matchAll(EXPORT_LIST)) exports.push(...namePairs(match[1], label));
    const exported = new Set();
    for (const [, name] of exports) {
      if (exported.has(name)) fail(`${label}: ${name} exported twice`);
      exported.add(name);
    }
    return exports;
  }

  // A module as a function returning its exports.
  wrap(record) {
    let body = record.source;
    for (const imported of record.imports) {
      const target = this.modules.get(imported.file);
      let binding;
      if (imported.namespace) {
        binding = `const ${imported.namespace} = ${target.id};`;
      } else {
        const names = new Set(target.exports.map(([, exported]) => exported));
        for (const [name] of imported.names) {
          if (!names.has(name)) fail(`${record.label}: ${target.label} does not export ${name}`);
        }
        const fields = imported.names.map(([name, local]) => (name === local ? name : `${name}: ${local}`));
        binding = `const {${fields.join(', ')}} = ${target.id};`;
      }
      body = body.replace(imported.text, () => binding);  // a function: no $ patterns
    }
    body = body.replace(EXPORTED_DECLARATION, (match, kind, name) => kind + name);
    body = body.replace(EXPORT_LIST, '');
    body = body.replace(/^\/\/# sourceMappingURL=.*$/gm, '');
    const left = /^[ \t]*(import|export)\b(?!\s*\()(?!\.)/m.exec(body);
    if (left) {
      const line = body.slice(0, left.index).split('\n').length;
      fail(`${record.label}:${line}: cannot bundle this ${left[1]} statement`);
    }
    const fields = record.exports.map(([local, exported]) => `${exported}: ${local}`);
    return `// ==== module ${record.label}\n` +
           `const ${record.id} = (() => {\n${body.trimEnd()}\n` +
           `return Object.freeze({__proto__: null, ${fields.join(', ')}});\n})();\n`;
  }

  code() {
    return this.order.map((record) => this.wrap(record)).join('\n');
  }
}

// ---- The page ---------------------------------------------------------------------

function packageLine(modulesDir, name) {
  const info = JSON.parse(read(path.join(modulesDir, name, 'package.json')));
  return `${info.name} ${info.version} (${info.license})`;
}

function script(options) {
  const bundle = new Bundle(options.frontend, options.modules);
  bundle.add(path.join(bundle.frontendDir, ENTRY));
  const packages = [...new Set(bundle.order.map((r) => r.label).filter((l) => l.startsWith('@'))
                                   .map((l) => l.split('/').slice(0, 2).join('/')))].sort();
  const classic = CLASSIC_SCRIPTS.map((item) => {
    const file = item.module ? path.join(options.modules, item.module, item.file) :
                               path.join(options.frontend, item.frontend);
    if (item.module) packages.push(item.module);
    return `// ==== script ${item.module ? item.module + '/' + item.file : item.frontend}\n${read(file).trimEnd()}\n`;
  });
  const header = `// QOR-99 ${options.version} offline console. Packages built in: ` +
                 packages.map((name) => packageLine(options.modules, name)).join(', ') + '.\n';
  return `\n${header}${classic.join(';\n')};\n(() => {\n'use strict';\n${bundle.code()}})();\n`;
}

const FONT_URL = /url\("fonts\/([a-z0-9-]+)\.woff2"\)/g;

// The style sheets, with each font as a data: URL of its file from npm.
function style(options) {
  const css = STYLE_SHEETS.map((name) => read(path.join(options.frontend, name)).trimEnd()).join('\n\n');
  const fonts = css.replace(FONT_URL, (match, name) => {
    const family = name.slice(0, name.indexOf('-latin-'));
    const file = path.join(options.modules, '@fontsource', family, 'files', name + '.woff2');
    return `url("data:font/woff2;base64,${fs.readFileSync(file).toString('base64')}")`;
  });
  if (/url\((?!"data:)/.test(fonts)) fail('a style sheet refers to a file that is not built in');
  return `\n${fonts}\n`;
}

// The lists and their manifest as data blocks, byte for byte as the program has them.
function wordlists(options) {
  const manifest = read(path.join(options.wordlists, 'checksums.json')).trimEnd();
  const blocks = [`<script id="wordlist-manifest" type="application/json">` +
                  `${checkEmbeddable('checksums.json', manifest)}</script>`];
  for (const name of LISTS) {
    const text = checkEmbeddable(name + '.txt', read(path.join(options.wordlists, name + '.txt')));
    if (text.includes('\r')) fail(`${name}.txt has carriage returns, which the page would not keep`);
    blocks.push(`<script id="wordlist-${name}" type="text/plain">${text}</script>`);
  }
  return blocks.join('\n');
}

// Text that must not end or open anything inside a script or style element.
function checkEmbeddable(name, text) {
  for (const bad of ['</script', '<!--', '<script', '</style']) {
    if (text.toLowerCase().includes(bad)) fail(`${name} contains "${bad}"`);
  }
  return text;
}

const sha256 = (text) => "'sha256-" + crypto.createHash('sha256').update(text, 'utf8').digest('base64') + "'";

function build(options) {
  const code = checkEmbeddable('the script', script(options));
  const css = checkEmbeddable('the style sheet', style(options));
  const policy = [
    "default-src 'none'",
    `script-src ${sha256(code)}`,
    `style-src ${sha256(css)}`,
    'font-src data:',
    'img-src data:',
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
  const values = {
    VERSION: options.version,
    CSP: policy,
    STYLE: css,
    SCRIPT: code,
    WORDLISTS: wordlists(options),
  };
  const used = new Set();
  const page = read(path.join(options.frontend, TEMPLATE)).replace(/\{\{([A-Z]+)\}\}/g, (match, name) => {
    if (!(name in values)) fail(`${TEMPLATE}: unknown placeholder ${match}`);
    used.add(name);
    return values[name];
  });
  for (const name of Object.keys(values)) {
    if (!used.has(name)) fail(`${TEMPLATE}: no {{${name}}}`);
  }
  return page;
}

function main() {
  const options = parseArguments(process.argv.slice(2));
  const page = build(options);
  const temporary = options.out + '.tmp';
  fs.writeFileSync(temporary, page);
  fs.renameSync(temporary, options.out);
}

try {
  main();
} catch (e) {
  console.error('build_offline: ' + e.message);
  process.exit(1);
}
