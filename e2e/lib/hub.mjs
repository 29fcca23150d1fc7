// Helpers for driving the hub (velmora_central) as a person meets it: a real database service on
// a free loopback port, a working directory and LOCALAPPDATA of its own per run, services
// packaged from tools/sample-service and installed before the hub starts, and the page checks
// the hub's tests share (fields never rewritten while typed into, service processes).
import { execFile, spawn } from 'node:child_process';
import {
  mkdtempSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync,
} from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { before, after } from 'node:test';
import { launchChromium, startBrowserHost } from './ui_host.mjs';

const run = promisify(execFile);

export const HUB = process.env.VELMORA_CENTRAL;
export const AMBERLODE = process.env.AMBERLODE_SERVER;
export const INSTALL = process.env.HUB_E2E_INSTALL;

// A loopback port nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A main port for a database service or a hub whose block (the main port, the seven companion
// ports and the installed hub's market after it) nothing listens on right now. Below the kernel's
// range for outgoing connections (32768 and up), so that no client socket of a test running
// beside this one lands on the block before the service binds it.
export async function freeBlock() {
  const bindable = (port) => new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
  for (;;) {
    const main = 8 * (2500 + Math.floor(Math.random() * 1593));  // 20000–32736
    let free = true;
    for (let port = main; free && port < main + 9; port += 1) free = await bindable(port);
    if (free) return main;
  }
}

function answers(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Polls `done` (async or not) every 20 ms until it gives a truthy value or `timeoutMs` passes.
export async function waitFor(done, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await done();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A folder under `under` (the system temporary folder by default), removed by cleanup().
export function tempFolder(prefix, under = tmpdir()) {
  const path = mkdtempSync(join(under, prefix));
  return { path, cleanup: () => rmSync(path, { recursive: true, force: true }) };
}

// amberlode-server on a free loopback port with its data in `dir`; resolves once it answers.
export async function startAmberlode(dir, program = AMBERLODE) {
  const port = await freeBlock();
  const address = `127.0.0.1:${port}`;
  const child = spawn(program, [], {
    env: { ...process.env, AMBERLODE_LISTEN_ADDR: address, AMBERLODE_DATA_DIR: join(dir, 'data'),
      NO_COLOR: '1' },
    cwd: dir,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  try {
    await waitFor(async () => child.exitCode === null && answers(port), 'the database service',
      30000);
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}: ${err}`);
  }
  return {
    address,
    stop: () => new Promise((done) => {
      if (child.exitCode !== null) return done();
      child.once('exit', () => done());
      child.kill('SIGTERM');
    }),
  };
}

// One Chromium and one database service, its data in a temporary folder named from `prefix`,
// for every test of the calling file: registers that file's before and after hooks, so call it
// once at the file's top level. In `before`, `check` runs first and `prepare(dir)` once the
// folder exists, before the two start. The record's browser, amberlode and dir are set once
// `before` has run; `after` closes what was opened.
export function sharedBrowserAndAmberlode(
  { check, prefix = 'velmora-amberlode-e2e-', prepare } = {},
) {
  const peers = { browser: undefined, amberlode: undefined, dir: undefined };
  before(async () => {
    check?.();
    peers.dir = tempFolder(prefix);
    prepare?.(peers.dir.path);
    [peers.browser, peers.amberlode] =
      await Promise.all([launchChromium(), startAmberlode(peers.dir.path)]);
  });
  after(async () => {
    await peers.browser?.close();
    await peers.amberlode?.stop();
    peers.dir?.cleanup();
  });
  return peers;
}

// A working directory (where central.db lives) and a LOCALAPPDATA for the hub, under `under`
// (the system temporary folder by default).
export function hubFolders({ under } = {}) {
  const root = tempFolder('velmora-hub-e2e-', under);
  const folders = {
    root: root.path,
    cwd: join(root.path, 'cwd'),
    local: join(root.path, 'local'),
    services: join(root.path, 'local', 'Velmora-ULV', 'services'),
    cleanup: () => {
      killProcessesUnder(root.path);
      root.cleanup();
    },
  };
  mkdirSync(folders.cwd);
  mkdirSync(folders.local);
  return folders;
}

// Packages the sample service (or the service program `binary`) as a .vsp under `manifest` (id,
// name, description, icon) and installs it with the hub's installer into the folders'
// LOCALAPPDATA.
export async function installService(folders, { id, name, description, icon, binary },
  program = INSTALL) {
  const vsp = join(folders.root, `${id}.vsp`);
  const args = [vsp, id, name, description, icon, ...(binary ? [binary] : [])];
  const { stdout } = await run(program, args,
    { env: { ...process.env, LOCALAPPDATA: folders.local, NO_COLOR: '1' } });
  return stdout.trim();
}

// The hub in the browser host, in the folders, beside the database service at `address`; with
// `ownGroup`, leading a process group of its own as a job started from a terminal does.
export function startHub(folders, address,
  { env: extraEnv = {}, program = HUB, ownGroup = false } = {}) {
  return startBrowserHost(program, {
    cwd: folders.cwd,
    env: { LOCALAPPDATA: folders.local, AMBERLODE_LISTEN_ADDR: address, ...extraEnv },
    timeoutMs: 30000,
    ownGroup,
  });
}

// Pids of the processes whose executable lies under `dir` (the services the hub started).
export function processesUnder(dir) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`).startsWith(dir + '/')) found.push(Number(entry));
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

// Pids of the live processes whose environment holds `name`=`value`. A zombie shows no
// environment.
export function processesWithVariable(name, value) {
  const marker = `${name}=${value}`;
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(marker)) {
        found.push(Number(entry));
      }
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

// Every process of a service, wherever it went (a setsid grandchild, an orphan).
export function serviceProcesses(dataDir) {
  return processesWithVariable('VELMORA_DATA_DIR', dataDir);
}

export function killProcessesUnder(dir) {
  for (const pid of processesUnder(dir)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  // A service's network forwarder runs from the system's folders and outlives a service ended
  // without its hub: found by the record beside the service's (pid and start time).
  for (const record of forwarderRecordsUnder(dir)) {
    try {
      const { pid, start_time: startTime } = JSON.parse(readFileSync(record, 'utf8'));
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[19]) === startTime) process.kill(pid, 'SIGKILL');
    } catch {
      // Gone meanwhile, or no such record.
    }
  }
}

function forwarderRecordsUnder(dir, depth = 6) {
  const found = [];
  let entries = [];
  try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return found; }
  for (const entry of entries) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === '.vsp-net') found.push(path);
    else if (entry.isDirectory() && depth > 0) found.push(...forwarderRecordsUnder(path, depth - 1));
  }
  return found;
}

// An init script: counts every write of an input's or select's `value` made by script (the page
// shim applying the runtime's patches) per element, in window.__valueWrites(element). Typing and
// choosing go through the browser's own input path and are not counted.
export function countValueWrites() {
  const counts = new WeakMap();
  for (const proto of [HTMLInputElement.prototype, HTMLSelectElement.prototype,
    HTMLTextAreaElement.prototype]) {
    const own = Object.getOwnPropertyDescriptor(proto, 'value');
    Object.defineProperty(proto, 'value', {
      configurable: true,
      enumerable: own.enumerable,
      get() { return own.get.call(this); },
      set(v) {
        counts.set(this, (counts.get(this) ?? 0) + 1);
        own.set.call(this, v);
      },
    });
  }
  window.__valueWrites = (el) => counts.get(el) ?? 0;
}

// Types `text` into `locator` at full speed (no delay between keys), then checks that the page
// never wrote the field meanwhile and that, once the runtime is quiet, the field still holds
// exactly what was typed. `settled` waits for the runtime's answer (e.g. a button enabled).
export async function typeFast(locator, text, settled) {
  await locator.click();
  const before = await locator.evaluate((el) => window.__valueWrites(el));
  const start = await locator.inputValue();
  await locator.page().keyboard.type(text);
  if (settled) await settled();
  // Give batches still on their way a chance to arrive before judging.
  await locator.page().evaluate(() => new Promise((r) => setTimeout(r, 100)));
  const after = await locator.evaluate((el) => window.__valueWrites(el));
  const value = await locator.inputValue();
  return { writes: after - before, value, expected: start + text };
}
