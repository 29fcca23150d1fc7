// What a person meets by the keyboard and on a market that fails, in Debian's Chromium against
// velmora_central's browser host with the real market server and database service: each
// account step focuses its first field; the questions and the profile window keep Tab and
// Shift-Tab inside them and give the focus back to what opened them; a page left by Escape
// focuses its card; "Installer" hands its focus to "Lancer"; on a service's page "Lancer" and
// "Arrêter" leave the focus on the button that replaces them, and a confirmed "Désinstaller"
// hands it to the next card, or the catalogue's heading when none is left; a catalogue that
// could not be fetched is asked for again by "Réessayer" and by "Au marché" chosen or the market
// shown anew.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  AMBERLODE, HUB, INSTALL, freePort, hubFolders, installService, sharedBrowserAndAmberlode,
  startHub, waitFor,
} from '../lib/hub.mjs';
import {
  button, card, cardNames, enabled, field, openHub, sidebarItem, signUpAndEnter, text, visible,
  withHubOnMarket,
} from '../lib/hub_pages.mjs';
import { MARKET_SERVER, startMarketServer } from '../lib/peers.mjs';

const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && MARKET_SERVER && INSTALL,
    'VELMORA_CENTRAL, AMBERLODE_SERVER, MARKET_SERVER and HUB_E2E_INSTALL must name the programs'),
});

const tab = (page, name) => page.getByRole('tab', { name: new RegExp(name) });
const heading1 = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });
const heading2 = (page, name) => page.getByRole('heading', { level: 2, name, exact: true });

// What has the focus: its tag, role and text, and the modal dialog it is in (its label).
function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const dialog = e.closest('[aria-modal="true"]');
    return { tag: e.tagName, role: e.getAttribute('role'), text: e.textContent,
      placeholder: e.getAttribute('placeholder'),
      dialog: dialog ? dialog.getAttribute('aria-label') : null };
  });
}

async function focusReaches(page, what, match) {
  await waitFor(async () => match(await focused(page)), `the focus on ${what}`, 10000);
}

// Tab until `match` has the focus; fails after `limit` presses.
async function tabTo(page, what, match, limit = 60) {
  for (let i = 0; i < limit; ++i) {
    await page.keyboard.press('Tab');
    if (match(await focused(page))) return;
  }
  assert.fail(`Tab never reached ${what}`);
}

// The texts `key` puts the focus on, `times` presses in a row, each inside `dialog`.
async function round(page, key, times, dialog) {
  const seen = [];
  for (let i = 0; i < times; ++i) {
    await page.keyboard.press(key);
    const f = await focused(page);
    assert.equal(f.dialog, dialog,
      `${key} ${i + 1} left "${dialog}" for ${f.tag} "${f.text.slice(0, 40)}"`);
    seen.push(f.text);
  }
  return seen;
}

test('keyboard: the questions and the profile window keep the focus and give it back; Escape ' +
    'and "Installer" hand it on', () => withHubOnMarket(peers, {}, async (page, folders) => {
  // Each account step, the first one the page opens on included, has the focus on its first
  // field: the keys go there without a click.
  const key = 'Brume-d-Ete-7';
  const steps = [['Nom / pseudo', 'Aurore'], ['Adresse e-mail', 'aurore@velmora.test'],
    ['Mot de passe', key]];
  for (const [placeholder, value] of steps) {
    await focusReaches(page, `the field "${placeholder}"`, (f) => f.placeholder === placeholder);
    await page.keyboard.type(value);
    if (placeholder !== 'Mot de passe') await button(page, 'Continuer').click();
  }
  await field(page, 'Confirmer la clé').fill(key);
  await button(page, '🖋️ Signer').click();
  await button(page, 'Passer toutes les questions et entrer directement').click();
  await visible(text(page, 'Velmora Central v0.2.0'));

  await button(page, 'SERVICES').click();
  await sidebarItem(page, 'Découvrir').click();
  await visible(card(page, 'Plenvo'));
  const onPlenvoCard = (f) => f.role === 'button' && f.text.includes('Plenvo');

  // Escape on a page focuses the card it came from; Enter there opens it again.
  await tabTo(page, 'the Plenvo card', onPlenvoCard);
  await page.keyboard.press('Enter');
  await visible(heading1(page, 'Plenvo'));
  await page.keyboard.press('Escape');
  await visible(heading2(page, 'Découvrir'));
  await focusReaches(page, 'the Plenvo card', onPlenvoCard);
  await page.keyboard.press('Enter');
  await visible(heading1(page, 'Plenvo'));

  // "Installer" by Tab and Enter: once installed, "Lancer" in its place has the focus.
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).text, 'Installer');
  await page.keyboard.press('Enter');
  await visible(button(page, 'Lancer'));
  await waitFor(() => existsSync(join(folders.services, 'plenvo')), 'Plenvo installed');
  await focusReaches(page, '"Lancer"', (f) => f.tag === 'BUTTON' && f.text === 'Lancer');

  // The uninstall question keeps Tab and Shift-Tab on its two buttons; Escape or "Annuler"
  // give the focus back to the page's "Désinstaller".
  const question = page.getByRole('alertdialog');
  await tabTo(page, '"Désinstaller"', (f) => f.tag === 'BUTTON' && f.text === 'Désinstaller');
  for (const no of ['Escape', 'Annuler']) {
    await page.keyboard.press('Enter');
    await visible(question);
    assert.equal((await focused(page)).text, 'Annuler');
    const name = 'Désinstaller Plenvo';
    assert.deepEqual(await round(page, 'Tab', 4, name),
      ['Désinstaller', 'Annuler', 'Désinstaller', 'Annuler'], `Tab (${no})`);
    assert.deepEqual(await round(page, 'Shift+Tab', 3, name),
      ['Désinstaller', 'Annuler', 'Désinstaller'], `Shift+Tab (${no})`);
    if (no === 'Escape') {
      await page.keyboard.press('Escape');
    } else {
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
    }
    await waitFor(async () => (await question.count()) === 0, `the question closed (${no})`);
    await focusReaches(page, `the page's "Désinstaller" (${no})`,
      (f) => f.tag === 'BUTTON' && f.text === 'Désinstaller' && f.dialog === null);
    assert.ok(existsSync(join(folders.services, 'plenvo')), `still installed (${no})`);
  }

  // The profile window, opened from its header button, keeps the focus inside it.
  const profile = page.getByRole('button', { name: /Aurore/ });
  await profile.focus();
  await page.keyboard.press('Enter');
  await visible(page.getByRole('dialog', { name: 'Profil' }));
  const forward = await round(page, 'Tab', 12, 'Profil');
  assert.ok(forward.includes('Fermer') && forward.includes('Réinitialiser le ULV (tests)'),
    forward.join(' | '));
  await round(page, 'Shift+Tab', 12, 'Profil');

  // Its reset question keeps the focus on its own buttons; Escape gives it back to the
  // button that asked, still in the window.
  await tabTo(page, '"Réinitialiser"', (f) => f.text === 'Réinitialiser le ULV (tests)', 20);
  await page.keyboard.press('Enter');
  const reset = 'Effacer tous les profils';
  await visible(page.getByRole('alertdialog', { name: reset }));
  assert.equal((await focused(page)).text, 'Annuler');
  assert.deepEqual(await round(page, 'Tab', 3, reset), ['Effacer', 'Annuler', 'Effacer']);
  assert.deepEqual(await round(page, 'Shift+Tab', 2, reset), ['Annuler', 'Effacer']);
  await page.keyboard.press('Escape');
  await focusReaches(page, '"Réinitialiser" again',
    (f) => f.text === 'Réinitialiser le ULV (tests)' && f.dialog === 'Profil');

  // Escape closes the window: the focus is back on the header's profile button.
  await page.keyboard.press('Escape');
  await waitFor(async () => (await page.getByRole('dialog').count()) === 0,
    'the profile window closed');
  await focusReaches(page, 'the profile button',
    (f) => f.tag === 'BUTTON' && f.text.includes('Aurore') && f.dialog === null);
}));

test('keyboard: a service\'s page keeps the focus on the button that replaced the one pressed; ' +
    'a confirmed uninstall hands it to the next card, then to the heading', async () => {
  const folders = hubFolders();
  let hub;
  try {
    const ids = { Aulne: 'aulne-e2e', Bouleau: 'bouleau-e2e' };
    for (const [name, id] of Object.entries(ids)) {
      await installService(folders, { id, name, description: 'Un service', icon: '🌳' });
    }
    // No market answers there: the installed services' pages need none.
    hub = await startHub(folders, peers.amberlode.address,
      { env: { VELMORA_ORIGIN_URL: `http://127.0.0.1:${await freePort()}` } });
    const { page, dialogs } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: 'Hortense', email: 'hortense@velmora.test' });
    await button(page, 'SERVICES').click();
    await visible(heading2(page, 'Services Installés'));
    const names = await cardNames(page);
    assert.deepEqual([...names].sort(), ['Aulne', 'Bouleau']);
    const onCard = (name) => (f) => f.role === 'button' && f.text.includes(name);
    const onButton = (label) => (f) => f.tag === 'BUTTON' && f.text === label && f.dialog === null;

    await tabTo(page, `the ${names[0]} card`, onCard(names[0]));
    await page.keyboard.press('Enter');
    await visible(heading1(page, names[0]));
    // Enter on "Lancer", then on "Arrêter" in its place, then on "Lancer" again.
    await tabTo(page, '"Lancer"', onButton('Lancer'), 5);
    for (const [pressed, next] of [['Lancer', 'Arrêter'], ['Arrêter', 'Lancer']]) {
      await page.keyboard.press('Enter');
      await visible(button(page, next));
      await enabled(button(page, next), `"${next}"`);
      await focusReaches(page, `"${next}" after Enter on "${pressed}"`, onButton(next));
    }

    // "Désinstaller", confirmed by the keyboard: back in the catalogue, the next card.
    await tabTo(page, '"Désinstaller"', onButton('Désinstaller'), 5);
    for (const [index, target, what] of [[0, onCard(names[1]), `the ${names[1]} card`],
      [1, (f) => f.tag === 'H2' && f.text === 'Services Installés', 'the heading']]) {
      if (index === 1) {
        await page.keyboard.press('Enter');
        await visible(heading1(page, names[1]));
        await tabTo(page, '"Désinstaller"', onButton('Désinstaller'), 5);
      }
      await page.keyboard.press('Enter');
      await focusReaches(page, 'the question\'s "Annuler"',
        (f) => f.text === 'Annuler' && f.dialog !== null);
      await page.keyboard.press('Tab');
      assert.equal((await focused(page)).text, 'Désinstaller');
      await page.keyboard.press('Enter');
      await visible(heading2(page, 'Services Installés'));
      await focusReaches(page, `${what} after ${names[index]} was uninstalled`, target);
      assert.ok(!existsSync(join(folders.services, ids[names[index]])), `${names[index]} removed`);
    }
    await visible(text(page, 'Aucun service installé'));
    assert.deepEqual(dialogs, []);
    await page.close();
  } finally {
    if (hub) await hub.stop();
    folders.cleanup();
  }
});

test('market: a failed catalogue is fetched again by "Réessayer" and when opened again',
  async () => {
    const folders = hubFolders();
    const port = await freePort();
    const record = join(folders.root, 'market-requests.txt');
    let hub;
    let market;
    try {
      hub = await startHub(folders, peers.amberlode.address,
        { env: { VELMORA_ORIGIN_URL: `http://127.0.0.1:${port}` } });
      const { page, dialogs } = await openHub(peers.browser.context, hub);
      await signUpAndEnter(page, { name: 'Gaspard', email: 'gaspard@velmora.test' });
      const error = page.getByText(/^Erreur réseau : /);
      const published = ['Tavrel', 'Carnet'];
      const listed = async (what) => waitFor(async () =>
        JSON.stringify(await cardNames(page)) === JSON.stringify(published), what);
      const catalogueRequests = () => (existsSync(record)
        ? readFileSync(record, 'utf8').match(/^GET \/api\/market\/catalog /gm) ?? [] : []).length;

      // Nothing answers: the error line and its button.
      await button(page, 'SERVICES').click();
      await sidebarItem(page, 'Au marché').click();
      await visible(error);
      await visible(button(page, 'Réessayer'));

      // The market comes up: "Au marché" chosen again asks it.
      market = await startMarketServer({ port, record });
      await sidebarItem(page, 'Installés').click();
      await sidebarItem(page, 'Au marché').click();
      await listed('the published services after "Au marché" chosen again');
      assert.equal(await button(page, 'Réessayer').count(), 0);
      assert.equal(catalogueRequests(), 1);

      // Gone again: the market shown anew tells it, with nothing of the last list.
      await market.stop();
      market = undefined;
      await tab(page, 'Salon').click();
      await tab(page, 'Services').click();
      await sidebarItem(page, 'Au marché').click();
      await visible(error);
      assert.deepEqual(await cardNames(page), []);

      // Back: "Réessayer" asks at once.
      market = await startMarketServer({ port, record });
      await button(page, 'Réessayer').click();
      await listed('the published services after "Réessayer"');
      assert.equal(await error.count(), 0);
      assert.equal(catalogueRequests(), 2);
      assert.deepEqual(dialogs, []);
      await page.close();
    } finally {
      if (hub) await hub.stop();
      if (market) await market.stop();
      folders.cleanup();
    }
  });
