// Keystroke latency of the UI layer in the browser host: from a key press in a controlled field
// (#name-input of the example app) to the DOM updated by the runtime's answer (#name-echo shows
// the new value). Measured inside the page with performance.now(), keydown → mutation, over
// 200 key presses after 20 warm-up presses, in Debian's Chromium driven by playwright-core.
// Beside it, the layer's own share: the host's round trip for the same key (its keydown and
// input messages in, the answering patch batch out) timed by a bare WebSocket client on
// loopback, without a browser. Prints p50/p95 per run; the targets are a p95 under 16 ms (one
// frame) for the whole and under 5 ms for the layer's share.
//
// Usage: node bench/ui-keystroke/keystroke.mjs [path/to/ui_example] [presses]
//   (default: target/release/ui_example; run scripts/setup first for e2e/node_modules)
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join, resolve } from 'node:path';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
// playwright-core is installed once, for the end-to-end tests.
createRequire(join(root, 'e2e', 'package.json')).resolve('playwright-core');
const { startBrowserHost, launchChromium, openPage } = await import(
  join(root, 'e2e', 'lib', 'ui_host.mjs'));
const { openSocket } = await import(join(root, 'e2e', 'lib', 'raw_ws.mjs'));

const exe = process.argv[2] || process.env.VELMORA_UI_EXAMPLE ||
  join(root, 'target', 'release', 'ui_example');
const presses = Number(process.argv[3] || 200);
const warmup = 20;

// Two runs: Chromium as it comes, and with --disable-frame-rate-limit. After a key press
// headless Chromium runs the page's network tasks only once the next frame (60 Hz) is produced,
// so the first run is bounded below by that frame; the second shows the layer's own latency.
const runs = [
  { name: 'Chromium defaults', args: [] },
  { name: '--disable-frame-rate-limit', args: ['--disable-frame-rate-limit'] },
];

async function measure(args) {
  const host = await startBrowserHost(exe);
  const browser = await launchChromium(args);
  try {
    const page = await openPage(browser.context, host.url, '#name-input');
    await page.evaluate(() => {
      window.__latencies = [];
      let started = null;
      document.addEventListener('keydown', () => { started = performance.now(); }, true);
      const echo = document.querySelector('#name-echo');
      new MutationObserver(() => {
        if (started === null) return;
        window.__latencies.push(performance.now() - started);
        started = null;
      }).observe(echo, { childList: true, characterData: true, subtree: true });
    });
    await page.focus('#name-input');
    const letters = 'abcdefghijklmnopqrstuvwxyz';
    for (let i = 0; i < warmup + presses; i++) {
      await page.keyboard.press(letters[i % letters.length]);
      await page.waitForFunction((n) => window.__latencies.length === n, i + 1);
    }
    const all = await page.evaluate(() => window.__latencies);
    return all.slice(warmup).sort((a, b) => a - b);
  } finally {
    await browser.close();
    await host.stop();
  }
}

// The host's round trip per key, as the page would send it: keydown, then input with the grown
// value and its event number; timed until the answering batch (the new echo) is back.
async function measureHost() {
  const host = await startBrowserHost(exe);
  let socket;
  try {
    socket = await openSocket(host.port, `/ws?token=${host.token}`,
      { Host: `127.0.0.1:${host.port}`, Origin: host.origin });
    const tree = JSON.parse(await socket.next());
    const named = tree.find((op) => op[0] === 'attr' && op[2] === 'id' && op[3] === 'name-input');
    if (!named) throw new Error('no #name-input in the page tree');
    const node = named[1];
    const letters = 'abcdefghijklmnopqrstuvwxyz';
    const samples = [];
    let value = '';
    for (let i = 0; i < warmup + presses; i++) {
      const key = letters[i % letters.length];
      value += key;
      const started = performance.now();
      socket.send(JSON.stringify({ node, type: 'keydown', key }));
      socket.send(JSON.stringify({ node, type: 'input', value, seq: i + 1 }));
      await socket.next();
      if (i >= warmup) samples.push(performance.now() - started);
    }
    return samples.sort((a, b) => a - b);
  } finally {
    socket?.close();
    await host.stop();
  }
}

function report(name, samples, target) {
  const at = (q) => samples[Math.min(samples.length - 1, Math.ceil(q * samples.length) - 1)];
  const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
  console.log(`  ${name.padEnd(36)} p50 ${at(0.5).toFixed(2)} ms   p95 ${at(0.95).toFixed(2)} ms` +
    `   max ${samples[samples.length - 1].toFixed(2)} ms   mean ${mean.toFixed(2)} ms` +
    `   (p95 < ${target} ms: ${at(0.95) < target ? 'yes' : 'no'})`);
}

console.log(`ui keystroke → DOM updated, ${presses} presses (browser host, Chromium)`);
for (const run of runs) report(run.name, await measure(run.args), 16);
report('layer share: host round trip', await measureHost(), 5);
