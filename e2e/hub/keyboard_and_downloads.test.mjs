// The hub as a person meets it on its third pass, in Debian's Chromium against velmora_central's
// browser host with the real market server and database service: a download goes on while the
// person is on the Salon tab and the market, opened again, shows it and then its outcome; a
// service found, opened, installed and asked to be uninstalled by the keyboard alone; Escape on
// the questions, the detail page and the profile window; the focus ring for keys only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { AMBERLODE, HUB, sharedBrowserAndAmberlode, waitFor } from '../lib/hub.mjs';
import {
  button, card, enabled, sidebarItem, text, visible, withHubOnMarket,
} from '../lib/hub_pages.mjs';
import { MARKET_SERVER } from '../lib/peers.mjs';

const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && MARKET_SERVER,
    'VELMORA_CENTRAL, AMBERLODE_SERVER and MARKET_SERVER must name the programs'),
});

const tab = (page, name) => page.getByRole('tab', { name: new RegExp(name) });
const heading2 = (page, name) => page.getByRole('heading', { level: 2, name, exact: true });

const withHub = (name, faults, body) => withHubOnMarket(peers, { faults, signUp: name }, body);

// What has the focus: its tag, role and text, and whether it shows the ring.
function focusedElement(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const style = getComputedStyle(e);
    return { tag: e.tagName, role: e.getAttribute('role'), text: e.textContent,
      placeholder: e.getAttribute('placeholder'),
      outline: `${style.outlineStyle} ${style.outlineColor}`,
      ring: style.outlineStyle === 'solid' && style.outlineColor === 'rgb(26, 159, 255)' };
  });
}

// Tab until `match` has the focus; fails after `limit` presses.
async function tabTo(page, what, match, limit = 60) {
  for (let i = 0; i < limit; ++i) {
    await page.keyboard.press('Tab');
    if (match(await focusedElement(page))) return;
  }
  assert.fail(`Tab never reached ${what}`);
}

test('a download goes on while the Salon tab is shown; the market reopened shows it, then its ' +
    'outcome', async () => {
  // Half of each package, then a pause long enough to leave and come back.
  await withHub('Ombeline', ['--pause-package', '4000'], async (page, folders) => {
    await button(page, 'SERVICES').click();
    await sidebarItem(page, 'Découvrir').click();
    await card(page, 'Plenvo').click();
    await button(page, 'Installer').click();
    await visible(button(page, 'Telechargement...'));

    // The Salon tab for a while: the market view is gone, the download is not.
    await tab(page, 'Salon').click();
    await visible(heading2(page, 'Ma bibliothèque'));
    await page.waitForTimeout(1000);
    assert.ok(!existsSync(join(folders.services, 'plenvo')), 'not installed yet');

    // Back: a fresh market on the installed services, the download still shown on its card.
    await tab(page, 'Services').click();
    await visible(heading2(page, 'Services Installés'));
    await sidebarItem(page, 'Découvrir').click();
    await visible(card(page, 'Plenvo').getByText('Telechargement...', { exact: true }));

    // Salon again while it ends; the market then shows the service installed.
    await tab(page, 'Salon').click();
    await waitFor(() => existsSync(join(folders.services, 'plenvo', 'service.manifest.json')),
      'Plenvo installed while the Salon tab is shown');
    await tab(page, 'Services').click();
    await visible(heading2(page, 'Services Installés'));
    await card(page, 'Plenvo').click();
    await visible(button(page, 'Lancer'));
    await visible(button(page, 'Désinstaller'));
  });
});

test('keyboard alone: a card opened and installed, the uninstall asked, Escape everywhere; the ' +
    'ring for keys only', async () => {
  await withHub('Clemence', [], async (page, folders) => {
    await button(page, 'SERVICES').click();
    await sidebarItem(page, 'Découvrir').click();
    await visible(card(page, 'Plenvo'));

    // The sidebar's search box, reached by Tab, shows the ring; clicked, it does not.
    await tabTo(page, 'the search box', (f) => f.placeholder === 'Rechercher un service...');
    assert.ok((await focusedElement(page)).ring, 'a ring on the search box reached by Tab');
    // Cards come in reading order, as buttons, with the ring; Space opens one.
    await tabTo(page, 'a card', (f) => f.role === 'button' && f.text.includes('Skarrow'));
    // The card's own "transition: all" brings the ring in over 0.2 s.
    await waitFor(async () => (await focusedElement(page)).ring, 'a ring on the card reached by Tab',
      2000);
    await tabTo(page, 'the Plenvo card', (f) => f.role === 'button' && f.text.includes('Plenvo'), 8);
    // Space acts on the card and does not scroll the page as well.
    await page.evaluate(() => window.addEventListener('keydown', (e) => {
      window.spaceKept = e.defaultPrevented;
    }, { once: true }));
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => window.spaceKept), true);
    await visible(page.getByRole('heading', { level: 1, name: 'Plenvo', exact: true }));
    assert.equal((await focusedElement(page)).text, '← Retour au catalogue');

    // Escape leaves the page as its back button does; Enter opens the card again.
    await page.keyboard.press('Escape');
    await visible(heading2(page, 'Découvrir'));
    await tabTo(page, 'the Plenvo card', (f) => f.role === 'button' && f.text.includes('Plenvo'));
    await page.keyboard.press('Enter');
    await visible(page.getByRole('heading', { level: 1, name: 'Plenvo', exact: true }));

    // Installed by Tab and Enter.
    await page.keyboard.press('Tab');
    assert.equal((await focusedElement(page)).text, 'Installer');
    await page.keyboard.press('Enter');
    await visible(button(page, 'Lancer'));
    await waitFor(() => existsSync(join(folders.services, 'plenvo')), 'Plenvo installed');

    // "Désinstaller" asks; Escape, "Annuler" and a click outside keep the service.
    const question = page.getByRole('alertdialog');
    const ask = async () => {
      await tabTo(page, '"Désinstaller"', (f) => f.tag === 'BUTTON' && f.text === 'Désinstaller');
      await page.keyboard.press('Enter');
      await visible(question.getByText('Désinstaller Plenvo ? Ses données seront effacées.',
        { exact: true }));
      assert.equal((await focusedElement(page)).text, 'Annuler');
    };
    for (const no of ['Escape', 'Annuler', 'outside']) {
      await ask();
      if (no === 'Escape') await page.keyboard.press('Escape');
      if (no === 'Annuler') await page.keyboard.press('Enter');
      if (no === 'outside') await page.mouse.click(8, 8);
      await waitFor(async () => (await question.count()) === 0, `the question closed (${no})`);
      await visible(page.getByRole('heading', { level: 1, name: 'Plenvo', exact: true }));
      assert.ok(existsSync(join(folders.services, 'plenvo')), `still installed (${no})`);
    }
    // The question's "Désinstaller" is in the danger style; Tab and Enter say yes.
    await ask();
    const yes = question.getByRole('button', { name: 'Désinstaller', exact: true });
    assert.equal(await yes.evaluate((b) => getComputedStyle(b).backgroundColor),
      'rgb(200, 55, 55)');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await visible(heading2(page, 'Découvrir'));
    await waitFor(() => !existsSync(join(folders.services, 'plenvo')), 'Plenvo uninstalled');

    // A card clicked with the mouse shows no ring; the search box clicked neither.
    await sidebarItem(page, 'Découvrir').click();
    await card(page, 'Skarrow').click();
    await visible(page.getByRole('heading', { level: 1, name: 'Skarrow', exact: true }));
    await page.waitForTimeout(400);
    assert.ok(!(await focusedElement(page)).ring, 'no ring after a click');
    await page.getByPlaceholder('Rechercher un service...', { exact: true }).click();
    assert.ok(!(await focusedElement(page)).ring, 'no ring on the search box clicked');

    // The profile window: opened, Escape closes it.
    await page.getByRole('button', { name: /Clemence/ }).click();
    await visible(page.getByRole('dialog', { name: 'Profil' }));
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.getByRole('dialog').count()) === 0,
      'the profile window closed');
    await enabled(button(page, 'SERVICES'), 'the header');
  });
});
