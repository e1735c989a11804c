// What every browser test needs before its first check: a free port, the
// program started in web mode and seen to answer, Debian's Chromium launched
// through playwright-core, and nothing left behind when the test file ends
// (programs killed, temporary directories removed).
//
// Environment (set by CTest): QOR99_PROGRAM (the program), CHROMIUM (the
// browser; a test without it reports itself skipped), NODE_PATH (the
// directory holding playwright-core).
'use strict';

const {spawn, spawnSync} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// The exit status CTest reads as "skipped".
const SKIP_CODE = 77;
const ACCESS_TOKEN = /🔐 Access token: ([0-9a-f]{64})/;

// Whatever is still running or lying about when the test file ends goes with it.
const children = new Set();
const directories = new Set();
const clusters = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
  for (const stop of clusters) stop();
  for (const dir of directories) fs.rmSync(dir, {recursive: true, force: true});
});

// Ends the test file as skipped when the system's Chromium is not installed.
// Call it before requiring playwright-core or anything else only a browser
// test needs.
function requireChromium() {
  if (!fs.existsSync(CHROMIUM)) {
    console.error(`Chromium not found at ${CHROMIUM}; install it (scripts/deps test)`);
    process.exit(SKIP_CODE);
  }
  return CHROMIUM;
}

// Launches the system's Chromium, headless, through playwright-core.
async function launchChromium() {
  const {chromium} = require('playwright-core');
  return chromium.launch({
    executablePath: requireChromium(),
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run'
    ],
  });
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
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

// Resolves with the first truthy value `check` (which may be async) returns,
// asking again every `intervalMs`; rejects naming `what` once `timeoutMs` has
// passed without one. An exception from `check` ends the wait at once.
async function waitFor(check, {timeoutMs = 60000, what = 'condition', intervalMs = 50} = {}) {
  for (const deadline = Date.now() + timeoutMs;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// A fresh directory under the system's temporary directory, removed when the
// test file ends.
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  directories.add(dir);
  return dir;
}

// Whether `origin` answers GET /health with 200; over HTTPS the service's
// certificate is checked against `ca`. A probe that gets no answer in 5 s
// counts as "not yet".
function healthy(origin, ca) {
  if (!ca) {
    return fetch(origin + '/health', {signal: AbortSignal.timeout(5000)})
        .then((response) => response.ok, () => false);
  }
  return new Promise((resolve) => {
    const request = https.get(origin + '/health', {ca, timeout: 5000}, (response) => {
      response.resume();
      resolve(response.statusCode === 200);
    });
    request.on('error', () => resolve(false));
    request.on('timeout', () => request.destroy());
  });
}

// Starts the program (QOR99_PROGRAM unless `program` is given) in web mode
// with `args`, in `cwd` (a fresh temporary directory by default), and
// resolves once it has printed its access token and answers /health. `ca`
// (the certificate the program serves) makes the address https. Rejects,
// with the program's output so far, when it ends, cannot be started, or
// does not get there within `timeoutMs` for each of the two.
//
// The result: `child`; `dir` (its working directory); `origin`
// ("http://127.0.0.1:<port>"); `token`; `output()`, all it has written to
// stdout and stderr so far; `exited`, a promise of its {code, signal}; and
// `stop()`.
async function startProgram(
    {program = process.env.QOR99_PROGRAM, args = [], env = {}, cwd, ca, timeoutMs = 60000} = {}) {
  if (!program) throw new Error('QOR99_PROGRAM must be set');
  // Absolute, since the program runs in a directory of its own.
  program = path.resolve(program);
  const dir = cwd || tempDir('qor99-test-');
  const port = await freePort();
  const origin = `${ca ? 'https' : 'http'}://127.0.0.1:${port}`;
  const argv = ['--web', 'internal', '--listen', `127.0.0.1:${port}`, ...args];
  const child = spawn(
      program, argv, {cwd: dir, env: {...process.env, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
  children.add(child);
  let output = '';
  let failed = null;
  let ended = null;
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (text) => (output += text));
  }
  const exited = new Promise((resolve) => {
    // 'close' comes after all of the output has been read.
    child.once('close', (code, signal) => {
      children.delete(child);
      ended = {code, signal};
      resolve(ended);
    });
    child.once('error', (error) => {
      failed = error;
      if (child.pid === undefined) {
        children.delete(child);
        resolve((ended = {code: null, signal: null}));
      }
    });
  });
  const running = () => {
    if (failed) throw new Error(`cannot start ${program}: ${failed.message}`);
    if (ended) throw new Error(`the program ended (code ${ended.code}, signal ${ended.signal})`);
  };

  async function stop({timeoutMs: stopMs = 30000} = {}) {
    if (ended) return ended;
    child.kill('SIGTERM');
    try {
      return await waitFor(
          () => ended, {timeoutMs: stopMs, what: 'the program ending after SIGTERM'});
    } catch (e) {
      child.kill('SIGKILL');
      throw e;
    }
  }

  try {
    const token = await waitFor(() => {
      running();
      return (ACCESS_TOKEN.exec(output) || [])[1];
    }, {timeoutMs, what: 'the access token line'});
    await waitFor(async () => {
      running();
      return healthy(origin, ca);
    }, {timeoutMs, what: `an answer from ${origin}/health`, intervalMs: 100});
    return {child, dir, origin, token, output: () => output, exited, stop};
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(
        `${program} ${argv.join(' ')} (in ${dir}): ${e.message}\n` +
        `--- its output ---\n${output}`);
  }
}

// A throw-away PostgreSQL cluster: initdb in a fresh temporary directory (as
// the account nobody when the tests run as root, since the server refuses
// root), listening only on a Unix socket in that directory, without fsync.
// Resolves with {directory, newDatabase(), stop()}; newDatabase() makes an
// empty database and returns its connection URI. The cluster is stopped and
// removed when the test file ends, if not before. Ends the test file as
// skipped when PostgreSQL is not installed.
async function startPostgres() {
  const root = '/usr/lib/postgresql';
  const versions = fs.existsSync(root) ?
      fs.readdirSync(root)
          .filter((name) => /^[0-9]+$/.test(name) && fs.existsSync(path.join(root, name, 'bin/initdb')))
          .sort((a, b) => Number(b) - Number(a)) :
      [];
  if (versions.length === 0) {
    console.error('PostgreSQL not found under /usr/lib/postgresql; install it (scripts/deps test)');
    process.exit(SKIP_CODE);
  }
  const bin = path.join(root, versions[0], 'bin');
  const directory = tempDir('qor99-pg-');
  // [command, arguments] to run `command` as the cluster's owner.
  let asOwner = (command, args) => [command, args];
  if (process.getuid && process.getuid() === 0) {
    const id = (flag) => Number(spawnSync('id', [flag, 'nobody'], {encoding: 'utf8'}).stdout.trim());
    fs.chownSync(directory, id('-u'), id('-g'));
    asOwner = (command, args) => ['runuser', ['-u', 'nobody', '--', command, ...args]];
  }
  const run = (command, args) => {
    const all = asOwner(command, args);
    const result = spawnSync(all[0], all[1], {encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
    if (result.status !== 0) {
      throw new Error(`${command} ${args.join(' ')} failed: ${result.stdout}${result.stderr}${
          fs.existsSync(path.join(directory, 'server.log')) ?
              fs.readFileSync(path.join(directory, 'server.log'), 'utf8') :
              ''}`);
    }
    return result.stdout;
  };
  const data = path.join(directory, 'data');
  run(path.join(bin, 'initdb'), [
    `--pgdata=${data}`, '--username=qor99', '--auth=trust', '--encoding=UTF8', '--locale=C', '--no-sync',
  ]);
  const stop = () => {
    if (!clusters.has(stop)) return;
    clusters.delete(stop);
    const [command, args] =
        asOwner(path.join(bin, 'pg_ctl'), ['-D', data, '-m', 'immediate', '-w', '-t', '120', 'stop']);
    spawnSync(command, args, {stdio: 'ignore'});
  };
  clusters.add(stop);
  run(path.join(bin, 'pg_ctl'), [
    '-D', data, '-l', path.join(directory, 'server.log'), '-o',
    `-c listen_addresses='' -k ${directory} -c fsync=off -c full_page_writes=off`, '-w', '-t', '120',
    'start',
  ]);
  let databases = 0;
  const newDatabase = () => {
    const name = `test_${process.pid}_${++databases}`;
    run(path.join(bin, 'psql'),
        ['-X', '-q', '-h', directory, '-U', 'qor99', '-d', 'postgres', '-c', `CREATE DATABASE ${name}`]);
    return `postgresql://qor99@/${name}?host=${directory}`;
  };
  return {directory, newDatabase, stop};
}

// Several instances of the program (QOR99_PROGRAM) sharing one fresh
// database on a throw-away cluster (the schema migrated first), one data key
// and one access token, behind a proxy of our own on a free port that sends
// every request to an instance picked at random, streaming both ways (long
// polls included). Resolves with what `startProgram` gives, `origin` being
// the proxy's and `dir` null (the instances keep nothing in files that a
// test reads), plus `instances` (each as `startProgram` gives it) and
// `served` (how many requests the proxy sent to each so far), and
// `restart()`.
async function startSharedInstances({count = 2, args = [], timeoutMs = 60000} = {}) {
  const program = process.env.QOR99_PROGRAM;
  if (!program) throw new Error('QOR99_PROGRAM must be set');
  const cluster = await startPostgres();
  const uri = cluster.newDatabase();
  const shared = tempDir('qor99-shared-');
  const keyFile = path.join(shared, 'data-key');
  fs.writeFileSync(keyFile, crypto.randomBytes(32).toString('hex') + '\n', {mode: 0o600});
  const tokenFile = path.join(shared, 'access-token');
  const migrated = spawnSync(path.resolve(program), ['--database', uri, '--migrate'],
                             {encoding: 'utf8', cwd: shared, timeout: timeoutMs});
  if (migrated.status !== 0) {
    throw new Error(`--migrate failed: ${migrated.stdout}${migrated.stderr}`);
  }
  const common = ['--database', uri, '--data-key-file', keyFile, '--token-file', tokenFile, ...args];
  // One after the other: the first writes the token file the others read.
  const instances = [];
  for (let i = 0; i < count; i++) {
    instances.push(await startProgram({args: common, cwd: tempDir(`qor99-instance-${i}-`), timeoutMs}));
  }
  const served = instances.map(() => 0);
  const proxy = http.createServer((request, response) => {
    const pick = crypto.randomInt(instances.length);
    served[pick]++;
    const target = new URL(instances[pick].origin);
    const forward = http.request({
      host: target.hostname, port: target.port, method: request.method, path: request.url,
      headers: request.headers, agent: false,
    }, (reply) => {
      response.writeHead(reply.statusCode, reply.headers);
      reply.pipe(response);
    });
    forward.on('error', () => response.destroy());
    response.on('close', () => forward.destroy());
    request.pipe(forward);
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${proxy.address().port}`;
  // What the instances wrote before a restart.
  let earlier = '';
  async function stop() {
    proxy.closeAllConnections();
    proxy.close();
    for (const instance of instances) await instance.stop();
    cluster.stop();
  }
  // Stops every instance, then starts each again in its directory (on a new
  // port, behind the same proxy).
  async function restart() {
    for (const instance of instances) {
      await instance.stop();
      earlier += instance.output();
    }
    for (let i = 0; i < instances.length; i++) {
      instances[i] = await startProgram({args: common, cwd: instances[i].dir, timeoutMs});
    }
  }
  return {
    dir: null, origin, token: instances[0].token, instances, served, cluster, uri,
    output: () => earlier + instances.map((instance) => instance.output()).join(''), stop, restart,
  };
}

// A ZELK server stand-in on a free loopback port: records every request
// ({method, url, type, body}) and answers 200 with "{}". Resolves with
// {server, received, address ("127.0.0.1:<port>")}; close `server` when done.
function startZelk() {
  const received = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      received.push({method: request.method, url: request.url, type: request.headers['content-type'], body});
      response.writeHead(200, {'Content-Type': 'application/json'});
      response.end('{}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, received, address: `127.0.0.1:${server.address().port}`,
  })));
}

module.exports = {
  SKIP_CODE,
  requireChromium,
  launchChromium,
  freePort,
  waitFor,
  tempDir,
  startProgram,
  startPostgres,
  startSharedInstances,
  startZelk,
};
