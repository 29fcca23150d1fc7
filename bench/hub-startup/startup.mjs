// Start-up of the hub beside the UI layer's example app, measured the same way in the same run:
// from the moment the process is spawned to the first complete paint of its first screen, in
// the desktop host (GTK + WebKitGTK under a private Xvfb) and in the browser host (Debian's
// Chromium, already running, opens the page once the program prints its URL). Several rounds,
// interleaved, after one warm-up run of each; medians and the hub/example ratio per host. Then
// the resident memory of each program's processes (the program and its web processes in the
// desktop host; the program alone in the browser host, whose page lives in Chromium).
//
// First complete paint:
// - desktop: Xvfb keeps its framebuffer in a file (-fbdir); the screen is polled every few
//   milliseconds until it shows the page (not the bare window or the blank web view, which are
//   of one colour) unchanged for 1.5 s; the time is that of the first poll that saw this
//   settled screen (the page's overlay scrollbar, which fades on a timer of its own, is left
//   out of the comparison).
// - browser: a script in the page notes, after each DOM change, the end of the next frame
//   (requestAnimationFrame, then a task); once the first screen is there and the page has been
//   quiet for 500 ms, the last such time is the first complete paint.
// The hub runs a first run (fresh working directory and LOCALAPPDATA: the onboarding's first
// step) beside a database service that already answers, started here on a free loopback port
// (warm). In the desktop host it also runs cold: at a free port where nothing answers, so the hub
// starts the database service itself and waits until it answers, as on a person's first start.
//
// Usage: node bench/hub-startup/startup.mjs [build folder] [rounds]
//   (default target/release and 7; needs Xvfb, chromium and e2e/node_modules: scripts/setup)
// Targets: hub/example <= 1.3 in both hosts, hub under 1 s, every process under 200 MB; desktop
// cold start <= 1.15 x warm start and under 1 s.
import { spawn } from 'node:child_process';
import { closeSync, existsSync, openSync, readFileSync, readSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
createRequire(join(root, 'e2e', 'package.json')).resolve('playwright-core');
const { startBrowserHost, launchChromium } = await import(join(root, 'e2e', 'lib', 'ui_host.mjs'));
const { freePort, hubFolders, startAmberlode, tempFolder, waitFor } = await import(
  join(root, 'e2e', 'lib', 'hub.mjs'));

const build = resolve(process.argv[2] || join(root, 'target', 'release'));
const rounds = Number(process.argv[3] || 7);
const now = () => performance.timeOrigin + performance.now();
// Kills of the programs under measurement that are running now.
const running = new Set();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Both programs ask for 1400 x 900; without a window manager the window opens at (0, 0).
const kWindowWidth = 1400;
const kWindowHeight = 900;

function findProgram(name) {
  for (const candidate of [join(build, name), join(build, 'apps', 'central', name),
    join(build, 'libs', 'ui', 'hosts', name), join(build, 'libs', 'amberlode-service', name)]) {
    if (existsSync(candidate)) return candidate;
  }
  throw new Error(`${name} not found under ${build}`);
}

// --- Processes ---------------------------------------------------------------------------------

// The process and all its descendants, with their resident and proportional set sizes in MiB.
function memoryOf(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => {
    try {
      const status = readFileSync(`/proc/${p}/status`, 'utf8');
      const name = /^Name:\s+(.*)$/m.exec(status)[1];
      const rss = Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0) / 1024;
      let pss = 0;
      try {
        pss = Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))[1]) / 1024;
      } catch { /* not readable */ }
      out.push({ pid: p, name, rss, pss });
    } catch { /* gone */ }
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(pid);
  return out;
}

function stopChild(child) {
  return new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) return done();
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => { clearTimeout(kill); done(); });
    child.kill('SIGTERM');
  });
}

// --- Desktop: a private Xvfb whose framebuffer we read -----------------------------------------

async function startXvfb() {
  const dir = tempFolder('velmora-bench-fb-');
  for (let display = 91; display < 120; display++) {
    if (existsSync(`/tmp/.X11-unix/X${display}`) || existsSync(`/tmp/.X${display}-lock`)) continue;
    const xvfb = spawn('Xvfb', [`:${display}`, '-screen', '0', '1600x1000x24', '-fbdir', dir.path,
      '-nolisten', 'tcp', '-br', '-nocursor'], { stdio: 'ignore' });
    const file = join(dir.path, 'Xvfb_screen0');
    try {
      await waitFor(() => xvfb.exitCode === null && existsSync(`/tmp/.X11-unix/X${display}`) &&
        existsSync(file), 'Xvfb', 10000);
    } catch {
      await stopChild(xvfb);
      continue;
    }
    return { display: `:${display}`, screen: new Framebuffer(file),
      stop: async () => { await stopChild(xvfb); dir.cleanup(); } };
  }
  throw new Error('no free X display for Xvfb');
}

// The screen as Xvfb keeps it: an XWD file, mapped by the server and read here.
class Framebuffer {
  constructor(file) {
    this.fd = openSync(file, 'r');
    const header = Buffer.alloc(100);
    readSync(this.fd, header, 0, 100, 0);
    const headerSize = header.readUInt32BE(0);
    this.height = header.readUInt32BE(20);
    this.stride = header.readUInt32BE(48);
    const colours = header.readUInt32BE(76);
    this.offset = headerSize + colours * 12;
    this.frame = Buffer.alloc(this.stride * this.height);
  }

  read() {
    readSync(this.fd, this.frame, 0, this.frame.length, this.offset);
    return this.frame;
  }

  // Rows of the current frame that differ from `reference`. The window's last 20 columns are
  // left out: the page's overlay scrollbar fades in and out on a timer of its own.
  differingRows(reference, frame = this.read()) {
    const width = (kWindowWidth - 20) * 4;
    let rows = 0;
    for (let y = 0; y < this.height; y++) {
      const a = y * this.stride;
      if (frame.compare(reference, a, a + width, a, a + width) !== 0) rows++;
    }
    return rows;
  }

  // True while the window's area shows one colour (sampled every 8 pixels): nothing yet, the
  // bare window or the web view before the page's first paint.
  uniform(frame = this.read()) {
    const first = frame.readUInt32LE(0);
    for (let y = 0; y < kWindowHeight; y += 8) {
      for (let x = 0; x < kWindowWidth - 20; x += 8) {
        if (frame.readUInt32LE(y * this.stride + x * 4) !== first) return false;
      }
    }
    return true;
  }

  // True while the screen is black (sampled): no window drawn yet.
  blank() {
    const frame = this.read();
    for (let i = 0; i + 2 < frame.length; i += 4 * 997) {
      if (frame[i] || frame[i + 1] || frame[i + 2]) return false;
    }
    return true;
  }

  close() { closeSync(this.fd); }
}

// One desktop run: spawns the program and polls the screen until it shows the page (more than
// one colour) unchanged for 1.5 s; the first complete paint is the first poll that saw that
// screen. Then measures the program's memory and ends it.
async function desktopRun(program, env, cwd, xvfb) {
  const t0 = now();
  const child = spawn(program, [], {
    cwd, env: { ...process.env, ...env, DISPLAY: xvfb.display, VELMORA_UI: 'desktop', NO_COLOR: '1' },
    stdio: 'ignore',
  });
  const kill = () => child.kill('SIGKILL');
  running.add(kill);
  child.once('exit', () => running.delete(kill));
  let firstPixels = null;
  let paint = null;
  let last = null;
  const deadline = t0 + 30000;
  for (;;) {
    const t = now();
    if (t > deadline) {
      await stopChild(child);
      throw new Error(`${program}: the screen never settled`);
    }
    const frame = xvfb.screen.read();
    if (firstPixels === null && !xvfb.screen.blank()) firstPixels = t - t0;
    if (firstPixels !== null && (last === null || xvfb.screen.differingRows(last, frame) > 0)) {
      last = Buffer.from(frame);
      paint = t - t0;
    } else if (last !== null && t - t0 - paint > 1500 && !xvfb.screen.uniform(last)) {
      break;
    }
    await sleep(2);
  }
  await sleep(1000);
  const memory = memoryOf(child.pid);
  await stopChild(child);
  // The web processes end on their own once the window's process is gone.
  const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
  try {
    await waitFor(() => memory.every((p) => !alive(p.pid)), 'the web processes to end', 10000);
  } catch {
    for (const p of memory) if (alive(p.pid)) process.kill(p.pid, 'SIGKILL');
  }
  return { paint, firstPixels, memory };
}

// --- Browser host --------------------------------------------------------------------------------

// In the page: after each DOM change, the end of the next frame, as a time since the epoch.
function paintProbe() {
  const stamp = () => performance.timeOrigin + performance.now();
  window.__lastChange = 0;
  window.__lastPaint = 0;
  let waiting = false;
  new MutationObserver(() => {
    window.__lastChange = stamp();
    if (waiting) return;
    waiting = true;
    requestAnimationFrame(() => setTimeout(() => {
      waiting = false;
      window.__lastPaint = stamp();
    }, 0));
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

async function browserRun(program, env, cwd, context, ready) {
  const t0 = now();
  const host = await startBrowserHost(program, { env, cwd, timeoutMs: 30000 });
  const kill = () => process.kill(host.pid, 'SIGKILL');
  running.add(kill);
  const page = await context.newPage();
  try {
    await page.addInitScript(paintProbe);
    await page.goto(host.url);
    await page.waitForSelector(ready, { timeout: 30000 });
    await page.waitForFunction(() => window.__lastPaint > window.__lastChange &&
      performance.timeOrigin + performance.now() - window.__lastChange > 500, null,
    { timeout: 30000, polling: 50 });
    const paint = (await page.evaluate(() => window.__lastPaint)) - t0;
    const memory = memoryOf(host.pid);
    return { paint, memory };
  } finally {
    await page.close();
    await host.stop();
    running.delete(kill);
  }
}

// --- The run ---------------------------------------------------------------------------------------

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const programs = {
  hub: { exe: findProgram('velmora_central'), ready: '[placeholder="Nom / pseudo"]' },
  example: { exe: findProgram('ui_example'), ready: '#counter-value' },
};
programs.cold = programs.hub;
const amberlodeDir = tempFolder('velmora-bench-amberlode-');
let amberlode;
let xvfb;
let browser;

// A fresh working directory and LOCALAPPDATA per run: every hub run is a first run.
async function once(which, host) {
  const folders = hubFolders();
  // Cold: nothing answers at the address, and the hub stops the service it started when it ends.
  const address = which === 'cold' ? `127.0.0.1:${await freePort()}` : amberlode.address;
  const env = { LOCALAPPDATA: folders.local, AMBERLODE_LISTEN_ADDR: address,
    XDG_DATA_HOME: join(folders.local, 'xdg-data'), XDG_CACHE_HOME: join(folders.local, 'xdg-cache') };
  try {
    return host === 'desktop'
      ? await desktopRun(programs[which].exe, env, folders.cwd, xvfb)
      : await browserRun(programs[which].exe, env, folders.cwd, browser.context, programs[which].ready);
  } finally {
    folders.cleanup();
  }
}

const results = {};
const memory = {};
// What this run started ends with it, also when it is interrupted.
let cleaning = null;
function cleanup() {
  cleaning ??= (async () => {
    for (const kill of running) kill();
    await browser?.close();
    await xvfb?.stop();
    await amberlode?.stop();
    amberlodeDir.cleanup();
  })();
  return cleaning;
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => cleanup().finally(() => process.exit(130)));
}
process.stdout.on('error', () => cleanup().finally(() => process.exit(1)));
try {
  amberlode = await startAmberlode(amberlodeDir.path, findProgram('amberlode-server'));
  xvfb = await startXvfb();
  browser = await launchChromium();
  for (const which of ['hub', 'example']) {
    // Warm-up runs: the programs and their libraries in the page cache.
    await once(which, 'desktop');
    await once(which, 'browser');
    results[which] = { desktop: [], browser: [], firstPixels: [] };
  }
  await once('cold', 'desktop');
  results.cold = { desktop: [], browser: [], firstPixels: [] };
  const plan = [];
  for (const which of ['hub', 'example']) for (const host of ['desktop', 'browser']) plan.push([which, host]);
  plan.push(['cold', 'desktop']);
  for (let r = 0; r < rounds; r++) {
    // Rotate the order so that neither program always follows the other.
    const order = plan.map((_, i) => plan[(i + r) % plan.length]);
    for (const [which, host] of order) {
      const run = await once(which, host);
      results[which][host].push(run.paint);
      if (run.firstPixels !== undefined && run.firstPixels !== null) {
        results[which].firstPixels.push(run.firstPixels);
      }
      memory[`${which} ${host}`] = run.memory;
    }
    process.stderr.write(`round ${r + 1}/${rounds} done\n`);
  }
} finally {
  await cleanup();
}

const fmt = (ms) => `${ms.toFixed(0).padStart(5)} ms`;
console.log(`hub start-up: process start → first complete paint of the first screen, ` +
  `median of ${rounds} interleaved rounds`);
let ok = true;
for (const host of ['desktop', 'browser']) {
  const hub = median(results.hub[host]);
  const example = median(results.example[host]);
  const ratio = hub / example;
  ok = ok && ratio <= 1.3 && hub < 1000;
  console.log(`  ${host.padEnd(8)} hub ${fmt(hub)}   example ${fmt(example)}   ` +
    `hub/example ${ratio.toFixed(2)} (≤ 1.3: ${ratio <= 1.3 ? 'yes' : 'no'}; ` +
    `hub < 1 s: ${hub < 1000 ? 'yes' : 'no'})`);
  console.log(`           hub runs [${results.hub[host].map((x) => x.toFixed(0)).join(', ')}]` +
    `  example runs [${results.example[host].map((x) => x.toFixed(0)).join(', ')}]`);
}
{
  const cold = median(results.cold.desktop);
  const warm = median(results.hub.desktop);
  const ratio = cold / warm;
  ok = ok && ratio <= 1.15 && cold < 1000;
  console.log(`  desktop  cold ${fmt(cold)}   warm ${fmt(warm)}   cold/warm ${ratio.toFixed(2)} ` +
    `(≤ 1.15: ${ratio <= 1.15 ? 'yes' : 'no'}; cold < 1 s: ${cold < 1000 ? 'yes' : 'no'})`);
  console.log(`           cold runs [${results.cold.desktop.map((x) => x.toFixed(0)).join(', ')}]`);
}
console.log(`  desktop, first pixels of the window: hub ${fmt(median(results.hub.firstPixels))}` +
  `   example ${fmt(median(results.example.firstPixels))}`);
console.log('resident memory after the first screen (last round; MiB, RSS / PSS):');
for (const [key, processes] of Object.entries(memory)) {
  const total = processes.reduce((a, p) => a + p.rss, 0);
  const totalPss = processes.reduce((a, p) => a + p.pss, 0);
  const largest = Math.max(...processes.map((p) => p.rss));
  ok = ok && largest < 200;
  console.log(`  ${key.padEnd(16)} ${processes.map((p) => `${p.name} ${p.rss.toFixed(0)}/${p.pss.toFixed(0)}`)
    .join(', ')}   (sum RSS ${total.toFixed(0)}, sum PSS ${totalPss.toFixed(0)}; ` +
    `every process < 200 MB: ${largest < 200 ? 'yes' : 'no'})`);
}
console.log(ok ? 'all targets met' : 'some targets missed');
