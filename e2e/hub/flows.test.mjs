// The hub as a person meets it, in Debian's Chromium against velmora_central's browser host:
// first run through the onboarding and its questionnaire, a restart that asks for the key,
// the profile window emptying the store, the library grid with its search and filters, a
// service's tab with the launch panel starting and stopping the installed sample service for
// real, and manifest texts shown as text. Every field is typed into at full speed and must
// never be rewritten by the page while the person types. Each test has its own working
// directory (central.db) and LOCALAPPDATA; one database service serves the whole file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  AMBERLODE, HUB, INSTALL, countValueWrites, hubFolders, installService, processesUnder,
  sharedBrowserAndAmberlode, startHub, typeFast, waitFor,
} from '../lib/hub.mjs';
import { button, field, openHub, text, visible } from '../lib/hub_pages.mjs';

const NAME = 'Ysolde';
const EMAIL = 'ysolde@velmora.test';
const KEY = 'Brume-d-Ete-7';
const GREETINGS = [
  "Quelle bonne surprise. Entre donc avec ta clé et rejoins moi à l'intérieur.",
  "Te voilà de retour. Entre donc avec ta clé et rejoins moi à l'intérieur.",
  "J'étais si impatiente de te revoir. Entre donc avec ta clé et rejoins moi à l'intérieur.",
];
const MARKUP = '<img src=x onerror=alert(1)>';

const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && INSTALL,
    'VELMORA_CENTRAL, AMBERLODE_SERVER and HUB_E2E_INSTALL must name the programs'),
});

// Opens the hub's page with the value-write counter and a record of every dialog.
const openCounted = (hub) => openHub(peers.browser.context, hub, { init: countValueWrites });

// Types at full speed and checks the field kept every key.
async function typeChecked(page, placeholder, typed, settled) {
  const r = await typeFast(field(page, placeholder), typed, settled);
  assert.equal(r.value, r.expected, `${placeholder}: the typed text stays`);
  assert.equal(r.writes, 0, `${placeholder}: the page never wrote the field while typed into`);
}

// Until the button can be clicked (drawn without `disabled`).
async function enabled(page, name) {
  await waitFor(async () => !(await button(page, name).isDisabled()), `"${name}" enabled`);
}

function storedProfiles(folders) {
  const out = execFileSync('sqlite3', ['-json', join(folders.cwd, 'central.db'),
    'SELECT email, pseudonyme, genre, date_naissance, ville, numero_voie, rue, code_postal, ' +
    'statut_marital, partenaire_genre, partenaire_nom, enfants_nombre, enfants_noms, profession, ' +
    'langue_maternelle FROM central_profiles'], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

// The three account steps, typed at full speed; ends on the questionnaire.
async function signUp(page, { name = NAME, email = EMAIL, key = KEY } = {}) {
  await visible(text(page, 'Bienvenue à toi dans ton nouveau Velmora ULV. Avant d\'emménager, ' +
    'peux-tu me dire quel est ton nom ?'));
  assert.ok(await button(page, 'Continuer').isDisabled(), 'no name, no way on');
  await typeChecked(page, 'Nom / pseudo', name, () => enabled(page, 'Continuer'));
  await button(page, 'Continuer').click();

  await visible(text(page, 'Pour pouvoir t\'envoyer du courrier, peux-tu entrer ton adresse ' +
    'e-mail, s\'il te plaît ?'));
  const at = email.indexOf('@');
  await typeChecked(page, 'Adresse e-mail', email.slice(0, at + 1),
    () => visible(page.getByText('Format attendu : ')));
  await typeChecked(page, 'Adresse e-mail', email.slice(at + 1), () => enabled(page, 'Continuer'));
  assert.equal(await page.getByText('Format attendu : ').count(), 0, 'the hint goes');
  await button(page, 'Continuer').click();

  await visible(text(page, 'Pour finir, peux-tu me donner une clé pour protéger l\'entrée ?'));
  await typeChecked(page, 'Mot de passe', key, () => visible(text(page, 'Fort')));
  await typeChecked(page, 'Confirmer la clé', key,
    () => visible(text(page, '✓ Les clés correspondent')));
  await button(page, '🖋️ Signer').click();
  await visible(text(page, 'Pour que je te connaisse un peu mieux, peux-tu me répondre à ' +
    'quelques questions ? Tu peux passer celles que tu ne veux pas partager.'));
}

async function mainLayout(page) {
  await visible(text(page, 'Velmora Central v0.2.0'));
  await visible(text(page, 'ULV: Actif • Amberlode: Connecté'));
  await visible(button(page, 'SALON'));
}

test('first run: onboarding and questionnaire; restart: the key is asked; reset', async () => {
  const folders = hubFolders();
  let hub;
  try {
    hub = await startHub(folders, peers.amberlode.address);
    let { page, dialogs } = await openCounted(hub);
    await signUp(page);

    // Identité answered.
    await visible(text(page, 'Identité'));
    await page.locator('select').selectOption('Féminin');
    await page.locator('input[type=date]').fill('1990-04-12');
    await button(page, 'Suivant →').click();
    // Localisation: typed, then "Passer", which keeps what was typed.
    await visible(text(page, 'Localisation'));
    await typeChecked(page, 'Ville', '  Lyon ');
    await typeChecked(page, 'N° de voie', '12 bis');
    await typeChecked(page, 'Nom de la rue', 'rue des Tisserands');
    await typeChecked(page, 'Code postal', '69001');
    await button(page, 'Passer').click();
    // Situation personnelle answered but for the partner's gender.
    await visible(text(page, 'Situation personnelle'));
    await page.locator('select').selectOption('En couple');
    await typeChecked(page, 'Prénom du ou de la partenaire', 'Camille');
    await button(page, 'Oui').click();
    await typeChecked(page, 'Combien', '2');
    await typeChecked(page, 'Prénoms (séparés par des virgules)', 'Léa, Noé');
    await button(page, 'Suivant →').click();
    // Contexte: the profession only, the two lists left; "Passer" on the last category enters.
    await visible(text(page, 'Contexte'));
    await typeChecked(page, 'Profession / activité', 'Tisserande');
    await button(page, 'Passer').click();

    await mainLayout(page);
    await visible(page.locator('header').getByText(NAME, { exact: true }));
    await page.close();
    assert.equal(await hub.stop(), 0);
    hub = null;

    assert.deepEqual(storedProfiles(folders), [{
      email: EMAIL, pseudonyme: NAME, genre: 'Féminin', date_naissance: '1990-04-12',
      ville: 'Lyon', numero_voie: '12 bis', rue: 'rue des Tisserands', code_postal: '69001',
      statut_marital: 'En couple', partenaire_genre: null, partenaire_nom: 'Camille',
      enfants_nombre: 2,
      enfants_noms: 'Léa, Noé', profession: 'Tisserande', langue_maternelle: null,
    }]);

    // The next run remembers the profile and asks for its key.
    hub = await startHub(folders, peers.amberlode.address);
    ({ page, dialogs } = await openCounted(hub));
    await visible(text(page, '— Tuvi'));
    const greeting = await page.locator('p', { hasText: 'Entre donc avec ta clé' }).textContent();
    assert.ok(GREETINGS.includes(greeting), greeting);
    await visible(text(page, NAME));
    await visible(text(page, EMAIL));
    await visible(text(page, 'Y'));
    await button(page, 'Continuer').click();
    await visible(text(page, 'Bienvenue à toi. Peux-tu entrer la clé ici, s\'il te plaît ?'));
    // The chip holds the remembered address and leads back to the card.
    await page.getByText('changer', { exact: true }).click();
    await button(page, 'Utiliser un autre compte').click();
    assert.equal(await field(page, 'Adresse e-mail').inputValue(), '');
    await typeChecked(page, 'Adresse e-mail', EMAIL);
    await typeChecked(page, 'Mot de passe', 'brume-d-ete-7');
    await button(page, '🚪 Entrer').click();
    await visible(text(page, 'Clé incorrecte ou compte inconnu.'));
    await field(page, 'Mot de passe').click();
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Backspace');
    await typeChecked(page, 'Mot de passe', KEY);
    await button(page, '🚪 Entrer').click();
    await mainLayout(page);
    await typeChecked(page, 'Rechercher dans le magasin', 'Carnet de notes');

    // The profile window empties the store and the onboarding starts over.
    await page.locator('header button', { hasText: NAME }).click();
    await visible(page.getByRole('heading', { name: 'Profil', exact: true }));
    await visible(text(page, 'Admin (VelmoraAdmin)'));
    await visible(text(page, EMAIL));
    await button(page, 'Réinitialiser le ULV (tests)').click();
    await button(page, 'Effacer').click();
    await visible(field(page, 'Nom / pseudo'));
    assert.equal(await field(page, 'Nom / pseudo').inputValue(), '');
    assert.equal(await text(page, 'Velmora Central v0.2.0').count(), 0);
    assert.deepEqual(storedProfiles(folders), []);
    assert.deepEqual(dialogs, []);
  } finally {
    if (hub) await hub.stop();
    folders.cleanup();
  }
});

test('library: search, filters, a service tab that starts and stops it; manifest texts stay text',
  async () => {
    const folders = hubFolders();
    let hub;
    try {
      // A description of several lines: the launch panel is then taller than the content area.
      await installService(folders, { id: 'carnet-e2e', name: 'Carnet e2e',
        description: 'Notes rangées par jour. ' + 'Une page par journée, les photos, les ' +
          'adresses, les horaires des trains et des bateaux, les listes de choses à emporter, ' +
          'les souvenirs à raconter au retour et les pages blanches pour la suite du voyage. '
            .repeat(2),
        icon: '📓' });
      await installService(folders, { id: 'balise-e2e', name: MARKUP,
        description: '<b>gras</b> & <script>alert(2)</script>', icon: '<i>' });
      hub = await startHub(folders, peers.amberlode.address);
      const { page, dialogs } = await openCounted(hub);
      await signUp(page, { name: 'Brann', email: 'brann@velmora.test' });
      await button(page, 'Passer toutes les questions et entrer directement').click();
      await mainLayout(page);

      // "+" turns the home tab into the library.
      await button(page, '+').click();
      const library = page.getByRole('heading', { name: 'Ma bibliothèque', exact: true });
      await visible(library);
      const cardNames = () => page.locator('h3').allTextContents();
      await waitFor(async () => (await cardNames()).length === 3, 'the installed cards');
      assert.deepEqual((await cardNames()).sort(), ['Carnet e2e', 'Services', MARKUP].sort());
      assert.equal(await page.locator('img, script:not([src]), b, i').count(), 0,
        'manifest texts are never markup');

      // Search (any case, description included), typed at full speed.
      await typeChecked(page, 'Rechercher dans le magasin', 'CARNET',
        () => waitFor(async () => (await cardNames()).length === 1, 'one card'));
      assert.deepEqual(await cardNames(), ['Carnet e2e']);
      await typeChecked(page, 'Rechercher dans le magasin', 'zz',
        () => visible(text(page, 'Aucun service trouvé')));
      await field(page, 'Rechercher dans le magasin').click();
      await page.keyboard.press('Control+A');
      await page.keyboard.press('Backspace');
      await typeChecked(page, 'Rechercher dans le magasin', 'rangées',
        () => waitFor(async () => (await cardNames()).length === 1, 'the card by description'));
      assert.deepEqual(await cardNames(), ['Carnet e2e']);
      await page.keyboard.press('Control+A');
      await page.keyboard.press('Backspace');
      await waitFor(async () => (await cardNames()).length === 3, 'every installed card again');

      // Filters.
      await button(page, 'Tous').click();
      await waitFor(async () => (await cardNames()).length === 12, 'all twelve services');
      await button(page, 'Favoris').click();
      await waitFor(async () => (await cardNames()).length === 5, 'the favourites');
      assert.deepEqual((await cardNames()).sort(),
        ['Dunmere', 'Quillfen', 'Services', 'Skarrow', 'Tessarin']);
      await button(page, 'Installés').click();
      await waitFor(async () => (await cardNames()).length === 3, 'the installed services');

      // The markup-named service: its tab and page show the name as text.
      await page.locator('h3', { hasText: MARKUP }).click();
      await visible(page.getByRole('heading', { level: 1, name: MARKUP, exact: true }));
      await visible(text(page, '<b>gras</b> & <script>alert(2)</script>'));
      assert.equal(await page.locator('img, b, i, script:not([src])').count(), 0);

      // The sample service's tab: start it, see it run, stop it, close the tab.
      await button(page, 'SALON').click();
      await button(page, '+').click();
      await page.locator('h3', { hasText: 'Carnet e2e' }).click();
      await visible(page.getByRole('heading', { level: 1, name: 'Carnet e2e', exact: true }));
      await visible(text(page, 'Installé — Arrêté'));
      // In the smallest window the page scrolls from its top; the icon box keeps its size.
      const viewport = page.viewportSize();
      await page.setViewportSize({ width: 1024, height: 700 });
      const panel = await page.getByRole('heading', { level: 1 }).evaluate((h1) => {
        const page = h1.parentElement.parentElement;
        const scroller = page.parentElement;
        scroller.scrollTop = 0;
        const icon = page.firstElementChild.getBoundingClientRect();
        return { iconTop: icon.top, iconWidth: icon.width, iconHeight: icon.height,
          top: scroller.getBoundingClientRect().top,
          overflows: scroller.scrollHeight > scroller.clientHeight };
      });
      assert.deepEqual([panel.iconWidth, panel.iconHeight], [120, 120], 'the icon box');
      assert.ok(panel.iconTop >= panel.top, `the icon box is in reach (${JSON.stringify(panel)})`);
      assert.ok(panel.overflows, 'the page is taller than the content area, and scrolls');
      await page.setViewportSize(viewport);
      await button(page, 'Lancer').click();
      const environment = join(folders.services, 'carnet-e2e', 'data', 'environment.txt');
      await waitFor(() => existsSync(environment), 'the service writing its environment');
      assert.equal(processesUnder(folders.services).length, 1, 'one service process');
      const env = readFileSync(environment, 'utf8');
      assert.match(env, /^VELMORA_SERVICE_ID=carnet-e2e$/m);
      // No companion operator bears its id: it gets no database address.
      assert.doesNotMatch(env, /^AMBERLODE_LISTEN_ADDR=/m);
      assert.match(env, /^VELMORA_PROFILE_ID=[0-9a-f-]{36}$/m);
      // The panel shows the new status as soon as the start or stop is over.
      const serviceTab = page.getByRole('tab').filter({ hasText: 'Carnet e2e' });
      await visible(text(page, 'En cours d\'exécution'));
      await button(page, 'Arrêter').click();
      await waitFor(() => processesUnder(folders.services).length === 0, 'the service stopped');
      await visible(text(page, 'Installé — Arrêté'));
      await visible(button(page, 'Lancer'));
      await serviceTab.getByRole('button', { name: '✕' }).click();
      await waitFor(async () => (await serviceTab.count()) === 0, 'the tab closed');
      // The last tab now: the markup-named service's, opened before.
      await visible(page.getByRole('heading', { level: 1, name: MARKUP, exact: true }));
      assert.deepEqual(await page.getByRole('tab').allTextContents(),
        ['🏠Salon', `<i>${MARKUP}✕`]);

      // Every service in a tab of its own, in the smallest window: the tabs share the bar and
      // it scrolls past that, so its far end with "+" can be brought into sight.
      await page.setViewportSize({ width: 1024, height: 700 });
      await button(page, 'SERVICES').click();
      const showAll = async () => {
        await page.getByRole('tab').first().click();
        await button(page, 'Tous').click();
        await waitFor(async () => (await cardNames()).length === 12, 'every service listed');
      };
      await showAll();
      for (const name of await cardNames()) {
        await showAll();
        // Dispatched: the assistant's bubble may cover the last card of the small window.
        const exactly = new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
        await page.locator('h3').filter({ hasText: exactly }).dispatchEvent('click');
        await waitFor(async () => (await page.getByRole('tab').allTextContents())
          .some((tab) => tab.includes(name)), `the tab of ${name}`);
      }
      const bar = await page.getByRole('tablist').evaluate((list) => {
        list.scrollLeft = list.scrollWidth;
        const box = list.getBoundingClientRect();
        const plus = list.lastElementChild.getBoundingClientRect();
        return { tabs: list.querySelectorAll('[role=tab]').length, plusLeft: plus.left,
          plusRight: plus.right, right: box.right, width: window.innerWidth,
          scrolls: list.scrollWidth > list.clientWidth };
      });
      assert.equal(bar.tabs, 13, 'the home tab and one tab per service');
      assert.ok(bar.plusRight <= bar.right && bar.right <= bar.width,
        `"+" in sight at the bar's end (${JSON.stringify(bar)})`);
      assert.deepEqual(dialogs, []);
    } finally {
      if (hub) await hub.stop();
      folders.cleanup();
    }
  });
