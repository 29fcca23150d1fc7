// Page helpers of the hub's browser tests: opening the hub's page with a record of every dialog,
// locators by role and exact text, and the shortest way in (the three account steps filled, the
// questionnaire skipped). The account screens' own checks live in hub/flows.test.mjs.
import assert from 'node:assert/strict';
import { waitFor } from './hub.mjs';

export const button = (page, name) => page.getByRole('button', { name, exact: true });
export const field = (page, placeholder) => page.getByPlaceholder(placeholder, { exact: true });
export const text = (page, t) => page.getByText(t, { exact: true });

// The market view: the names on the catalogue's cards, a sidebar category, a card by its name.
export const cardNames = (page) => page.locator('[style*="auto-fill"] h3').allTextContents();
export const sidebarItem = (page, label) => page.locator('aside button', { hasText: label });
export const card = (page, name) => page.locator('[style*="auto-fill"] > div', {
  has: page.locator('h3', { hasText: name }) });

export async function visible(locator) {
  await locator.first().waitFor({ state: 'visible' });
}

export async function enabled(locator, what) {
  await waitFor(async () => (await locator.count()) > 0 && !(await locator.isDisabled()),
    `${what} enabled`);
}

// Opens the hub's page; `dialogs` collects the message of every dialog (none is expected).
// `init`, when given, is added as an init script before the page loads.
export async function openHub(context, hub, { init } = {}) {
  const page = await context.newPage();
  if (init) await page.addInitScript(init);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  await page.goto(hub.url);
  await page.waitForSelector('#velmora-root > *');
  return { page, dialogs };
}

// First run: the three account steps, the questionnaire skipped; ends in the main layout.
// Resolves with the time (Date.now()) just before the click that enters.
export async function signUpAndEnter(page, { name, email, key = 'Brume-d-Ete-7' }) {
  await field(page, 'Nom / pseudo').fill(name);
  await enabled(button(page, 'Continuer'), '"Continuer"');
  await button(page, 'Continuer').click();
  await field(page, 'Adresse e-mail').fill(email);
  await enabled(button(page, 'Continuer'), '"Continuer"');
  await button(page, 'Continuer').click();
  await field(page, 'Mot de passe').fill(key);
  await field(page, 'Confirmer la clé').fill(key);
  await visible(text(page, '✓ Les clés correspondent'));
  await button(page, '🖋️ Signer').click();
  const skip = button(page, 'Passer toutes les questions et entrer directement');
  await visible(skip);
  const entering = Date.now();
  await skip.click();
  await visible(text(page, 'Velmora Central v0.2.0'));
  await visible(text(page, 'ULV: Actif • Amberlode: Connecté'));
  return entering;
}

// No element of the page was made from markup found in a text (names, descriptions, replies).
export async function noInjectedMarkup(page) {
  assert.equal(await page.locator('img, b, i, script:not([src])').count(), 0,
    'texts are shown as text, never as markup');
}
