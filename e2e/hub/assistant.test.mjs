// The assistant as a person meets it, in Debian's Chromium against the hub's test build
// (hub_e2e_central: the program with its chat endpoint named at run time) beside a real database
// service, with tools/fake-chat as the endpoint over HTTPS, its certificate signed by a test CA
// made at test time: Tuvi's bubble 2.5 s after entering, the greeting of the hour with its
// button that closes it; the chat's greeting, a question and its reply, a reply holding markup
// shown as text, then the endpoint gone: the note in the conversation, and the hub goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dirname } from 'node:path';
import { AMBERLODE, HUB, hubFolders, sharedBrowserAndAmberlode, startHub, waitFor }
  from '../lib/hub.mjs';
import { button, field, noInjectedMarkup, openHub, signUpAndEnter, text, visible }
  from '../lib/hub_pages.mjs';
import { FAKE_CHAT, makeTestPki, startFakeChat } from '../lib/peers.mjs';

const NAME = 'Ombeline';
const MARKUP = '<img src=x onerror=alert(1)> <b>gras</b>';
const LINK = `https://velmora.example/${'lienTresLong'.repeat(8)}`;

let pki;
const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && FAKE_CHAT,
    'VELMORA_CENTRAL (the hub\'s test build), AMBERLODE_SERVER and FAKE_CHAT must name the programs'),
  prefix: 'velmora-assistant-e2e-',
  prepare: (dir) => { pki = makeTestPki(dir); },
});

// Tuvi's bubble after entering, by UTC hour: the first message of the hour's greeting and the
// label of its one button.
function bubbleGreeting(hour) {
  if (hour >= 6 && hour <= 11) {
    return [`Bonjour ${NAME} ! 🌅 Prêt·e pour une nouvelle journée ?`, 'Merci Tuvi'];
  }
  if (hour >= 12 && hour <= 17) return [`Hey ${NAME}, contente de te voir cet après-midi.`, 'OK'];
  if (hour >= 18 && hour <= 22) {
    return [`Bonsoir ${NAME}. 🌙 Une soirée tranquille en perspective ?`, 'Oui !'];
  }
  return [`Encore debout, ${NAME} ? 🦉 Je veille avec toi.`, 'Merci'];
}

// The chat's own greeting by local hour (the hub runs with TZ=UTC), no companion installed.
function chatGreeting(hour) {
  const line = hour >= 6 && hour <= 11 ? `Bonjour ${NAME} !`
    : hour >= 12 && hour <= 17 ? `Bon après-midi ${NAME} !`
      : hour >= 18 && hour <= 22 ? `Bonsoir ${NAME} !`
        : `Coucou ${NAME} ! Tu es encore debout ?`;
  return `${line} 🌸 Que veux-tu faire aujourd'hui ?`;
}

// The hours a step that started at `since` and ended now may have seen.
function hoursSince(since) {
  return [...new Set([new Date(since).getUTCHours(), new Date().getUTCHours()])];
}

// The hub in the folders, its chat endpoint `chat`.
function startHubWithChat(folders, chat) {
  return startHub(folders, peers.amberlode.address, {
    env: {
      HUB_E2E_CHAT_ORIGIN: chat.origin,
      HUB_E2E_CHAT_CA: pki.ca,
      TZ: 'UTC',
      NO_PROXY: '127.0.0.1',
      no_proxy: '127.0.0.1',
      // The hub finds the database service's program beside itself or on the PATH.
      PATH: `${dirname(AMBERLODE)}:${process.env.PATH}`,
    },
  });
}

test('assistant: the bubble of the hour, the chat with its endpoint, then without', async () => {
  const folders = hubFolders();
  let chat = await startFakeChat(peers.dir.path, pki);
  let hub;
  try {
    hub = await startHubWithChat(folders, chat);
    const { page, dialogs } = await openHub(peers.browser.context, hub);
    const entering = await signUpAndEnter(page, { name: NAME, email: 'ombeline@velmora.test' });

    // The chat greets once and finds the endpoint's model.
    await visible(text(page, 'Modèle : fake-model'));
    const greetings = hoursSince(entering).map(chatGreeting);
    assert.ok(await waitFor(async () => {
      for (const g of greetings) if (await text(page, g).count() === 1) return true;
      return false;
    }, `one of ${greetings.join(' / ')}`));

    // The bubble comes 2.5 s after entering, greets by the UTC hour and closes with its button.
    const bubble = page.locator('.tuvi-bubble');
    await bubble.waitFor({ state: 'visible' });
    assert.ok(Date.now() - entering >= 2500, 'not before 2.5 s');
    const message = await bubble.locator('p').textContent();
    const expected = hoursSince(entering).map(bubbleGreeting);
    const shown = expected.find(([m]) => m === message);
    assert.ok(shown, `${message} is one of ${expected.map(([m]) => m).join(' / ')}`);
    const close = bubble.locator('button.tuvi-close-btn');
    assert.equal(await close.getAttribute('title'), 'Fermer');
    // Under the pointer the close button lights up, over its own resting style.
    await close.hover();
    await waitFor(async () => await close.evaluate((b) => getComputedStyle(b).backgroundColor)
      === 'rgba(255, 255, 255, 0.1)', 'the close button\'s hover background');
    assert.deepEqual(await bubble.locator('button.tuvi-action-btn').allTextContents(), [shown[1]]);
    await bubble.getByRole('button', { name: shown[1], exact: true }).click();
    await bubble.waitFor({ state: 'detached' });

    // A question and its reply; the request holds the prompt, the greeting and the question.
    const input = field(page, 'Parle à Tuvi...');
    await input.fill('Bonjour Tuvi');
    await input.press('Enter');
    await visible(text(page, 'Écho : Bonjour Tuvi'));
    assert.equal(await input.inputValue(), '');
    const sent = chat.requests().filter((r) => r.target === '/v1/chat/completions');
    assert.equal(sent.length, 1);
    const { messages } = JSON.parse(sent[0].body);
    assert.deepEqual(messages.map((m) => m.role), ['system', 'assistant', 'user']);
    assert.ok(greetings.includes(messages[1].content));
    assert.equal(messages[2].content, 'Bonjour Tuvi');
    for (const r of chat.requests()) {
      for (const h of ['authorization', 'cookie', 'proxy-authorization']) {
        assert.ok(!(h in r.headers), `no ${h} header sent`);
      }
    }

    // A reply holding markup is shown as it is, as text; the send button works as Enter does.
    await input.fill(MARKUP);
    await button(page, 'Envoyer').click();
    await visible(text(page, `Écho : ${MARKUP}`));
    await visible(text(page, MARKUP));
    await noInjectedMarkup(page);

    // A word wider than the panel (a link) breaks inside its bubble; nothing runs out sideways.
    await input.fill(LINK);
    await input.press('Enter');
    const echoed = text(page, `Écho : ${LINK}`);
    await visible(echoed);
    assert.deepEqual(await echoed.evaluate((bubbleBox) => {
      const list = bubbleBox.parentElement.parentElement;
      return [bubbleBox.scrollWidth <= bubbleBox.clientWidth, list.scrollWidth <= list.clientWidth];
    }), [true, true]);

    // The endpoint goes away: the next question gets the note, and the hub goes on.
    await chat.stop();
    chat = null;
    await input.fill('Tu es là ?');
    await input.press('Enter');
    await visible(page.getByText(/^Oups, je n'arrive pas à répondre\.\.\. \(Réseau : .+\)$/));
    await button(page, 'SERVICES').click();
    await visible(page.getByRole('heading', { level: 2, name: 'Services Installés', exact: true }));
    await button(page, 'SALON').click();
    await visible(text(page, 'Écho : Bonjour Tuvi'));
    await visible(text(page, 'Tu es là ?'));
    assert.equal(await page.locator('.tuvi-bubble').count(), 0, 'one bubble a run');
    assert.deepEqual(dialogs, []);
    await page.close();
  } finally {
    if (hub) await hub.stop();
    if (chat) await chat.stop();
    folders.cleanup();
  }
});

test('assistant: a reply on several lines is shown on several lines', async () => {
  const folders = hubFolders();
  const reply = 'Voici deux idées :\n- Plenvo pour ta journée\n- Ruvelle pour une pause';
  const chat = await startFakeChat(peers.dir.path, pki, { '/v1/chat/completions': [
    { body: JSON.stringify({ choices: [{ message: { role: 'assistant', content: reply } }] }) },
  ] });
  let hub;
  try {
    hub = await startHubWithChat(folders, chat);
    const { page } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: NAME, email: 'ombeline.lignes@velmora.test' });
    await visible(text(page, 'Modèle : fake-model'));
    const input = field(page, 'Parle à Tuvi...');
    await input.fill('Des idées ?');
    await input.press('Enter');
    const shown = page.getByText('Voici deux idées :', { exact: false });
    await visible(shown);
    assert.equal(await shown.evaluate((e) => e.innerText), reply);
    await page.close();
  } finally {
    if (hub) await hub.stop();
    await chat.stop();
    folders.cleanup();
  }
});

test('assistant: Tuvi thinks until the reply ends; failures read in French', async () => {
  const folders = hubFolders();
  // The first reply never comes: the endpoint holds it until it goes away.
  const chat = await startFakeChat(peers.dir.path, pki, {
    '/v1/chat/completions': [{ stall: 'before_head' }],
  });
  let hub;
  let stopped = false;
  try {
    hub = await startHubWithChat(folders, chat);
    const { page } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: NAME, email: 'ombeline.attente@velmora.test' });
    await visible(text(page, 'Modèle : fake-model'));
    const input = field(page, 'Parle à Tuvi...');
    await input.fill('Tu es là ?');
    await input.press('Enter');
    await visible(text(page, 'Tuvi réfléchit...'));
    await visible(text(page, '🌸 ...'));
    await chat.waitForRequests(2, 'the chat request');
    // Other changes of the hub's state meanwhile (a search typed in the header) leave the sign
    // of Tuvi thinking in place as long as the reply is awaited, the field and the button free:
    // every state the page goes through is watched.
    await page.evaluate(() => {
      window.__notThinking = 0;
      const seen = () => {
        const thinking = [...document.querySelectorAll('span')]
          .some((s) => s.textContent === 'Tuvi réfléchit...');
        const typing = [...document.querySelectorAll('div')]
          .some((d) => d.textContent === '🌸 ...' && d.children.length === 0);
        if (!thinking || !typing) window.__notThinking++;
      };
      window.__watch = new MutationObserver(seen);
      window.__watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await field(page, 'Rechercher dans le magasin').pressSequentially('plen');
    await page.waitForTimeout(1500);
    assert.equal(await page.evaluate(() => window.__notThinking), 0, 'Tuvi went on thinking');
    assert.equal(await input.isDisabled(), false);
    assert.equal(await button(page, 'Envoyer').isDisabled(), false);
    await page.evaluate(() => window.__watch.disconnect());

    // The endpoint goes away: the note says so in French, and the thinking ends.
    await chat.stop();
    stopped = true;
    const note = page.getByText(/^Oups, je n'arrive pas à répondre\.\.\. \(Réseau : /);
    await visible(note);
    assert.match(await note.textContent(), new RegExp('^Oups, je n\'arrive pas à répondre\\.\\.\\. ' +
      '\\(Réseau : (le serveur n\'a rien répondu|connexion coupée par le serveur)\\)$'));
    await visible(text(page, 'Modèle : fake-model'));
    assert.equal(await text(page, '🌸 ...').count(), 0);
    assert.equal(await input.isDisabled(), false);
    await page.close();

    // A hub whose endpoint refuses connections: the status line reads in French.
    await hub.stop();
    hub = null;
    const refusing = hubFolders();
    try {
      hub = await startHubWithChat(refusing, { origin: 'https://127.0.0.1:1' });
      const second = await openHub(peers.browser.context, hub);
      await signUpAndEnter(second.page, { name: NAME, email: 'ombeline.refus@velmora.test' });
      await visible(text(second.page, 'Erreur : Réseau : connexion refusée'));
      await second.page.close();
    } finally {
      if (hub) await hub.stop();
      hub = null;
      refusing.cleanup();
    }
  } finally {
    if (hub) await hub.stop();
    if (!stopped) await chat.stop();
    folders.cleanup();
  }
});

test('assistant: keys typed right after Enter stay; a second message goes while the first waits',
  async () => {
    const folders = hubFolders();
    // The first reply takes 2 s; the next ones come at once.
    const chat = await startFakeChat(peers.dir.path, pki, {
      '/v1/chat/completions': [{ echo: true, delay_ms: 2000 }, { echo: true }],
    });
    let hub;
    try {
      hub = await startHubWithChat(folders, chat);
      const { page } = await openHub(peers.browser.context, hub);
      await signUpAndEnter(page, { name: NAME, email: 'ombeline.vite@velmora.test' });
      await visible(text(page, 'Modèle : fake-model'));
      const input = field(page, 'Parle à Tuvi...');
      await input.fill('Premier message');
      await input.press('Enter');
      const sentAt = Date.now();
      // Twelve keys typed at once after Enter, about 10 ms apart: every one is kept.
      await input.pressSequentially('Et le second', { delay: 10 });
      await waitFor(async () => await input.inputValue() === 'Et le second',
        'the keys typed after Enter');
      await visible(text(page, 'Tuvi réfléchit...'));
      await visible(text(page, '🌸 ...'));

      // 300 ms after the first, the second goes out at once, while the first reply is held.
      await page.waitForTimeout(Math.max(0, 300 - (Date.now() - sentAt)));
      await input.press('Enter');
      await waitFor(async () => await input.inputValue() === '', 'the field emptied');
      const mine = () => chat.requests().filter((r) => r.target === '/v1/chat/completions'
        && r.body.includes('Premier message'));
      await waitFor(() => mine().length === 2, 'both chat requests');
      const last = JSON.parse(mine()[1].body).messages.at(-1);
      assert.deepEqual(last, { role: 'user', content: 'Et le second' });

      // The replies appear in the order they arrive; Tuvi thinks until the last is in.
      await visible(text(page, 'Écho : Et le second'));
      await visible(text(page, 'Tuvi réfléchit...'));
      await visible(text(page, 'Écho : Premier message'));
      await visible(text(page, 'Modèle : fake-model'));
      assert.equal(await text(page, '🌸 ...').count(), 0);
      const bubbles = await page.locator('div[style*="max-width: 90%"]').allTextContents();
      assert.deepEqual(bubbles.slice(-4), ['Premier message', 'Et le second',
        'Écho : Et le second', 'Écho : Premier message']);
      await page.close();
    } finally {
      if (hub) await hub.stop();
      await chat.stop();
      folders.cleanup();
    }
  });
