// Input latency of the hub while it does blocking work (the key digest of a sign-up and of a
// sign-in, starting and stopping an installed service, installing one from the market), in the
// browser host with Debian's Chromium. Measured inside the page with performance.now(): from the
// key press (or the pointer press) to the first DOM change that shows the runtime's answer to it.
//
// - sign-up: "🖋️ Signer" is clicked, then keys go into the key confirmation field while the
//   digest runs: a letter makes the two keys differ, Backspace makes them match again, and the
//   status line under the field answers each key. Until the questionnaire shows.
// - sign-in: "🚪 Entrer" is clicked with a wrong key, then the e-mail chip and "Continuer" are
//   clicked in turn while the check runs (the sign-in screen has no field whose keys the page
//   answers; these clicks are the interactions it has). Until the error line is back.
// - start and stop: "Lancer" (or "Arrêter") is clicked on the sample service's page, then keys go
//   into the header's search box, each a change of the hub's state, until the page shows the
//   service's new status (drawn as soon as the start or stop is over). The latency counted is
//   that of the keys typed while the start or stop runs.
// - install: "Installer" is clicked on Plenvo's market page, with tools/market-server serving
//   a Plenvo package made here that carries some MiB of random bytes, so that its download,
//   checksum and unpacking last long enough for several keys; then keys go into the header's
//   search box as for start and stop, until the page shows "Désinstaller". Nothing on the market
//   page shows these keys, and the install's end is drawn without one (its status is reactive,
//   a launch's is not); so the keys come every 20 ms instead of 250, and the figure, the time
//   from the latest key to the installed state drawn, is at most the pace plus any stall of the
//   runtime behind the install's work. Uninstalled, and the market tab shown anew (which forgets
//   the finished install), between rounds.
// Every key is pressed once the answer to the previous one is there (or after 250 ms without
// one). Prints p50/p95/max per kind; the target is p95 under 50 ms.
//
// Usage: node bench/hub-keystroke/keystroke.mjs [build folder] [rounds]
//   (default target/release and 12; needs chromium and e2e/node_modules: scripts/setup)
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, cpSync, existsSync, mkdirSync, openSync, writeSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
createRequire(join(root, 'e2e', 'package.json')).resolve('playwright-core');
const { launchChromium } = await import(join(root, 'e2e', 'lib', 'ui_host.mjs'));
const { hubFolders, installService, startAmberlode, startHub, tempFolder, waitFor } = await import(
  join(root, 'e2e', 'lib', 'hub.mjs'));
const { startMarketServer } = await import(join(root, 'e2e', 'lib', 'peers.mjs'));

const build = resolve(process.argv[2] || join(root, 'target', 'release'));
const rounds = Number(process.argv[3] || 12);
const program = (...parts) => {
  const path = join(build, ...parts);
  if (!existsSync(path)) throw new Error(`${path} is missing: build first`);
  return path;
};
const HUB = program('velmora_central');
const KEY = 'Brume-d-Ete-7';
const BALLAST_MIB = 96;

// In the page: the time of the latest key or pointer press, and a sample each time the DOM
// changes so that `__expectText` holds (once per press).
function probe() {
  const p = { input: null, samples: [], text: null, present: true };
  window.__probe = p;
  for (const type of ['keydown', 'pointerdown']) {
    document.addEventListener(type, () => { p.input = performance.now(); }, true);
  }
  const holds = () => p.text !== null &&
    document.body.innerText.includes(p.text) === p.present;
  new MutationObserver(() => {
    if (p.input === null || !holds()) return;
    p.samples.push(performance.now() - p.input);
    p.input = null;
    p.text = null;
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  window.__expectText = (text, present = true) => {
    p.text = text;
    p.present = present;
    p.input = null;
    return p.samples.length;
  };
  window.__clickButton = (label) => {
    const b = [...document.querySelectorAll('button')].find((e) => e.textContent === label);
    b.click();
    return performance.now();
  };
}

const button = (page, name) => page.getByRole('button', { name, exact: true });
const field = (page, placeholder) => page.getByPlaceholder(placeholder, { exact: true });
const shows = (page, text) => page.evaluate((t) => document.body.innerText.includes(t), text);

// Presses `key` and waits for the sample it should bring; false when none came in `patience` ms.
async function pressAndWait(page, key, text, present = true, patience = 250) {
  const before = await page.evaluate(([t, p]) => window.__expectText(t, p), [text, present]);
  await page.keyboard.press(key);
  try {
    await page.waitForFunction((n) => window.__probe.samples.length > n, before,
      { timeout: patience, polling: 'raf' });
    return true;
  } catch {
    return false;
  }
}

async function clickAndWait(page, locator, text) {
  const before = await page.evaluate((t) => window.__expectText(t), text);
  await locator.click();
  await page.waitForFunction((n) => window.__probe.samples.length > n, before, { polling: 'raf' });
}

const samples = { 'sign-up (keys)': [], 'sign-in (clicks)': [], 'start/stop (keys)': [],
  'install (keys)': [] };
const durations = { 'sign-up': [], 'sign-in': [], start: [], stop: [], install: [] };
const take = (page) => page.evaluate(() => window.__probe.samples.splice(0));

async function signUp(page, i) {
  await field(page, 'Nom / pseudo').fill(`Brann ${i}`);
  await button(page, 'Continuer').click();
  await field(page, 'Adresse e-mail').fill(`brann${i}@velmora.test`);
  await button(page, 'Continuer').click();
  await field(page, 'Mot de passe').fill(KEY);
  await field(page, 'Confirmer la clé').fill(KEY);
  await page.getByText('✓ Les clés correspondent').waitFor();
  await field(page, 'Confirmer la clé').focus();
  await page.keyboard.press('End');
  await take(page);
  const clicked = await page.evaluate(() => window.__clickButton('🖋️ Signer'));
  for (let k = 0; !(await shows(page, 'Pour que je te connaisse')); k++) {
    if (k % 2 === 0) await pressAndWait(page, 'x', 'Les deux clés ne correspondent pas.');
    else await pressAndWait(page, 'Backspace', '✓ Les clés correspondent');
  }
  durations['sign-up'].push(await page.evaluate((t) => performance.now() - t, clicked));
  samples['sign-up (keys)'].push(...await take(page));
  await button(page, 'Passer toutes les questions et entrer directement').click();
  await page.getByText('Velmora Central v0.2.0').waitFor();
}

async function resetStore(page, name) {
  await page.locator('header button', { hasText: name }).click();
  await button(page, 'Réinitialiser le ULV (tests)').click();
  await button(page, 'Effacer').click();
  await field(page, 'Nom / pseudo').waitFor();
}

async function signInAttempt(page, key) {
  const keyField = field(page, 'Mot de passe');
  await keyField.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.type(key);
  await take(page);
  const clicked = await page.evaluate(() => window.__clickButton('🚪 Entrer'));
  const entered = key === KEY;
  for (;;) {
    if (entered && await shows(page, 'Velmora Central v0.2.0')) break;
    if (!entered && await shows(page, 'Clé incorrecte ou compte inconnu.') &&
      !(await button(page, '🚪 Entrer').isDisabled())) break;
    if (entered) continue;
    await clickAndWait(page, page.getByText('changer', { exact: true }), 'Utiliser un autre compte');
    await clickAndWait(page, button(page, 'Continuer'), 'changer');
  }
  durations['sign-in'].push(await page.evaluate((t) => performance.now() - t, clicked));
  if (!entered) samples['sign-in (clicks)'].push(...await take(page));
}

// Clicks `label` and presses keys into the header's search box until the page shows `done`.
async function keysUntil(page, label, done, kind, duration, patience) {
  await field(page, 'Rechercher dans le magasin').focus();
  await take(page);
  const clicked = await page.evaluate((l) => window.__clickButton(l), label);
  for (let k = 0; ; k++) {
    if (await pressAndWait(page, k % 2 === 0 ? 'q' : 'Backspace', done, true, patience)) break;
    // Drawn on its own between two keys (an install's end, a start or stop once over): this
    // key brought nothing new, and the round ends here.
    if (await shows(page, done)) break;
    if (k === 4000) throw new Error(`"${done}" not shown after "${label}"`);
  }
  // The search box back to empty, for the next round.
  if ((await field(page, 'Rechercher dans le magasin').inputValue()) !== '') {
    await page.keyboard.press('Backspace');
  }
  durations[duration].push(await page.evaluate((t) => performance.now() - t, clicked));
  samples[kind].push(...await take(page));
}

const startStop = (page, label, status) => keysUntil(page, label, status, 'start/stop (keys)',
  label === 'Lancer' ? 'start' : 'stop');

// Plenvo 0.1.0 as the demo package has it, plus BALLAST_MIB MiB of random bytes (which no
// compression shrinks), as the only package of a new folder for the market server.
function bigPackage(dir) {
  const stage = join(dir, 'stage');
  cpSync(program('tools', 'market-server', 'demo', 'plenvo-0.1.0'), stage, { recursive: true });
  const fd = openSync(join(stage, 'ballast.bin'), 'w');
  for (let i = 0; i < BALLAST_MIB; i++) writeSync(fd, randomBytes(1 << 20));
  closeSync(fd);
  const packages = join(dir, 'packages');
  mkdirSync(packages);
  execFileSync('cmake', ['-E', 'tar', 'cf', join(packages, 'plenvo-0.1.0.vsp'), '--format=zip',
    'service.manifest.json', 'bin/sample-service', 'ballast.bin'], { cwd: stage });
  return packages;
}

// The market tab made anew (it keeps a finished install's status until then), Plenvo's page.
async function openPlenvo(page) {
  await button(page, 'SALON').click();
  await page.getByText('Chat Tuvi').waitFor();
  await button(page, 'SERVICES').click();
  await page.locator('aside button', { hasText: 'Découvrir' }).click();
  await page.locator('h3', { hasText: 'Plenvo' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('button')]
    .some((b) => b.textContent === 'Installer' && !b.disabled));
}

async function install(page, services) {
  await openPlenvo(page);
  await keysUntil(page, 'Installer', 'Désinstaller', 'install (keys)', 'install', 20);
  await button(page, 'Désinstaller').click();
  await waitFor(() => !existsSync(join(services, 'plenvo')), 'Plenvo uninstalled');
}

const amberlodeDir = tempFolder('velmora-bench-amberlode-');
const amberlode = await startAmberlode(amberlodeDir.path, program('amberlode-server'));
const marketDir = tempFolder('velmora-bench-market-');
const market = await startMarketServer({ packages: bigPackage(marketDir.path),
  program: program('market-server'), signingKey: program('market-demo-signing.pem') });
const hubEnv = { VELMORA_ORIGIN_URL: market.origin };
const folders = hubFolders();
const browser = await launchChromium();
let hub;
try {
  await installService(folders, { id: 'carnet-bench', name: 'Carnet', description: 'Notes',
    icon: '📓' }, program('tests', 'helpers', 'hub_e2e_install_service'));
  hub = await startHub(folders, amberlode.address, { program: HUB, env: hubEnv });
  let page = await browser.context.newPage();
  await page.addInitScript(probe);
  await page.goto(hub.url);
  for (let i = 0; i < rounds; i++) {
    await signUp(page, i);
    if (i + 1 < rounds) await resetStore(page, `Brann ${i}`);
  }

  // The library, then the sample service's page.
  await button(page, '+').click();
  await page.locator('h3', { hasText: 'Carnet' }).click();
  await button(page, 'Lancer').waitFor();
  for (let i = 0; i < rounds; i++) {
    await startStop(page, 'Lancer', "En cours d'exécution");
    await startStop(page, 'Arrêter', 'Installé — Arrêté');
  }
  for (let i = 0; i < rounds; i++) await install(page, folders.services);

  // A restart asks for the key.
  await page.close();
  await hub.stop();
  hub = await startHub(folders, amberlode.address, { program: HUB, env: hubEnv });
  page = await browser.context.newPage();
  await page.addInitScript(probe);
  await page.goto(hub.url);
  await button(page, 'Continuer').click();
  for (let i = 0; i < rounds; i++) await signInAttempt(page, `mauvaise-clé-${i}`);
  await signInAttempt(page, KEY);
} finally {
  await browser.close();
  if (hub) await hub.stop();
  folders.cleanup();
  await amberlode.stop();
  amberlodeDir.cleanup();
  await market.stop();
  marketDir.cleanup();
}

const at = (xs, q) => xs[Math.min(xs.length - 1, Math.ceil(q * xs.length) - 1)];
console.log(`hub input latency while it works (browser host, Chromium), ${rounds} rounds`);
let ok = true;
for (const [kind, xs] of Object.entries(samples)) {
  if (xs.length === 0) {
    console.log(`  ${kind.padEnd(18)} no samples`);
    ok = false;
    continue;
  }
  xs.sort((a, b) => a - b);
  ok = ok && at(xs, 0.95) < 50;
  console.log(`  ${kind.padEnd(18)} n ${String(xs.length).padStart(3)}   p50 ${at(xs, 0.5).toFixed(1)} ms` +
    `   p95 ${at(xs, 0.95).toFixed(1)} ms   max ${xs[xs.length - 1].toFixed(1)} ms` +
    `   (p95 < 50 ms: ${at(xs, 0.95) < 50 ? 'yes' : 'no'})`);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
console.log('  work, from its click to the page showing its outcome (median): ' +
  Object.entries(durations).filter(([, xs]) => xs.length)
    .map(([k, xs]) => `${k} ${median(xs).toFixed(0)} ms`).join(', '));
console.log(ok ? 'target met' : 'target missed');
