// Page helpers of the hub's browser tests: opening the hub's page with a record of every dialog,
// locators by role and exact text, and the shortest way in (the three account steps filled, the
// questionnaire skipped). The account screens' own checks live in hub/flows.test.mjs.
import assert from 'node:assert/strict';
import { hubFolders, startHub, waitFor } from './hub.mjs';
import { startMarketServer } from './peers.mjs';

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

// A hub in fresh folders on a market server of its own (started with `faults`), beside the
// database service of `peers` (sharedBrowserAndAmberlode's), its page opened and, with `signUp`
// (a name), signed up and entered as that name: `body(page, folders)` runs, then no dialog may
// have appeared. The hub, the market and the folders go whatever happens.
export async function withHubOnMarket(peers, { faults = [], signUp } = {}, body) {
  const folders = hubFolders();
  let market;
  let hub;
  try {
    market = await startMarketServer({ faults });
    hub = await startHub(folders, peers.amberlode.address,
      { env: { VELMORA_ORIGIN_URL: market.origin } });
    const { page, dialogs } = await openHub(peers.browser.context, hub);
    if (signUp) {
      await signUpAndEnter(page, { name: signUp, email: `${signUp.toLowerCase()}@velmora.test` });
    }
    await body(page, folders);
    assert.deepEqual(dialogs, []);
    await page.close();
  } finally {
    if (hub) await hub.stop();
    if (market) await market.stop();
    folders.cleanup();
  }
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

// What a person cannot bring into view on the page as it stands: every element holding text or
// a control whose box (or text, when it runs out of a box that does not clip it itself: an
// ellipsis or a clamp is meant) lies outside the area of an ancestor that clips it (for an
// ancestor that
// scrolls, outside all it can scroll to; for one that hides its overflow, outside its box), or
// above or left of the page's start, or below the window when the page itself cannot scroll.
// Each entry names the element and what cuts it.
export function cutElements(page) {
  return page.evaluate(() => {
    const name = (el) => `${el.tagName.toLowerCase()} "${(el.textContent || el.placeholder || '')
      .trim().slice(0, 40)}"`;
    const holdsText = (el) => ['INPUT', 'SELECT', 'TEXTAREA', 'BUTTON'].includes(el.tagName) ||
      [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    const scrolls = (v) => v === 'auto' || v === 'scroll';
    const root = getComputedStyle(document.documentElement);
    const body = getComputedStyle(document.body);
    const pageScrolls = root.overflowY !== 'hidden' && body.overflowY !== 'hidden';
    const cut = [];
    for (const el of document.querySelectorAll('#velmora-root *')) {
      if (!holdsText(el) || el.closest('style')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      let box = { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      const own = getComputedStyle(el);
      const clipsItself = own.overflowX !== 'visible' || own.overflowY !== 'visible';
      for (const n of clipsItself ? [] : el.childNodes) {
        if (n.nodeType !== Node.TEXT_NODE || !n.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        const t = range.getBoundingClientRect();
        box = { top: Math.min(box.top, t.top), bottom: Math.max(box.bottom, t.bottom),
          left: Math.min(box.left, t.left), right: Math.max(box.right, t.right) };
      }
      let cutBy = null;
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.position === 'fixed') break;  // drawn over the page, judged against the window
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const ar = a.getBoundingClientRect();
        const top = ar.top + a.clientTop - (scrolls(s.overflowY) ? a.scrollTop : 0);
        const left = ar.left + a.clientLeft - (scrolls(s.overflowX) ? a.scrollLeft : 0);
        const bottom = top + (scrolls(s.overflowY) ? a.scrollHeight : a.clientHeight);
        const right = left + (scrolls(s.overflowX) ? a.scrollWidth : a.clientWidth);
        if (box.top < top - 1 || box.bottom > bottom + 1 || box.left < left - 1 ||
            box.right > right + 1) {
          cutBy = name(a);
          break;
        }
        // Reachable inside `a`: from here on, `a` itself must be reachable.
        if (scrolls(s.overflowY) || scrolls(s.overflowX)) {
          box = { top: ar.top, bottom: ar.bottom, left: ar.left, right: ar.right };
        }
      }
      if (!cutBy) {
        let fixed = false;
        for (let n = el; n && !fixed; n = n.parentElement) {
          fixed = getComputedStyle(n).position === 'fixed';
        }
        const top = box.top + (fixed ? 0 : scrollY);
        const left = box.left + (fixed ? 0 : scrollX);
        if (top < -1 || left < -1) cutBy = 'the start of the page';
        else if ((fixed || !pageScrolls) &&
                 (box.bottom > innerHeight + 1 || box.right > innerWidth + 1)) {
          cutBy = 'the window';
        }
      }
      if (cutBy) cut.push(`${name(el)} cut by ${cutBy}`);
    }
    return cut;
  });
}

// Any overlap of two boxes, or null.
export function overlap(a, b) {
  const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
  return w > 0 && h > 0 ? { w, h } : null;
}
