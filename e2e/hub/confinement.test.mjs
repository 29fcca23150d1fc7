// A service started from its tab, in Debian's Chromium, runs confined: the sample service in its
// test mode (VELMORA_SAMPLE_PROBE names its neighbour) reaches its own folders and nothing else
// of the person's: not central.db in the hub's folder, not the neighbour's folders, not the home
// folder, not /tmp.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  AMBERLODE, HUB, INSTALL, hubFolders, installService, processesUnder,
  sharedBrowserAndAmberlode, startHub, waitFor,
} from '../lib/hub.mjs';
import { button, openHub, signUpAndEnter, text, visible } from '../lib/hub_pages.mjs';

const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && INSTALL,
    'VELMORA_CENTRAL, AMBERLODE_SERVER and HUB_E2E_INSTALL must name the programs'),
});

test('a service started from its tab reaches its own folders and nothing else', async (t) => {
  const folders = hubFolders();
  let hub;
  try {
    await installService(folders, { id: 'sonde-e2e', name: 'Sonde', description: 'Essais',
      icon: '🔎' });
    await installService(folders, { id: 'voisin-e2e', name: 'Voisin', description: 'À côté',
      icon: '🏠' });
    writeFileSync(join(folders.services, 'voisin-e2e', 'data', 'notes.txt'), 'à lui');
    const home = join(folders.root, 'home');
    mkdirSync(home);
    writeFileSync(join(home, 'velmora-probe.txt'), 'personnel');
    hub = await startHub(folders, peers.amberlode.address,
      { env: { HOME: home, VELMORA_SAMPLE_PROBE: 'voisin-e2e' } });
    const { page } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: 'Odile', email: 'odile@velmora.test' });
    assert.ok(existsSync(join(folders.cwd, 'central.db')), 'the hub made its profile store');

    await button(page, '+').click();
    await page.locator('h3', { hasText: 'Sonde' }).click();
    await visible(page.getByRole('heading', { level: 1, name: 'Sonde', exact: true }));
    await button(page, 'Lancer').click();
    const probe = join(folders.services, 'sonde-e2e', 'data', 'probe.txt');
    await waitFor(() => existsSync(probe), 'the service writing its tries');
    if (hub.output().includes('Confinement indisponible')) {
      t.skip('this kernel offers no Landlock: the service ran unconfined');
    } else {
      const outcomes = Object.fromEntries(readFileSync(probe, 'utf8').trim().split('\n')
        .map((line) => line.split(' ')));
      // Signals are scoped from Landlock's sixth version on; an older kernel lets them through.
      assert.ok(['EPERM', 'ok'].includes(outcomes.signal_hub), outcomes.signal_hub);
      delete outcomes.signal_hub;
      assert.deepEqual(outcomes, {
        read_central_db_relative: 'EACCES', read_central_db_absolute: 'EACCES',
        list_other_install: 'EACCES', read_other_install: 'EACCES',
        list_other_data: 'EACCES', read_other_data: 'EACCES', read_home: 'EACCES',
        write_beside_install: 'EACCES', write_tmp: 'EACCES',
        create_in_data: 'ok', rename_in_data: 'ok', remove_in_data: 'ok', write_tmpdir: 'ok',
        read_own_binary: 'ok',
      });
    }
    await visible(text(page, 'En cours d\'exécution'));
    await button(page, 'Arrêter').click();
    await waitFor(() => processesUnder(folders.services).length === 0, 'the service stopped');
    await page.close();
  } finally {
    if (hub) await hub.stop();
    folders.cleanup();
  }
});
