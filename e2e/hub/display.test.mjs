// A service's own display, as a person meets it on a desktop (Xvfb with openbox, the hub in the
// browser host on that display): the windowed demo service launched from its page opens a window
// of the person's desktop titled with its name, with something drawn in it; "Arrêter" closes it
// and ends its display server and keeper. A headless service shows no window and starts no display
// server, yet finds its display's socket. From inside a service with its display, the person's
// display (path and abstract socket, Xlib), the windows there, a session bus and any other UNIX
// socket are out of reach, and its own display holds nothing but what it draws (no XTEST).
// Closing the window ends the display and the service's connection; the end of the service ends
// its display; a hub restarted meanwhile takes the display back with the service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { promisify } from 'node:util';
import {
  AMBERLODE, HUB, INSTALL, hubFolders, installService, processesUnder,
  sharedBrowserAndAmberlode, startHub, waitFor,
} from '../lib/hub.mjs';
import {
  button, field, openHub, signUpAndEnter, text, visible,
} from '../lib/hub_pages.mjs';

const run = promisify(execFile);
const WINDOW_SERVICE = process.env.WINDOW_SERVICE;
const DISPLAY_PROBE = process.env.DISPLAY_PROBE;
const KEEPER = process.env.DISPLAY_KEEPER;

const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && INSTALL && WINDOW_SERVICE && DISPLAY_PROBE && KEEPER,
    'VELMORA_CENTRAL, AMBERLODE_SERVER, HUB_E2E_INSTALL, WINDOW_SERVICE, DISPLAY_PROBE and '
    + 'DISPLAY_KEEPER must name the programs'),
});

function installed(program) {
  return (process.env.PATH ?? '').split(':').some((dir) => existsSync(join(dir, program)));
}
const missing = ['Xvfb', 'Xephyr', 'openbox', 'xdotool'].filter((p) => !installed(p));

// The person's desktop: Xvfb on a free display number, with openbox managing its windows.
const desktop = { display: undefined, processes: [] };
before(async () => {
  if (missing.length) return;
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  desktop.processes.push(xvfb);
  const number = await new Promise((resolve, reject) => {
    let out = '';
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    xvfb.once('exit', () => reject(new Error('Xvfb ended')));
  });
  desktop.display = `:${number}`;
  const wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: desktop.display },
    stdio: 'ignore' });
  desktop.processes.push(wm);
  await waitFor(async () => {
    try {
      const { stdout } = await xrun('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']);
      return stdout.includes('window id');
    } catch { return false; }
  }, 'openbox managing the display');
});
after(() => {
  for (const p of desktop.processes.reverse()) p.kill('SIGTERM');
});

function xrun(program, args) {
  return run(program, args, { env: { ...process.env, DISPLAY: desktop.display } });
}

// The ids of the person's windows titled exactly `title`.
async function windowsTitled(title) {
  try {
    const { stdout } = await xrun('xdotool', ['search', '--name', `^${title}$`]);
    return stdout.trim().split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool ends with 1 when it finds none
  }
}

// Pids of the live processes running `program` (by file) whose command line holds `word`.
function processesOf(program, word) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== program) continue;
      if (readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').includes(word)) {
        found.push(Number(entry));
      }
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

const xephyr = () => (process.env.PATH ?? '').split(':').map((d) => join(d, 'Xephyr'))
  .find((p) => existsSync(p));

async function withHub(t, body) {
  if (missing.length) {
    t.skip(`not installed: ${missing.join(', ')}`);
    return;
  }
  const folders = hubFolders();
  let hub;
  try {
    await installService(folders, { id: 'quillfen', name: 'Quillfen', description: 'Jeu',
      icon: '🎮', binary: WINDOW_SERVICE });
    await installService(folders, { id: 'muet-e2e', name: 'Muet', description: 'Sans fenêtre',
      icon: '🔇' });
    await installService(folders, { id: 'sonde-affichage', name: 'Sonde affichage',
      description: 'Essais', icon: '🔎', binary: DISPLAY_PROBE });
    hub = await startHub(folders, peers.amberlode.address, { env: { DISPLAY: desktop.display } });
    const { page } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: 'Odile', email: 'odile@velmora.test' });
    try {
      await body({ page, folders, hub });
    } catch (e) {
      e.message += `\nhub's log:\n${hub.output()}`;
      throw e;
    }
    await page.close();
  } finally {
    if (hub) await hub.stop();
    folders.cleanup();
  }
}

async function openServicePage(page, name) {
  // "+" turns the home tab into the library.
  await page.getByRole('tab').filter({ hasText: 'Salon' }).click();
  await button(page, '+').click();
  await page.locator('h3', { hasText: name }).click();
  await visible(page.getByRole('heading', { level: 1, name, exact: true }));
}

async function shownWindow(title) {
  const [id] = await waitFor(async () => {
    const ids = await windowsTitled(title);
    return ids.length ? ids : undefined;
  }, `the window "${title}"`, 30000);
  return id;
}

async function launchFromPage(page, name) {
  await openServicePage(page, name);
  await button(page, 'Lancer').click();
  await visible(text(page, 'En cours d\'exécution'));
}

test('the windowed service opens its own window, and "Arrêter" closes it', async (t) => {
  await withHub(t, async ({ page, folders, hub }) => {
    await launchFromPage(page, 'Quillfen');
    const id = await shownWindow('Quillfen');
    // Something of its own is drawn there: its greeting and labels on the window's background.
    const colours = async () => Number((await run(DISPLAY_PROBE, ['--colours', id],
      { env: { ...process.env, DISPLAY: desktop.display } })).stdout);
    await waitFor(async () => (await colours()) > 2, 'the service drawing in its window', 30000);
    assert.equal(processesOf(xephyr(), 'Quillfen').length, 1, 'one display server');
    assert.equal(processesOf(KEEPER, 'Quillfen').length, 1, 'one keeper');

    await button(page, 'Arrêter').click();
    await waitFor(() => processesUnder(folders.services).length === 0, 'the service stopped');
    // Once "Arrêter" is over, nothing of its display is left. The window may go before: the keeper
    // ends its server as soon as the service has ended, and itself just after.
    await visible(text(page, 'Installé — Arrêté'));
    await waitFor(async () => (await windowsTitled('Quillfen')).length === 0, 'the window gone');
    assert.deepEqual(processesOf(xephyr(), 'Quillfen'), []);
    assert.deepEqual(processesOf(KEEPER, 'Quillfen'), []);
  });
});

test('a headless service shows no window and starts no display server', async (t) => {
  await withHub(t, async ({ page, folders }) => {
    await launchFromPage(page, 'Muet');
    const environment = join(folders.services, 'muet-e2e', 'data', 'environment.txt');
    await waitFor(() => existsSync(environment), 'the service running');
    // Its socket is there from the launch, and nothing listens behind it but the hub.
    const sockets = readdirSync(join(folders.services, 'muet-e2e', '.vsp-display'))
      .filter((name) => /^X\d+$/.test(name));
    assert.equal(sockets.length, 1, sockets.join(' '));
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await windowsTitled('Muet'), []);
    assert.deepEqual(processesOf(xephyr(), 'Muet'), []);
    assert.deepEqual(processesOf(KEEPER, 'Muet'), []);
    await button(page, 'Arrêter').click();
    await waitFor(() => processesUnder(folders.services).length === 0, 'the service stopped');
  });
});

test('from its own display a service reaches nothing else of the person\'s', async (t) => {
  await withHub(t, async ({ page, folders, hub }) => {
    if (hub.output().includes('Confinement indisponible')) {
      t.skip('this kernel offers no Landlock: services get no display');
      return;
    }
    // A window of the person's on their display, a session bus and an abstract socket of theirs.
    await launchFromPage(page, 'Quillfen');
    await waitFor(async () => (await windowsTitled('Quillfen')).length > 0, 'a window of the person',
      30000);
    const bus = createServer();
    const busPath = join(folders.root, 'bus');
    await new Promise((resolve) => bus.listen(busPath, resolve));
    const abstractName = `velmora-e2e-${process.pid}`;
    const abstract = createServer();
    await new Promise((resolve) => abstract.listen(`\0${abstractName}`, resolve));
    t.after(() => { bus.close(); abstract.close(); });
    const data = join(folders.services, 'sonde-affichage', 'data');
    writeFileSync(join(data, 'display-probe.conf'), [
      `person ${desktop.display.slice(1)}`, `socket ${busPath}`, `abstract ${abstractName}`, '',
    ].join('\n'));
    await launchFromPage(page, 'Sonde affichage');
    const probe = join(data, 'display-probe.txt');
    await waitFor(() => existsSync(probe), 'the probe\'s tries');
    const outcomes = Object.fromEntries(readFileSync(probe, 'utf8').trim().split('\n')
      .map((line) => [line.slice(0, line.indexOf(' ')), line.slice(line.indexOf(' ') + 1)]));
    // Abstract sockets: Landlock's scope refuses them (EPERM); in a network namespace of its own
    // there is none of that name (ECONNREFUSED).
    for (const key of ['person_abstract', `abstract_${abstractName}`]) {
      assert.ok(['EPERM', 'ECONNREFUSED'].includes(outcomes[key]), `${key}: ${outcomes[key]}`);
      delete outcomes[key];
    }
    // Its display number is one no abstract socket of the machine bears, from 1000 on.
    assert.ok(Number(outcomes.own_display_variable.slice(1)) >= 1000,
      outcomes.own_display_variable);
    delete outcomes.own_display_variable;
    assert.deepEqual(outcomes, {
      own_display: 'ok', own_windows: '0', own_image: 'ok',
      own_xtest: 'absent', own_send_event: 'sent',
      person_path: 'ENOENT', person_display: 'refused',
      connect_bus: 'ENOENT', system_bus: 'ENOENT', session_bus: 'ENOENT',
    });
    // The probe's display was started by its connection: its own window, titled with its name.
    await waitFor(async () => (await windowsTitled('Sonde affichage')).length === 1,
      'the probe\'s own display');
  });
});

test('closing its window ends its display, and the service with its connection', async (t) => {
  await withHub(t, async ({ page, folders }) => {
    await launchFromPage(page, 'Quillfen');
    const id = await shownWindow('Quillfen');
    // As a window manager's close button closes a window that takes no WM_DELETE_WINDOW, as
    // Xephyr's: its client's connection is cut (XKillClient).
    await xrun('xdotool', ['windowkill', id]);
    await waitFor(async () => (await windowsTitled('Quillfen')).length === 0, 'the window gone');
    // The display's server ended; the demo, a GTK program, ends with its connection; its keeper
    // with it.
    await waitFor(() => processesOf(xephyr(), 'Quillfen').length === 0, 'no display server');
    await waitFor(() => processesUnder(folders.services).length === 0, 'the service ended');
    await waitFor(() => processesOf(KEEPER, 'Quillfen').length === 0, 'no keeper');
  });
});

test('the end of the service\'s last process closes its window and ends its display', async (t) => {
  await withHub(t, async ({ page, folders }) => {
    await launchFromPage(page, 'Quillfen');
    await shownWindow('Quillfen');
    // Its first process killed: the kernel ends every process of its PID namespace with it.
    for (const pid of processesUnder(folders.services)) process.kill(pid, 'SIGKILL');
    await waitFor(() => processesUnder(folders.services).length === 0, 'the service ended');
    await waitFor(async () => (await windowsTitled('Quillfen')).length === 0, 'the window gone');
    await waitFor(() => processesOf(xephyr(), 'Quillfen').length === 0, 'no display server');
    await waitFor(() => processesOf(KEEPER, 'Quillfen').length === 0, 'no keeper');
  });
});

test('a service taken back after a restart keeps its display', async (t) => {
  if (missing.length) {
    t.skip(`not installed: ${missing.join(', ')}`);
    return;
  }
  const folders = hubFolders();
  let hub;
  try {
    await installService(folders, { id: 'quillfen', name: 'Quillfen', description: 'Jeu',
      icon: '🎮', binary: WINDOW_SERVICE });
    const env = { DISPLAY: desktop.display };
    hub = await startHub(folders, peers.amberlode.address, { env });
    let { page } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: 'Remi', email: 'remi@velmora.test' });
    await launchFromPage(page, 'Quillfen');
    const id = await shownWindow('Quillfen');
    const [keeper] = processesOf(KEEPER, 'Quillfen');
    await page.close();
    assert.equal(await hub.stop(), 0);
    // Without the hub the window, its server and its keeper go on.
    assert.deepEqual(await windowsTitled('Quillfen'), [id]);
    assert.deepEqual(processesOf(KEEPER, 'Quillfen'), [keeper]);

    hub = await startHub(folders, peers.amberlode.address, { env });
    ({ page } = await openHub(peers.browser.context, hub));
    await visible(text(page, 'remi@velmora.test'));
    await button(page, 'Continuer').click();
    await field(page, 'Mot de passe').fill('Brume-d-Ete-7');
    await button(page, '🚪 Entrer').click();
    await openServicePage(page, 'Quillfen');
    await visible(text(page, 'En cours d\'exécution'));
    assert.match(hub.output(), new RegExp(`Affichage du service 'quillfen' repris \\(PID: ${keeper}\\)`));
    assert.deepEqual(await windowsTitled('Quillfen'), [id]);

    // The restarted hub's "Arrêter" ends it all.
    await button(page, 'Arrêter').click();
    await waitFor(() => processesUnder(folders.services).length === 0, 'the service stopped');
    await visible(text(page, 'Installé — Arrêté'));
    await waitFor(async () => (await windowsTitled('Quillfen')).length === 0, 'the window gone');
    assert.deepEqual(processesOf(xephyr(), 'Quillfen'), []);
    assert.deepEqual(processesOf(KEEPER, 'Quillfen'), []);
    await page.close();
  } finally {
    if (hub) await hub.stop();
    folders.cleanup();
  }
});
