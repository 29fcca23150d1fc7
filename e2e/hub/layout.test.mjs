// The hub's screens at the smallest window (1024×700) and a large one (1400×900), in Debian's
// Chromium beside a real database service: nothing is cut on the onboarding steps, the
// questionnaire with every block of "Situation personnelle" open, the salon and a launch panel
// with a long name; Tuvi's bubble stays clear of the chat field, "Envoyer" and the footer, and
// beneath the profile window, whose overlay takes its clicks; the reset is asked first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AMBERLODE, HUB, INSTALL, hubFolders, installService, sharedBrowserAndAmberlode,
  startHub } from '../lib/hub.mjs';
import { button, cutElements, enabled, field, openHub, overlap, text, visible }
  from '../lib/hub_pages.mjs';

const SIZES = [{ width: 1024, height: 700 }, { width: 1400, height: 900 }];
const NAME = 'Ysaline';
const KEY = 'Brume-d-Ete-7';
const LONG_NAME = 'Carnet de voyage partagé ' +
  'Cartographiedesitinérairesdevoyageetdessouvenirsdefamille ' + 'pour les longs étés '.repeat(3);

const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && INSTALL,
    'VELMORA_CENTRAL, AMBERLODE_SERVER and HUB_E2E_INSTALL must name the programs'),
  prefix: 'velmora-layout-e2e-',
});

// Runs `check` at each window size with a text naming the place and the size.
async function atEachSize(page, what, check) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await check(`${what} at ${size.width}×${size.height}`);
  }
}

async function nothingCut(page, what) {
  await atEachSize(page, what, async (where) => {
    assert.deepEqual(await cutElements(page), [], where);
  });
}

test('layout: nothing cut at 1024×700; the bubble clear of the chat and beneath the profile window',
  async () => {
    const folders = hubFolders();
    let hub;
    try {
      await installService(folders, { id: 'carnet-long', name: LONG_NAME,
        description: 'Des notes rangées par jour, avec les photos et les adresses.', icon: '📓' });
      hub = await startHub(folders, peers.amberlode.address);
      const { page, dialogs } = await openHub(peers.browser.context, hub);

      // The account steps and the questionnaire.
      await nothingCut(page, 'the first onboarding step');
      await field(page, 'Nom / pseudo').fill(NAME);
      await enabled(button(page, 'Continuer'), '"Continuer"');
      await button(page, 'Continuer').click();
      await field(page, 'Adresse e-mail').fill('ysaline@velmora.test');
      await enabled(button(page, 'Continuer'), '"Continuer"');
      await nothingCut(page, 'the e-mail step');
      await button(page, 'Continuer').click();
      await field(page, 'Mot de passe').fill(KEY);
      await field(page, 'Confirmer la clé').fill(KEY);
      await visible(text(page, '✓ Les clés correspondent'));
      await nothingCut(page, 'the key step');
      await button(page, '🖋️ Signer').click();
      for (const category of ['Identité', 'Localisation']) {
        await visible(text(page, category));
        await nothingCut(page, `the questionnaire's ${category}`);
        await button(page, 'Suivant →').click();
      }
      await visible(text(page, 'Situation personnelle'));
      await page.locator('select').first().selectOption('Marié-e');
      await visible(field(page, 'Prénom du ou de la partenaire'));
      await button(page, 'Oui').click();
      await visible(field(page, 'Prénoms (séparés par des virgules)'));
      await nothingCut(page, '"Situation personnelle" with every block open');
      await button(page, 'Suivant →').click();
      await visible(text(page, 'Contexte'));
      await nothingCut(page, 'the questionnaire\'s Contexte');
      await button(page, '✨ Entrer dans mon ULV').click();
      await visible(text(page, 'Velmora Central v0.2.0'));

      // The salon with Tuvi's bubble: clear of the chat field, its button and the footer.
      const bubble = page.locator('.tuvi-bubble');
      await bubble.waitFor({ state: 'visible' });
      await nothingCut(page, 'the salon');
      await atEachSize(page, 'the bubble', async (where) => {
        // The entry animation slides it up; its boxes count once it has settled.
        await page.waitForFunction(() => document.querySelector('.tuvi-bubble-overlay')
          .getAnimations().every((a) => a.playState === 'finished'));
        const card = await bubble.boundingBox();
        for (const [what, locator] of [['the chat field', field(page, 'Parle à Tuvi...')],
          ['"Envoyer"', button(page, 'Envoyer')], ['the footer', page.locator('footer')]]) {
          const box = await locator.boundingBox();
          assert.equal(overlap(card, box), null, `${where}: the bubble over ${what}`);
        }
      });

      // The profile window covers the bubble: the element at its centre is the window's, and
      // a click there reaches the overlay (which closes the window), not the bubble.
      const openWindow = async () => {
        await page.locator('header button', { hasText: NAME }).click();
        await visible(page.getByRole('heading', { name: 'Profil', exact: true }));
      };
      await openWindow();
      await atEachSize(page, 'the profile window over the bubble', async (where) => {
        const hit = await bubble.evaluate((b) => {
          const r = b.getBoundingClientRect();
          const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
          const overlay = [...document.querySelectorAll('h2')]
            .find((h) => h.textContent === 'Profil').parentElement.parentElement;
          return { inWindow: overlay.contains(at), inBubble: b.contains(at) };
        });
        assert.deepEqual(hit, { inWindow: true, inBubble: false }, where);
      });

      // The reset is asked first, inside the window; Escape and "Annuler" go back.
      for (const leave of ['Escape', 'Annuler']) {
        await button(page, 'Réinitialiser le ULV (tests)').click();
        await visible(text(page, 'Effacer tous les profils et revenir à l\'accueil ?'));
        assert.equal(await button(page, 'Fermer').count(), 0);
        assert.equal(await button(page, 'Effacer').evaluate(
          (b) => getComputedStyle(b).backgroundColor), 'rgb(200, 55, 55)');
        assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Annuler');
        await nothingCut(page, 'the reset question');
        if (leave === 'Escape') await page.keyboard.press('Escape');
        else await button(page, 'Annuler').click();
        await visible(button(page, 'Réinitialiser le ULV (tests)'));
        await visible(text(page, 'Admin (VelmoraAdmin)'));
      }
      const card = await bubble.boundingBox();
      await page.mouse.click(card.x + card.width / 2, card.y + card.height / 2);
      await page.getByRole('heading', { name: 'Profil', exact: true })
        .waitFor({ state: 'detached' });
      assert.equal(await bubble.count(), 1, 'the bubble took no click');

      // A service with a long name: its market page and its launch panel.
      await button(page, 'SERVICES').click();
      await visible(page.locator('h3', { hasText: 'Carnet de voyage partagé' }));
      await nothingCut(page, 'the services');
      await page.locator('h3', { hasText: 'Carnet de voyage partagé' }).click();
      await visible(text(page, '← Retour au catalogue'));
      await nothingCut(page, 'the market page of a service with a long name');
      await button(page, 'SALON').click();
      await button(page, '+').click();
      await visible(page.locator('h3', { hasText: 'Carnet de voyage partagé' }));
      await nothingCut(page, 'the library');
      await page.locator('h3', { hasText: 'Carnet de voyage partagé' }).click();
      await visible(text(page, 'Installé — Arrêté'));
      await nothingCut(page, 'a launch panel with a long name');

      // Only "Effacer" empties the store.
      await openWindow();
      await button(page, 'Réinitialiser le ULV (tests)').click();
      await button(page, 'Effacer').click();
      await visible(field(page, 'Nom / pseudo'));
      assert.deepEqual(dialogs, []);
      await page.close();
    } finally {
      if (hub) await hub.stop();
      folders.cleanup();
    }
  });
