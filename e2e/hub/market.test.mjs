// The market tab as a person meets it, in Debian's Chromium against velmora_central's browser
// host with the real market server (tools/market-server and its demo packages) on a free
// loopback port and a real database service: the catalogue with its categories, type chips and
// search, a service's page, its install from the server, launch, stop, its update from 0.1.0 to
// 0.2.0 found by the update check and applied, its uninstall; then the server gone: the market
// still lists, an install shows the network error under its button, and the hub goes on.
// Manifest texts are shown as text on every market page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  AMBERLODE, HUB, INSTALL, hubFolders, installService, processesUnder, sharedBrowserAndAmberlode,
  startHub, waitFor,
} from '../lib/hub.mjs';
import {
  button, card, cardNames, enabled, noInjectedMarkup, openHub, sidebarItem, signUpAndEnter, text,
  visible,
} from '../lib/hub_pages.mjs';
import { MARKET_SERVER, startMarketServer } from '../lib/peers.mjs';

const MARKUP = '<img src=x onerror=alert(1)>';
const MARKUP_DESCRIPTION = '<b>gras</b> & <script>alert(2)</script>';

const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && INSTALL && MARKET_SERVER,
    'VELMORA_CENTRAL, AMBERLODE_SERVER, HUB_E2E_INSTALL and MARKET_SERVER must name the programs'),
});

async function catalogue(page, title, names) {
  await visible(page.getByRole('heading', { level: 2, name: title, exact: true }));
  await waitFor(async () => {
    const shown = (await cardNames(page)).sort();
    return JSON.stringify(shown) === JSON.stringify([...names].sort());
  }, `${title}: ${names.join(', ')}`);
  await visible(text(page, `${names.length} service(s)`));
}

// The market view is made anew (fresh state, one more update check) each time its tab is shown.
async function reopenMarket(page) {
  await button(page, 'SALON').click();
  await visible(text(page, 'Chat Tuvi'));
  await button(page, 'SERVICES').click();
  await visible(page.getByRole('heading', { level: 2, name: 'Services Installés', exact: true }));
}

async function statusTile(page, value) {
  await visible(page.locator('div', { has: text(page, 'Statut') }).getByText(value,
    { exact: true }));
}

test('market: browse, install, launch, stop, update, uninstall; the server gone', async () => {
  const folders = hubFolders();
  const record = join(folders.root, 'market-requests.txt');
  let market;
  let hub;
  try {
    await installService(folders, { id: 'balise-e2e', name: MARKUP,
      description: MARKUP_DESCRIPTION, icon: '<i>' });
    market = await startMarketServer({ record });
    hub = await startHub(folders, peers.amberlode.address,
      { env: { VELMORA_ORIGIN_URL: market.origin } });
    const { page, dialogs } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: 'Maelis', email: 'maelis@velmora.test' });

    // The market opens on the installed services: here the markup-named one alone, as text.
    await button(page, 'SERVICES').click();
    await catalogue(page, 'Services Installés', [MARKUP]);
    await visible(sidebarItem(page, 'Installés').getByText('1', { exact: true }));
    await visible(text(page, MARKUP_DESCRIPTION));
    await noInjectedMarkup(page);

    // Every service; the type chips; the search box (description and case insensitive).
    await sidebarItem(page, 'Découvrir').click();
    const builtins = ['Skarrow', 'Lumaro', 'Plenvo', 'Dunmere', 'VelmoraWatch', 'Tessarin',
      'Ruvelle', 'Quillfen', 'Brackwyn'];
    await catalogue(page, 'Découvrir', [...builtins, MARKUP]);
    await button(page, 'Surface Web').click();
    await catalogue(page, 'Découvrir', ['Skarrow', 'Lumaro', 'Ruvelle']);
    await button(page, 'Surface Web').click();
    await catalogue(page, 'Découvrir', [...builtins, MARKUP]);
    await button(page, 'Inter-ULV').click();
    await catalogue(page, 'Découvrir', ['Tessarin', 'Quillfen', 'Brackwyn']);
    await button(page, 'Tous').click();
    const search = page.getByPlaceholder('Rechercher un service...', { exact: true });
    await search.fill('zzz');
    await visible(text(page, 'Aucun résultat'));
    await visible(text(page, 'Essayez avec d\'autres mots-clés.'));
    await search.fill('CALENDRIER');
    await catalogue(page, 'Découvrir', ['Plenvo']);
    await visible(card(page, 'Plenvo').getByText('Installer', { exact: true }));

    // Plenvo's page; installed from the server at the version shown.
    await card(page, 'Plenvo').click();
    await visible(page.getByRole('heading', { level: 1, name: 'Plenvo', exact: true }));
    await visible(text(page, 'v0.1.0'));
    await statusTile(page, 'Disponible');
    assert.equal(await button(page, 'Lancer').count(), 0);
    await button(page, 'Installer').click();
    await visible(button(page, 'Lancer'));
    await visible(button(page, 'Désinstaller'));
    await statusTile(page, 'Installé');
    // The update check runs again: 0.2.0 is offered at once, and the figure counts Plenvo.
    await visible(text(page, 'v0.1.0 → v0.2.0'));
    await visible(button(page, '⬆️ Mettre à jour'));
    await visible(sidebarItem(page, 'Installés').getByText('2 • 1 MAJ', { exact: true }));
    assert.ok(existsSync(join(folders.services, 'plenvo')), 'installed under LOCALAPPDATA');
    assert.match(readFileSync(record, 'utf8'), /^GET \/api\/market\/package\/plenvo\/0\.1\.0 /m);

    // Launched for real, then stopped.
    await button(page, 'Lancer').click();
    await visible(button(page, 'Arrêter'));
    await statusTile(page, 'En cours');
    assert.equal(await button(page, 'Désinstaller').count(), 0, 'no uninstall while it runs');
    await waitFor(() => processesUnder(folders.services).length === 1, 'the service running');
    await button(page, 'Arrêter').click();
    await visible(button(page, 'Lancer'));
    await waitFor(() => processesUnder(folders.services).length === 0, 'the service stopped');

    // Shown anew, the market finds 0.2.0 on the server.
    await reopenMarket(page);
    await visible(sidebarItem(page, 'Installés').getByText('2 • 1 MAJ', { exact: true }));
    await catalogue(page, 'Services Installés', ['Plenvo', MARKUP]);
    await visible(card(page, 'Plenvo').getByText('Mise à jour', { exact: true }));
    await card(page, 'Plenvo').click();
    await visible(text(page, 'v0.1.0 → v0.2.0'));
    await button(page, '⬆️ Mettre à jour').click();
    // Done, the update leaves the list and its block the page; the page shows the new version.
    await visible(text(page, 'v0.2.0'));
    await waitFor(async () => (await text(page, 'v0.1.0 → v0.2.0').count()) === 0,
      'the update block gone');
    await visible(button(page, 'Lancer'));
    assert.match(readFileSync(record, 'utf8'), /^GET \/api\/market\/package\/plenvo\/0\.2\.0 /m);
    const manifest = JSON.parse(readFileSync(
      join(folders.services, 'plenvo', 'service.manifest.json'), 'utf8'));
    assert.equal(manifest.version, '0.2.0');

    // Uninstalled: back to the catalogue, the folder gone.
    await button(page, 'Désinstaller').click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Désinstaller', exact: true })
      .click();
    await catalogue(page, 'Services Installés', [MARKUP]);
    await waitFor(() => !existsSync(join(folders.services, 'plenvo')), 'the service removed');
    await visible(sidebarItem(page, 'Installés').getByText('1', { exact: true }));

    // The server goes away: the market lists all the same; an install says why it failed.
    await market.stop();
    market = null;
    await reopenMarket(page);
    await catalogue(page, 'Services Installés', [MARKUP]);
    await visible(sidebarItem(page, 'Installés').getByText(/^\d+$/));
    await sidebarItem(page, 'Officiels').click();
    await card(page, 'Dunmere').click();
    await visible(page.getByRole('heading', { level: 1, name: 'Dunmere', exact: true }));
    await button(page, 'Installer').click();
    await visible(page.getByText(/^Erreur réseau : ./));
    await enabled(button(page, 'Installer'), '"Installer" again');
    assert.ok(!existsSync(join(folders.services, 'dunmere')), 'nothing installed');

    // The hub goes on: the catalogue, the salon and the library answer.
    await button(page, '← Retour au catalogue').click();
    await visible(page.getByRole('heading', { level: 2, name: 'Services Officiels Velmora',
      exact: true }));
    await button(page, 'SALON').click();
    await visible(text(page, 'Chat Tuvi'));
    await button(page, '+').click();
    await visible(page.getByRole('heading', { name: 'Ma bibliothèque', exact: true }));
    await noInjectedMarkup(page);
    assert.deepEqual(dialogs, []);
    await page.close();
  } finally {
    if (hub) await hub.stop();
    if (market) await market.stop();
    folders.cleanup();
  }
});

test('market: a download goes on while its page is left; reopened, it shows what has come', async () => {
  const folders = hubFolders();
  // The server sends this much of each package, then holds the rest back.
  const sent = 40000;
  const market = await startMarketServer({ faults: ['--stall-package-after', String(sent)] });
  let hub;
  try {
    hub = await startHub(folders, peers.amberlode.address,
      { env: { VELMORA_ORIGIN_URL: market.origin } });
    const { page, dialogs } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: 'Ysolde', email: 'ysolde@velmora.test' });
    await button(page, 'SERVICES').click();
    // Nothing installed: the figure says so.
    await visible(sidebarItem(page, 'Installés').getByText('0', { exact: true }));
    await sidebarItem(page, 'Découvrir').click();
    await card(page, 'Plenvo').click();
    await button(page, 'Installer').click();
    const progress = page.getByText(/^40,0 Ko \/ [0-9,]+ [KM]o$/);
    await visible(progress);
    const shownFirst = await progress.textContent();
    await statusTile(page, 'Téléchargement…');

    // Back to the catalogue: its card tells the download.
    await button(page, '← Retour au catalogue').click();
    await visible(card(page, 'Plenvo').getByText('Telechargement...', { exact: true }));
    assert.equal(await card(page, 'Plenvo').getByText('Installer', { exact: true }).count(), 0);

    // Reopened: what has arrived, the bar at its true width, the tile.
    await card(page, 'Plenvo').click();
    await visible(progress);
    assert.equal(await progress.textContent(), shownFirst);
    await statusTile(page, 'Téléchargement…');
    const [received, total] = shownFirst.split(' / ');
    const bytes = (t) => Number.parseFloat(t.replace(',', '.')) * (t.endsWith('Mo') ? 1e6 : 1e3);
    const expected = Math.floor((sent * 100) / bytes(total));
    const fill = page.locator('div[style*="height: 4px"] > div');
    const share = await fill.evaluate((bar) => bar.getBoundingClientRect().width
      / bar.parentElement.getBoundingClientRect().width);
    assert.ok(Math.abs(share * 100 - expected) <= 1.5,
      `the bar shows ${share * 100}% for ${received} of ${total} (about ${expected}%)`);
    assert.ok(share > 0, 'the bar is not empty');

    // Its "Annuler" ends the download: "Installer" again, nothing installed.
    await button(page, 'Annuler').click();
    await enabled(button(page, 'Installer'), '"Installer" again');
    await statusTile(page, 'Disponible');
    assert.ok(!existsSync(join(folders.services, 'plenvo')), 'nothing installed');
    assert.deepEqual(dialogs, []);
    await page.close();
  } finally {
    if (hub) await hub.stop();
    await market.stop();
    folders.cleanup();
  }
});
