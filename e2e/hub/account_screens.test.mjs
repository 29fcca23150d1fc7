// The hub's account screens in a real browser: onboarding and questionnaire, a new run that signs
// in, the profile window and its reset. What only a real page can show: lists and date fields
// report what the store receives, keys stay in password fields and out of every attribute.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freeBlock } from '../lib/hub.mjs';
import { startBrowserHost, launchChromium, openPage } from '../lib/ui_host.mjs';

const EXE = process.env.VELMORA_CENTRAL;
const KEY = 'Clé-secrète7X';
const MAIN_LAYOUT = 'Velmora Central v0.2.0';
let browser;

before(async () => {
  assert.ok(EXE, 'VELMORA_CENTRAL must name the velmora_central executable');
  browser = await launchChromium();
});
after(async () => { await browser?.close(); });

// The element and attribute that carry `text`, or null.
function attributeHolding(page, text) {
  return page.evaluate((t) => {
    for (const el of document.querySelectorAll('*')) {
      for (const a of el.attributes) if (a.value.includes(t)) return `${el.tagName}[${a.name}]`;
    }
    return null;
  }, text);
}

function sql(db, query) {
  return execFileSync('sqlite3', [db, query]).toString().trim();
}

test('onboarding, sign-in on the next run, profile window and reset', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-accounts-'));
  const db = join(dir, 'central.db');  // in the hub's working directory
  const env = { LOCALAPPDATA: join(dir, 'local'), AMBERLODE_LISTEN_ADDR: `127.0.0.1:${await freeBlock()}` };
  let host;
  try {
    host = await startBrowserHost(EXE, { env, cwd: dir, timeoutMs: 30000 });
    let page = await openPage(browser.context, host.url, '[placeholder="Nom / pseudo"]');
    await page.fill('[placeholder="Nom / pseudo"]', '  Alice  ');
    await page.getByRole('button', { name: 'Continuer' }).click();
    await page.fill('[placeholder="Adresse e-mail"]', ' alice@exemple.fr ');
    await page.getByRole('button', { name: 'Continuer' }).click();
    assert.equal(await page.getAttribute('[placeholder="Mot de passe"]', 'type'), 'password');
    await page.type('[placeholder="Mot de passe"]', KEY);
    assert.equal(await page.getAttribute('[placeholder="Confirmer la clé"]', 'type'), 'password');
    await page.type('[placeholder="Confirmer la clé"]', KEY);
    await page.getByText('✓ Les clés correspondent').waitFor();
    assert.equal(await attributeHolding(page, KEY), null);
    await page.getByRole('button', { name: '🖋️ Signer' }).dblclick();

    // Identité: the list's value and the date field's value as the page reports them.
    await page.getByText('Identité', { exact: true }).waitFor();
    assert.equal(await page.locator('[placeholder="Mot de passe"]').count(), 0);
    await page.locator('select').selectOption('Féminin');
    await page.fill('input[type="date"]', '1990-05-04');
    await page.getByRole('button', { name: 'Suivant →' }).click();
    await page.fill('[placeholder="Ville"]', ' Lyon ');
    await page.getByRole('button', { name: 'Passer', exact: true }).click();
    await page.locator('select').selectOption('En couple');
    await page.locator('select').nth(1).selectOption('Femme');
    await page.fill('[placeholder="Prénom du ou de la partenaire"]', 'Zoé');
    await page.locator('select').first().selectOption('Célibataire');
    await page.locator('[placeholder="Prénom du ou de la partenaire"]').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Oui', exact: true }).click();
    await page.fill('[placeholder="Combien"]', '2');
    await page.getByRole('button', { name: 'Suivant →' }).click();
    await page.locator('select').first().selectOption('Français');
    await page.locator('select').nth(1).selectOption('Occasionnelles');
    assert.equal(await page.locator('select').nth(1).evaluate((s) => s.selectedOptions[0].text),
      'Occasionnellement');
    await page.getByRole('button', { name: '✨ Entrer dans mon ULV' }).dblclick();
    await page.getByText(MAIN_LAYOUT).waitFor();
    assert.equal(
      sql(db, 'SELECT count(*), email, pseudonyme, is_admin, genre, date_naissance, ville, ' +
        'statut_marital, partenaire_genre, partenaire_nom, enfants_nombre, langue_maternelle ' +
        'FROM central_profiles'),
      '1|alice@exemple.fr|Alice|1|Féminin|1990-05-04|Lyon|Célibataire|Femme|Zoé|2|Français');
    assert.match(sql(db, 'SELECT password_hash FROM central_profiles'), /^\$argon2id\$/);
    await page.close();
    assert.equal(await host.stop(), 0);

    // The next run opens on the remembered profile's card.
    host = await startBrowserHost(EXE, { env, cwd: dir, timeoutMs: 30000 });
    page = await openPage(browser.context, host.url, 'button');
    await page.getByText('alice@exemple.fr').waitFor();
    await page.getByRole('button', { name: 'Continuer' }).click();
    await page.fill('[placeholder="Mot de passe"]', 'Mauvaise-clé1');
    await page.getByRole('button', { name: '🚪 Entrer' }).click();
    await page.getByText('Clé incorrecte ou compte inconnu.').waitFor();
    await page.fill('[placeholder="Mot de passe"]', KEY);
    assert.equal(await attributeHolding(page, KEY), null);
    await page.getByRole('button', { name: '🚪 Entrer' }).click();
    await page.getByText(MAIN_LAYOUT).waitFor();

    // The profile window (from the header's profile button): a click around it closes it.
    const openWindow = () => page.getByText('Alice', { exact: true }).first().click();
    await openWindow();
    await page.getByText('Admin (VelmoraAdmin)').waitFor();
    await page.mouse.click(3, 400);
    await page.getByText('Admin (VelmoraAdmin)').waitFor({ state: 'detached' });
    await openWindow();
    await page.getByRole('button', { name: 'Réinitialiser le ULV (tests)' }).click();
    await page.getByRole('button', { name: 'Effacer', exact: true }).click();
    await page.waitForSelector('[placeholder="Nom / pseudo"]');
    assert.equal(await page.inputValue('[placeholder="Nom / pseudo"]'), '');
    assert.equal(sql(db, 'SELECT count(*) FROM central_profiles'), '0');
    await page.close();
    assert.equal(await host.stop(), 0);
    host = null;
  } finally {
    if (host) await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// The focused element's placeholder, or its tag name when it has none.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute('placeholder') || el?.tagName;
  });
}

async function focusedIs(page, want, what) {
  await page.waitForFunction((w) => {
    const el = document.activeElement;
    return (el?.getAttribute('placeholder') || el?.tagName) === w;
  }, want, { timeout: 10000 }).catch(async () => {
    assert.fail(`${what}: the focus is on ${await focused(page)}, not ${want}`);
  });
}

// Waits until the button named `name` is on the page and enabled (or disabled).
async function buttonIs(page, name, enabled, what) {
  await page.waitForFunction(([n, e]) => [...document.querySelectorAll('button')].some(
    (b) => b.textContent.trim() === n && b.disabled === !e), [name, enabled], { timeout: 10000 })
    .catch(() => assert.fail(`${what}: no ${enabled ? 'enabled' : 'disabled'} "${name}"`));
}

const NAME_QUESTION = "Avant d'emménager, peux-tu me dire quel est ton nom ?";
const EMAIL_QUESTION = "peux-tu entrer ton adresse e-mail, s'il te plaît ?";
const KEY_QUESTION = "Pour finir, peux-tu me donner une clé pour protéger l'entrée ?";

// Enter in a field of the account steps and the sign-in does nothing, so each check presses it
// with the main button enabled, then edits the field so that the page answers: the hub handles
// events in order, so once that answer shows, whatever Enter would have done has shown too.
test('keyboard only: each first field has the focus; Enter in a field does nothing on the ' +
     'account steps and the sign-in and is the main button in the questionnaire; ' +
     'French dark page, its icon, and a cover once the hub has ended', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-keys-'));
  const db = join(dir, 'central.db');
  const env = { LOCALAPPDATA: join(dir, 'local'), AMBERLODE_LISTEN_ADDR: `127.0.0.1:${await freeBlock()}` };
  let host;
  try {
    host = await startBrowserHost(EXE, { env, cwd: dir, timeoutMs: 30000 });
    let page = await openPage(browser.context, host.url, '[placeholder="Nom / pseudo"]');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');

    await focusedIs(page, 'Nom / pseudo', 'step 0');
    await page.keyboard.type('Alice');
    await buttonIs(page, 'Continuer', true, 'step 0');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Delete');
    await buttonIs(page, 'Continuer', false, 'step 0 emptied');
    await page.getByText(NAME_QUESTION, { exact: false }).waitFor();
    await focusedIs(page, 'Nom / pseudo', 'step 0 after Enter');
    await page.keyboard.type('Alice');
    await buttonIs(page, 'Continuer', true, 'step 0 again');
    assert.equal(await page.inputValue('[placeholder="Nom / pseudo"]'), 'Alice');
    // Tab reaches "Continuer"; Space presses it.
    await page.keyboard.press('Tab');
    await focusedIs(page, 'BUTTON', 'step 0 button');
    await page.keyboard.press('Space');

    await focusedIs(page, 'Adresse e-mail', 'step 1');
    await page.keyboard.type('alice@exemple.fr');
    await buttonIs(page, 'Continuer', true, 'step 1');
    await page.keyboard.press('Enter');
    for (let i = 0; i < 3; ++i) await page.keyboard.press('Backspace');
    await page.getByText('Format attendu : prenom@exemple.fr').waitFor();
    await page.getByText(EMAIL_QUESTION, { exact: false }).waitFor();
    assert.equal(await page.inputValue('[placeholder="Adresse e-mail"]'), 'alice@exemple');
    await page.keyboard.type('.fr');
    await buttonIs(page, 'Continuer', true, 'step 1 again');
    await page.keyboard.press('Tab');
    await focusedIs(page, 'BUTTON', 'step 1 button');
    await page.keyboard.press('Enter');  // on the button: a press of it

    await focusedIs(page, 'Mot de passe', 'step 2');
    await page.keyboard.type(KEY);
    await page.waitForSelector('[placeholder="Confirmer la clé"]');  // once the key is acceptable
    await page.keyboard.press('Tab');
    await focusedIs(page, 'Confirmer la clé', 'step 2 confirmation');
    await page.keyboard.type(KEY);
    await buttonIs(page, '🖋️ Signer', true, 'step 2');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Shift+Tab');
    await focusedIs(page, 'Mot de passe', 'step 2 back to the key');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await focusedIs(page, 'Confirmer la clé', 'step 2 confirmation again');
    await page.keyboard.press('End');  // Tab selected the whole text
    await page.keyboard.press('Backspace');
    await page.getByText('Les deux clés ne correspondent pas.').waitFor();
    await page.getByText(KEY_QUESTION).waitFor();
    assert.equal(await page.inputValue('[placeholder="Mot de passe"]'), KEY);
    assert.equal(sql(db, 'SELECT count(*) FROM central_profiles'), '0');
    await page.keyboard.type(KEY.slice(-1));
    await buttonIs(page, '🖋️ Signer', true, 'step 2 again');
    await page.keyboard.press('Tab');
    await focusedIs(page, 'BUTTON', 'step 2 button');
    await page.keyboard.press('Space');

    // The questionnaire: Enter in any field is "Suivant →", then "✨ Entrer dans mon ULV".
    await page.getByText('Identité', { exact: true }).waitFor();
    await focusedIs(page, 'SELECT', 'Identité');
    await page.keyboard.press('Enter');
    await page.getByText('Localisation', { exact: true }).waitFor();
    await focusedIs(page, 'Ville', 'Localisation');
    await page.keyboard.type('Lyon');
    await page.keyboard.press('Enter');
    await page.getByText('Situation personnelle', { exact: true }).waitFor();
    await focusedIs(page, 'SELECT', 'Situation personnelle');
    await page.keyboard.press('Enter');
    await page.getByText('Contexte', { exact: true }).waitFor();
    await focusedIs(page, 'Profession / activité', 'Contexte');
    await page.keyboard.type('Potière');
    await page.keyboard.press('Enter');
    await page.getByText(MAIN_LAYOUT).waitFor();
    assert.equal(sql(db, 'SELECT email, pseudonyme, ville, profession FROM central_profiles'),
      'alice@exemple.fr|Alice|Lyon|Potière');

    // The flower, without the token, and no refusal logged for the browser's own request.
    const icon = await fetch(`${host.origin}/favicon.ico`);
    assert.equal(icon.status, 200);
    assert.equal(icon.headers.get('content-type'), 'image/svg+xml');
    assert.match(await icon.text(), /^<\?xml[\s\S]*<svg /);
    assert.doesNotMatch(host.output(), /Refused a request without the page token/);
    await page.close();
    assert.equal(await host.stop(), 0);

    // Sign-in: the key field has the focus after "Continuer"; Enter there signs nothing in.
    host = await startBrowserHost(EXE, { env, cwd: dir, timeoutMs: 30000 });
    page = await openPage(browser.context, host.url, 'button');
    await page.getByRole('button', { name: 'Continuer' }).click();
    await focusedIs(page, 'Mot de passe', 'sign-in');
    await page.keyboard.type('Mauvaise-clé1');
    await page.keyboard.press('Tab');
    await focusedIs(page, 'BUTTON', 'sign-in button');
    await page.keyboard.press('Space');
    await page.getByText('Clé incorrecte ou compte inconnu.').waitFor();
    await page.fill('[placeholder="Mot de passe"]', KEY);
    await page.focus('[placeholder="Mot de passe"]');
    await page.keyboard.press('Enter');
    // The chip and "Continuer" are the page's answer; a sign-in would have shown the main layout
    // or left "Entrer" disabled while it runs.
    await page.getByText('changer', { exact: true }).click();
    await page.getByRole('button', { name: 'Continuer' }).click();
    await focusedIs(page, 'Mot de passe', 'sign-in after Enter');
    await buttonIs(page, '🚪 Entrer', true, 'sign-in after Enter');
    assert.equal(await page.getByText(MAIN_LAYOUT).count(), 0);
    assert.equal(await page.inputValue('[placeholder="Mot de passe"]'), KEY);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    await page.getByText(MAIN_LAYOUT).waitFor();

    // The hub ends: the page is covered and takes no more clicks.
    const header = await page.getByText(MAIN_LAYOUT).boundingBox();
    assert.equal(await host.stop(), 0);
    host = null;
    await page.getByText("Velmora Central s'est arrêté").waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('velmora-root').inert), true);
    assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.id,
      { x: header.x + header.width / 2, y: header.y + header.height / 2 }), 'velmora-stopped');
    await page.close();
  } finally {
    if (host) await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
