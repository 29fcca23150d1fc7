// Helpers for driving a program that runs the UI layer's browser host: start it, read the URL
// it prints, and open Debian's Chromium (never a downloaded browser) with a fresh profile.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
const URL_LINE = /^Velmora UI: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))$/m;

// Starts `exe` with the browser host (in `cwd` when given; with `ownGroup`, leading a process
// group of its own) and resolves once it printed its URL.
// Returns { url, port, token, origin, pid, output(), errors(), ended(), stop() }.
export function startBrowserHost(exe, { env = {}, cwd, timeoutMs = 10000, ownGroup = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(exe, [], {
      cwd,
      env: { ...process.env, VELMORA_UI: 'browser', NO_COLOR: '1', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      // A session and process group of its own, as a shell's job in a terminal has.
      detached: ownGroup,
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no URL within ${timeoutMs} ms; stdout: ${out}; stderr: ${err}`));
    }, timeoutMs);
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`exited early (${code ?? signal}); stdout: ${out}; stderr: ${err}`));
    });
    let found = false;
    child.stdout.on('data', (d) => {
      out += d;
      if (found) return;
      const m = URL_LINE.exec(out);
      if (!m) return;
      found = true;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      const port = Number(m[2]);
      resolve({
        url: m[1],
        port,
        token: m[3],
        origin: `http://127.0.0.1:${port}`,
        pid: child.pid,
        output: () => out,
        errors: () => err,
        // Resolves with the exit code (or signal) once it has ended, without signalling it.
        ended: () => new Promise((done) => {
          if (child.exitCode !== null || child.signalCode !== null) {
            return done(child.exitCode ?? child.signalCode);
          }
          child.once('exit', (code, signal) => done(code ?? signal));
        }),
        // Sends SIGTERM and resolves with the exit code (it must stop on its own).
        stop: () => new Promise((done) => {
          if (child.exitCode !== null) return done(child.exitCode);
          const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
          child.once('exit', (code, signal) => { clearTimeout(kill); done(code ?? signal); });
          child.kill('SIGTERM');
        }),
      });
    });
  });
}

// Chromium with a fresh user-data folder; close() removes the folder.
export async function launchChromium(extraArgs = []) {
  const profile = mkdtempSync(join(tmpdir(), 'velmora-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...extraArgs,
    ],
  });
  // A failing wait should fail the test in seconds, not hang it.
  context.setDefaultTimeout(10000);
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the host's page and waits until the runtime's tree is there (`ready` is a selector).
// `init`, when given, runs in the page before the shim (see holdPatches).
export async function openPage(context, url, ready, init) {
  const page = await context.newPage();
  if (init) await page.addInitScript(init);
  await page.goto(url);
  await page.waitForSelector(ready);
  return page;
}

// An init script for openPage: while window.__holdPatches is true, patch batches from the host
// wait in the page; window.__heldBatches() counts them and window.__releasePatches() applies
// them in order. It stands for a runtime or a network slower than the person typing.
// window.__injectBatch(text) hands the shim a batch as if the host had sent it.
export function holdPatches() {
  const held = [];
  window.__holdPatches = false;
  window.__heldBatches = () => held.length;
  window.__releasePatches = () => {
    window.__holdPatches = false;
    for (const [listener, target, event] of held.splice(0)) listener.call(target, event);
  };
  const add = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, listener, options) {
    if (type !== 'message') return add.call(this, type, listener, options);
    window.__injectBatch = (data) => listener.call(this, new MessageEvent('message', { data }));
    return add.call(this, type, function (event) {
      if (window.__holdPatches) held.push([listener, this, event]);
      else listener.call(this, event);
    }, options);
  };
}
