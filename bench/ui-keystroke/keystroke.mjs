// Keystroke latency of the UI layer in the browser host: from a key press in a controlled field
// (#name-input of the example app) to the DOM updated by the runtime's answer (#name-echo shows
// the new value). Measured inside the page with performance.now(), keydown → mutation, over
// 200 key presses after 20 warm-up presses, in Debian's Chromium driven by playwright-core.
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

const host = await startBrowserHost(exe);
const browser = await launchChromium();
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
    await page.waitForFunction((n) => window.__latencies.length === n, i + 1, { polling: 'raf' });
  }
  const all = await page.evaluate(() => window.__latencies);
  const samples = all.slice(warmup).sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.ceil(q * samples.length) - 1)];
  const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
  console.log(`ui keystroke → DOM updated, ${samples.length} presses (browser host, Chromium)`);
  console.log(`  p50 ${at(0.5).toFixed(2)} ms   p95 ${at(0.95).toFixed(2)} ms   ` +
    `max ${samples[samples.length - 1].toFixed(2)} ms   mean ${mean.toFixed(2)} ms`);
  console.log(`  target: p95 under 16 ms (one frame): ${at(0.95) < 16 ? 'met' : 'NOT met'}`);
} finally {
  await browser.close();
  await host.stop();
}
