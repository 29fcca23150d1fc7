// A service's whole life from its tab, in Debian's Chromium, with the sample service's lifetime
// modes: "Arrêter" ends every process the service made (50 children, a setsid grandchild, a
// double-forked orphan); a hub ended with its service running shows it running at its next start
// and ends it; a fork loop inside a service leaves the hub answering clicks. With the service's
// folders outside /tmp, as an installed hub's are: a run record forged to name another program
// of the person's is not believed, and a service whose install folder changed is not launched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  AMBERLODE, HUB, INSTALL, hubFolders, installService, serviceProcesses,
  sharedBrowserAndAmberlode, startHub, waitFor,
} from '../lib/hub.mjs';
import { button, field, openHub, signUpAndEnter, text, visible } from '../lib/hub_pages.mjs';

const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && INSTALL,
    'VELMORA_CENTRAL, AMBERLODE_SERVER and HUB_E2E_INSTALL must name the programs'),
});

const SERVICE = { id: 'arbre-e2e', name: 'Arbre', description: 'Des processus', icon: '🌳' };
const TREE_PROCESSES = 54;  // itself, 50 children, 2 under setsid, the orphan

async function openServiceTab(page) {
  await button(page, '+').click();
  await page.locator('h3', { hasText: SERVICE.name }).click();
  await visible(page.getByRole('heading', { level: 1, name: SERVICE.name, exact: true }));
}

// The sample service's mode goes through its data folder: its environment is the hub's to choose.
function lifetimeMode(data, mode) {
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'lifetime.conf'), mode);
}

// None of the service's processes is left (one sent SIGKILL may be on its way out a moment).
async function noneLeft(data) {
  await waitFor(() => serviceProcesses(data).length === 0, 'the service\'s processes ending',
    5000).catch(() => {});
  assert.deepEqual(serviceProcesses(data), []);
}

// Needs the services' own PID namespace: the setsid grandchild leaves the service's group.
test('"Arrêter" ends every process the service made', async () => {
  const folders = hubFolders();
  let hub;
  try {
    await installService(folders, SERVICE);
    const data = join(folders.services, SERVICE.id, 'data');
    lifetimeMode(data, 'tree');
    hub = await startHub(folders, peers.amberlode.address);
    const { page } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: 'Sylvain', email: 'sylvain@velmora.test' });
    await openServiceTab(page);
    await button(page, 'Lancer').click();
    await waitFor(() => existsSync(join(data, 'environment.txt')), 'the service\'s tree');
    assert.equal(serviceProcesses(data).length, TREE_PROCESSES,
      readFileSync(join(data, 'lifetime.txt'), 'utf8'));

    await button(page, 'Arrêter').click();
    await visible(button(page, 'Lancer'));
    await visible(text(page, 'Installé — Arrêté'));
    await noneLeft(data);
    await page.close();
  } finally {
    if (hub) await hub.stop();
    folders.cleanup();
  }
});

test('a hub ended with its service running shows it running at its next start and ends it',
  async () => {
    const folders = hubFolders();
    let hub;
    try {
      await installService(folders, SERVICE);
      const data = join(folders.services, SERVICE.id, 'data');
      hub = await startHub(folders, peers.amberlode.address);
      let { page } = await openHub(peers.browser.context, hub);
      await signUpAndEnter(page, { name: 'Rémi', email: 'remi@velmora.test' });
      await openServiceTab(page);
      await button(page, 'Lancer').click();
      await waitFor(() => existsSync(join(data, 'environment.txt')), 'the service started');
      const [pid] = serviceProcesses(data);
      await page.close();
      assert.equal(await hub.stop(), 0);
      assert.deepEqual(serviceProcesses(data), [pid], 'the service goes on without the hub');

      hub = await startHub(folders, peers.amberlode.address);
      ({ page } = await openHub(peers.browser.context, hub));
      await visible(text(page, 'remi@velmora.test'));
      // The sign-in card the page opens on has the focus on its first control, the key screen
      // on its field.
      await waitFor(() => page.evaluate(() => document.activeElement.textContent === 'Continuer'),
        'the focus on "Continuer"');
      await page.keyboard.press('Enter');
      await waitFor(() => page.evaluate(
        () => document.activeElement.getAttribute('placeholder') === 'Mot de passe'),
      'the focus on the key field');
      await field(page, 'Mot de passe').fill('Brume-d-Ete-7');
      await button(page, '🚪 Entrer').click();
      // The Salon tells the service running, as its page does
      // (the first suggestion's reason comes after a flower).
      await visible(page.locator('button', { hasText: SERVICE.name })
        .getByText(/^(🌸 )?En cours$/));
      await openServiceTab(page);
      await visible(text(page, 'En cours d\'exécution'));
      await visible(button(page, 'Arrêter'));
      assert.equal(await button(page, 'Lancer').count(), 0);
      assert.match(hub.output(),
        new RegExp(`Service '${SERVICE.id}' toujours en cours d'exécution \\(PID: ${pid}\\)`));

      await button(page, 'Arrêter').click();
      await visible(button(page, 'Lancer'));
      await noneLeft(data);
      assert.equal(existsSync(join(folders.services, SERVICE.id, '.vsp-run')), false);
      await page.close();
    } finally {
      if (hub) await hub.stop();
      folders.cleanup();
    }
  });

// Needs the services' own limits to stop the loop (here the sample service stops itself at its
// own bound where nothing else does) and their PID namespace to end all of it.
test('a fork loop inside a service: the hub answers every click meanwhile', async () => {
  const folders = hubFolders();
  let hub;
  try {
    await installService(folders, SERVICE);
    const data = join(folders.services, SERVICE.id, 'data');
    lifetimeMode(data, 'forkloop');
    hub = await startHub(folders, peers.amberlode.address);
    const { page } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: 'Fanny', email: 'fanny@velmora.test' });
    await openServiceTab(page);
    await button(page, 'Lancer').click();
    const report = join(data, 'forkloop.txt');
    await waitFor(() => existsSync(report), 'the fork loop reaching its limit', 60000);

    // Each round: the home tab, then the service's tab again, each timed from click to drawn.
    const heading = page.getByRole('heading', { level: 1, name: SERVICE.name, exact: true });
    const times = [];
    for (let round = 0; round < 5; round += 1) {
      let start = Date.now();
      await page.getByRole('tab').filter({ hasText: 'Salon' }).click();
      await heading.waitFor({ state: 'detached' });
      times.push(Date.now() - start);
      start = Date.now();
      await page.getByRole('tab').filter({ hasText: SERVICE.name }).click();
      await visible(heading);
      times.push(Date.now() - start);
    }
    times.sort((a, b) => a - b);
    console.log(`click to drawn during the fork loop (${readFileSync(report, 'utf8').trim()
      .replace('\n', ', ')}): median ${times[times.length >> 1]} ms, max ${times.at(-1)} ms`);
    // Generous for a loaded machine; the figure to hold is the median above.
    assert.ok(times.at(-1) < 2000, `a click took ${times.at(-1)} ms`);

    await button(page, 'Arrêter').click();
    await visible(button(page, 'Lancer'));
    await noneLeft(data);
    await page.close();
  } finally {
    if (hub) await hub.stop();
    folders.cleanup();
  }
});

// hubFolders below /var/tmp: the services folder where an installed hub's would be, off /tmp.
const foldersOutsideTmp = () => hubFolders({ under: '/var/tmp' });

function logLines(output, level, needle) {
  return output.split('\n').filter((line) => line.includes(level) && line.includes(needle));
}

test('a run record forged to name another program of the person\'s is dropped and never signalled',
  async () => {
    const folders = foldersOutsideTmp();
    const bystander = spawn('sleep', ['120'], { stdio: 'ignore' });
    let hub;
    try {
      await installService(folders, SERVICE);
      const data = join(folders.services, SERVICE.id, 'data');
      // The bystander's pid and start time, as the service rewrote the record (the tests of the
      // launcher also forge its PID namespace).
      const stat = readFileSync(`/proc/${bystander.pid}/stat`, 'utf8');
      const startTime = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
      writeFileSync(join(folders.services, SERVICE.id, '.vsp-run'),
        `{"pid": ${bystander.pid}, "start_time": ${startTime}}`);

      hub = await startHub(folders, peers.amberlode.address);
      const { page } = await openHub(peers.browser.context, hub);
      await signUpAndEnter(page, { name: 'Aubin', email: 'aubin@velmora.test' });
      await openServiceTab(page);
      // Not taken for the service: it can be launched, and its own process is what stops.
      await visible(text(page, 'Installé — Arrêté'));
      await button(page, 'Lancer').click();
      await waitFor(() => existsSync(join(data, 'environment.txt')), 'the service started');
      await button(page, 'Arrêter').click();
      await visible(button(page, 'Lancer'));
      await noneLeft(data);
      assert.equal(logLines(hub.output(), 'WARN',
        `Enregistrement d'exécution du service '${SERVICE.id}' ignoré : le PID ${bystander.pid} ` +
        'n\'est pas le sien').length, 1, hub.output());
      assert.doesNotMatch(hub.output(), /toujours en cours d'exécution/);
      assert.doesNotThrow(() => process.kill(bystander.pid, 0), 'the bystander runs on');
      await page.close();
    } finally {
      if (hub) await hub.stop();
      bystander.kill('SIGKILL');
      folders.cleanup();
    }
  });

test('a service whose install folder changed since its installation is not launched', async () => {
  const folders = foldersOutsideTmp();
  let hub;
  try {
    await installService(folders, SERVICE);
    const dir = join(folders.services, SERVICE.id);
    const data = join(dir, 'data');
    writeFileSync(join(dir, 'bin', 'payload'), '#!/bin/sh\n', { mode: 0o755 });
    appendFileSync(join(dir, 'bin', 'sample-service'), 'patched');

    hub = await startHub(folders, peers.amberlode.address);
    const { page } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: 'Odile', email: 'odile@velmora.test' });
    await openServiceTab(page);
    await button(page, 'Lancer').click();
    const refused =
      `Le service '${SERVICE.id}' a été modifié depuis son installation : réinstallez-le`;
    await visible(text(page, refused));
    await visible(button(page, 'Lancer'));
    assert.deepEqual(serviceProcesses(data), []);
    assert.equal(logLines(hub.output(), 'ERROR', refused).length, 1, hub.output());
    await page.close();
  } finally {
    if (hub) await hub.stop();
    folders.cleanup();
  }
});
