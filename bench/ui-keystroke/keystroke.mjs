// Keystroke latency of the UI layer in the browser host: from a key press in a controlled field
// (#name-input of the example app) to the DOM updated by the runtime's answer (#name-echo shows
// the new value). Measured inside the page with performance.now(), keydown → mutation, over
// 200 key presses after 20 warm-up presses, in Debian's Chromium driven by playwright-core.
// Prints p50/p95 per run; the target is p95 under 16 ms (one frame).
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

console.log(`ui keystroke → DOM updated, ${presses} presses (browser host, Chromium)`);
for (const run of runs) {
  const samples = await measure(run.args);
  const at = (q) => samples[Math.min(samples.length - 1, Math.ceil(q * samples.length) - 1)];
  const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
  console.log(`  ${run.name.padEnd(28)} p50 ${at(0.5).toFixed(2)} ms   p95 ${at(0.95).toFixed(2)} ms` +
    `   max ${samples[samples.length - 1].toFixed(2)} ms   mean ${mean.toFixed(2)} ms` +
    `   (p95 < 16 ms: ${at(0.95) < 16 ? 'yes' : 'no'})`);
}
