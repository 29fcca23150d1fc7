// The market a person can trust, in Debian's Chromium against velmora_central's browser host
// and the real market server on a free loopback port: "Au marché" lists what the demo market
// publishes beyond the hub's own services and installs from there, as "Découvrir" does each of
// the hub's own; then, against a server
// started with one fault each, every package the hub must refuse shows its exact text under the
// install button and leaves nothing written (unsigned, signed by another key, a tampered
// checksum, another id, another version, too big for the disk), and a stalled download shows
// its progress until "Annuler" ends it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import {
  AMBERLODE, HUB, INSTALL, hubFolders, sharedBrowserAndAmberlode, startHub, waitFor,
} from '../lib/hub.mjs';
import {
  button, card, cardNames, enabled, openHub, sidebarItem, signUpAndEnter, text, visible,
} from '../lib/hub_pages.mjs';
import { MARKET_SERVER, MARKET_SIGNING_KEY, startMarketServer } from '../lib/peers.mjs';

const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && INSTALL && MARKET_SERVER && MARKET_SIGNING_KEY,
    'VELMORA_CENTRAL, AMBERLODE_SERVER, HUB_E2E_INSTALL, MARKET_SERVER and MARKET_SIGNING_KEY ' +
    'must be set'),
});

async function listed(page, title, names) {
  await visible(page.getByRole('heading', { level: 2, name: title, exact: true }));
  await waitFor(async () => JSON.stringify(await cardNames(page)) === JSON.stringify(names),
    `${title}: ${names.join(', ')}`);
}

// A hub in fresh folders against `market`, signed in, on the market's "Au marché" category.
async function hubOnTheMarket(market, folders) {
  const hub = await startHub(folders, peers.amberlode.address,
    { env: { VELMORA_ORIGIN_URL: market.origin } });
  const { page, dialogs } = await openHub(peers.browser.context, hub);
  await signUpAndEnter(page, { name: 'Ysolde', email: 'ysolde@velmora.test' });
  await button(page, 'SERVICES').click();
  await sidebarItem(page, 'Au marché').click();
  return { hub, page, dialogs };
}

const installedIds = (folders) => (existsSync(folders.services)
  ? readdirSync(folders.services).filter((f) => f !== 'registry.json') : []);

test('market: "Au marché" lists what the market publishes, installed from there', async () => {
  const folders = hubFolders();
  const market = await startMarketServer();
  let hub;
  try {
    let page;
    let dialogs;
    ({ hub, page, dialogs } = await hubOnTheMarket(market, folders));
    // Official first, then community; the built-in services are not repeated here.
    await visible(sidebarItem(page, 'Au marché').getByText('2', { exact: true }));
    await listed(page, 'Au marché', ['Tavrel', 'Carnet']);
    await card(page, 'Tavrel').click();
    await visible(page.getByRole('heading', { level: 1, name: 'Tavrel', exact: true }));
    await visible(text(page, 'Disponible'));
    await button(page, 'Installer').click();
    await visible(button(page, 'Lancer'));
    assert.deepEqual(installedIds(folders), ['tavrel']);

    // Installed, it has left "Au marché" for "Installés".
    await button(page, '← Retour au catalogue').click();
    await listed(page, 'Au marché', ['Carnet']);
    await visible(sidebarItem(page, 'Au marché').getByText('1', { exact: true }));
    await sidebarItem(page, 'Installés').click();
    await listed(page, 'Services Installés', ['Tavrel']);

    // Each built-in service "Découvrir" offers is published too: Brackwyn, its id unlike its name.
    await sidebarItem(page, 'Découvrir').click();
    await card(page, 'Brackwyn').click();
    await visible(page.getByRole('heading', { level: 1, name: 'Brackwyn', exact: true }));
    await button(page, 'Installer').click();
    await visible(button(page, 'Lancer'));
    assert.deepEqual(installedIds(folders).sort(), ['steward_of_the_hall', 'tavrel']);
    assert.deepEqual(dialogs, []);
    await page.close();
  } finally {
    if (hub) await hub.stop();
    await market.stop();
    folders.cleanup();
  }
});

// Mounts a 16 MiB tmpfs on `dir`; false where this process may not mount.
function smallDisk(dir) {
  mkdirSync(dir, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=16m', 'tmpfs', dir], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const REFUSALS = [
  { name: 'unsigned', faults: ['--unsigned'], text: 'Paquet non vérifié : signature absente' },
  { name: 'another key', faults: ['--wrong-key'], text: 'Paquet non vérifié : signature invalide' },
  { name: 'tampered checksum', faults: ['--checksum', 'tampered'],
    text: 'Paquet non vérifié : signature invalide' },
  { name: 'another id', faults: ['--mislabel', 'id'],
    text: 'Paquet non vérifié : identifiant tavrel au lieu de tavrel-bis' },
  { name: 'another version', faults: ['--mislabel', 'version'],
    text: 'Paquet non vérifié : version 0.1.0 au lieu de 0.1.0-bis' },
  { name: 'too big for the disk', faults: [], smallDisk: true,
    text: /^Espace disque insuffisant : 1[6-9],\d Mo requis, 16,8 Mo disponibles$/ },
];

test('market: every refused package says why under its button and writes nothing',
  async (t) => {
    for (const c of REFUSALS) {
      await t.test(c.name, async (st) => {
        const folders = hubFolders();
        const market = await startMarketServer({ faults: c.faults });
        let hub;
        let mounted = false;
        try {
          if (c.smallDisk) {
            mounted = smallDisk(folders.services);
            if (!mounted) {
              st.skip('mounting a tmpfs needs root (CAP_SYS_ADMIN)');
              return;
            }
          }
          let page;
          ({ hub, page } = await hubOnTheMarket(market, folders));
          await card(page, 'Tavrel').click();
          await button(page, 'Installer').click();
          const failure = typeof c.text === 'string'
            ? text(page, c.text) : page.getByText(c.text);
          await visible(failure);
          await enabled(button(page, 'Installer'), '"Installer" again');
          assert.deepEqual(installedIds(folders), [], 'nothing installed');
          await page.close();
        } finally {
          if (hub) await hub.stop();
          await market.stop();
          if (mounted) execFileSync('umount', ['-l', folders.services]);
          folders.cleanup();
        }
      });
    }
  });

test('market: a stalled download shows its progress until "Annuler" ends it', async () => {
  const folders = hubFolders();
  const market = await startMarketServer({ faults: ['--stall-package-after', '50000'] });
  let hub;
  try {
    let page;
    ({ hub, page } = await hubOnTheMarket(market, folders));
    await card(page, 'Tavrel').click();
    await button(page, 'Installer').click();
    await visible(page.getByText(/^50,0 Ko \/ \d+,\d (Ko|Mo)$/));
    const bar = page.locator('div[style*="height: 4px"]');
    assert.match(await bar.getAttribute('style'), /width: 100%; height: 4px; .*border-radius: 2px/);
    await button(page, 'Annuler').click();
    await enabled(button(page, 'Installer'), '"Installer" again');
    assert.equal(await button(page, 'Annuler').count(), 0);
    assert.equal(await page.getByText(/ \/ /).count(), 0, 'no progress line left');
    assert.deepEqual(installedIds(folders), [], 'nothing written');
    await page.close();
  } finally {
    if (hub) await hub.stop();
    await market.stop();
    folders.cleanup();
  }
});
