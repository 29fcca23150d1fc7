// The page shim against the example app in the browser host: typing, a field the runtime
// empties while the person types on, a choice list and checkboxes, keyed moves, the focus of a
// button disabled for a while, text that looks like markup, and the events it forwards.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowserHost, launchChromium, openPage, holdPatches } from '../lib/ui_host.mjs';

const EXE = process.env.VELMORA_UI_EXAMPLE;
const READY = '#counter-value';
let browser;
let host;
let page;

before(async () => {
  assert.ok(EXE, 'VELMORA_UI_EXAMPLE must name the ui_example executable');
  browser = await launchChromium();
});
after(async () => { await browser?.close(); });

beforeEach(async () => {
  host = await startBrowserHost(EXE);
  page = await openPage(browser.context, host.url, READY, holdPatches);
});
afterEach(async () => {
  await page?.close();
  assert.equal(await host.stop(), 0);
});

const textOf = (selector) => page.textContent(selector);
const waitText = (selector, text) => page.waitForFunction(
  ([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);

// Resolves once the runtime has answered everything sent before: the page sends events and
// receives batches in order, so once the answer to one more click is on the page, so is every
// earlier answer. Clicked from script, so that the focus stays where it is.
async function settled() {
  const before = Number(await textOf('#counter-value'));
  await page.evaluate(() => document.querySelector('#counter-inc').click());
  await waitText('#counter-value', String(before + 1));
}

// Holds the runtime's answers while `act` runs, waits until `count` batches are held (every
// event has been answered), then lets them in at once.
async function withAnswersHeld(count, act) {
  await page.evaluate(() => { window.__holdPatches = true; });
  await act();
  await page.waitForFunction((n) => window.__heldBatches() === n, count);
  await page.evaluate(() => window.__releasePatches());
}

// Counts every time something other than the person sets #name-input to a value that drops
// what was typed; the runtime's echoes must never do that.
function watchReverts() {
  return page.evaluate(() => {
    const field = document.querySelector('#name-input');
    const own = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
    window.__reverts = [];
    Object.defineProperty(field, 'value', {
      get() { return own.get.call(this); },
      set(v) {
        const live = own.get.call(this);
        if (v !== live && live.startsWith(v)) window.__reverts.push([live, v]);
        own.set.call(this, v);
      },
    });
  });
}

test('fast typing is never reverted', async () => {
  await watchReverts();
  const text = 'Grâce à toi, la tâche avance vite 0123456789 abcdefghijklmnopqrstuvwxyz';
  await page.focus('#name-input');
  await page.keyboard.type(text, { delay: 0 });
  await waitText('#name-echo', `Hello, ${text}!`);
  assert.equal(await page.inputValue('#name-input'), text);

  // Deleting fast is typing too.
  for (let i = 0; i < 10; i++) await page.keyboard.press('Backspace', { delay: 0 });
  await waitText('#name-echo', `Hello, ${text.slice(0, -10)}!`);
  assert.equal(await page.inputValue('#name-input'), text.slice(0, -10));
  assert.deepEqual(await page.evaluate(() => window.__reverts), []);

  // Typing faster than the runtime answers: the echoes of every key arrive only after the
  // field already holds newer text.
  // One answer per character: the echo changes with every key.
  await withAnswersHeld('slow echo'.length,
    () => page.keyboard.type('slow echo', { delay: 0 }));
  const final = `${text.slice(0, -10)}slow echo`;
  await waitText('#name-echo', `Hello, ${final}!`);
  assert.equal(await page.inputValue('#name-input'), final);
  assert.deepEqual(await page.evaluate(() => window.__reverts), []);

  // A value the runtime chooses itself still reaches the field.
  await page.evaluate(() => document.querySelector('#name-clear').click());
  await page.waitForFunction(() => document.querySelector('#name-input').value === '');
});

test('a field the runtime empties while the person types on', async () => {
  // Enter sends the field's text as a new row and empties the field; the person goes on
  // typing at once. Whatever order the keys and the answers meet in, the field and the
  // runtime end up holding the same text: the emptying, and every key typed after Enter.
  const rows = () => page.$$eval('#list .row-label', (ls) => ls.map((l) => l.textContent));
  await page.focus('#name-input');
  for (let round = 0; round < 24; round++) {
    const first = `first${round}`;
    const second = `second${round}`;
    const type = async () => {
      await page.keyboard.type(first, { delay: 0 });
      await page.keyboard.press('Enter', { delay: 0 });
      await page.keyboard.type(second, { delay: 0 });
    };
    const held = round % 2 === 1;
    // Held: one answer per character and one for Enter (the new row and the emptied field).
    if (held) await withAnswersHeld(first.length + 1 + second.length, type);
    else await type();
    await settled();

    const field = await page.inputValue('#name-input');
    assert.equal(await textOf('#name-echo'), `Hello, ${field}!`, `round ${round}`);
    // Emptied before the next key, or typed on before the emptying arrived: the keys after
    // Enter only appended, so the emptying goes beneath them.
    assert.equal(field, second, `round ${round}${held ? ' (answers held)' : ''}`);
    assert.equal((await rows()).at(-1), first, `round ${round}`);

    await page.evaluate(() => document.querySelector('#name-clear').click());
    await page.waitForFunction(() => document.querySelector('#name-input').value === '' &&
      document.querySelector('#name-echo').textContent === 'Hello, !');
  }

  // Keys after Enter that change what was there (two deletions, then a letter) are the
  // person's text: the emptying decided before them is not applied.
  await withAnswersHeld('first'.length + 1 + 3, async () => {
    await page.keyboard.type('first', { delay: 0 });
    await page.keyboard.press('Enter', { delay: 0 });
    await page.keyboard.press('Backspace', { delay: 0 });
    await page.keyboard.press('Backspace', { delay: 0 });
    await page.keyboard.type('X', { delay: 0 });
  });
  await settled();
  assert.equal(await page.inputValue('#name-input'), 'firX');
  assert.equal(await textOf('#name-echo'), 'Hello, firX!');
  assert.equal((await rows()).at(-1), 'first');
});

test('a select shows the runtime\'s choice, mounted and reloaded', async () => {
  assert.equal(await page.inputValue('#situation'), 'salarie');
  assert.equal(await page.$eval('#situation', (s) => s.selectedOptions[0].textContent), 'Salarié');
  assert.equal(await textOf('#situation-echo'), 'Situation: salarie');

  // The person's choice reaches the runtime as the option's value, not its label.
  await page.selectOption('#situation', 'retraite');
  await waitText('#situation-echo', 'Situation: retraite');

  await page.reload();
  await page.waitForSelector(READY);
  assert.equal(await page.inputValue('#situation'), 'retraite');
  assert.equal(await textOf('#situation-echo'), 'Situation: retraite');
});

test('checkboxes report their state; a refused click is undone', async () => {
  await page.click('#agree');
  await waitText('#agree-echo', 'Agreed: yes');
  assert.equal(await page.isChecked('#agree'), true);
  await page.click('#agree');
  await waitText('#agree-echo', 'Agreed: no');
  assert.equal(await page.isChecked('#agree'), false);

  // The runtime keeps #locked unchecked: the tick a click shows lasts until the runtime's
  // answer to the box's report (one input event, one answer) arrives.
  await withAnswersHeld(1, async () => {
    await page.click('#locked');
    assert.equal(await page.isChecked('#locked'), true);
  });
  await settled();
  assert.equal(await page.isChecked('#locked'), false);
});

test('a keyed reorder keeps the focused field, its text and its caret', async () => {
  const rows = () => page.$$eval('#list li.row', (lis) => lis.map((li) => li.dataset.key));
  const before = await rows();
  assert.ok(before.length >= 3, `the example list has rows: ${before}`);
  const key = before[1];
  const field = `#list li.row[data-key="${key}"] input.row-input`;
  await page.click(field);
  await page.keyboard.type('note', { delay: 0 });
  await page.keyboard.press('ArrowLeft');

  // Clicked from script so that the button does not take the focus itself.
  for (const button of ['#list-reverse', '#list-rotate']) {
    const was = await rows();
    await page.evaluate((b) => document.querySelector(b).click(), button);
    await page.waitForFunction((w) => {
      const now = [...document.querySelectorAll('#list li.row')].map((li) => li.dataset.key);
      return now.join() !== w.join();
    }, was);
    const state = await page.evaluate(() => {
      const a = document.activeElement;
      return {
        key: a.closest('li.row')?.dataset.key, value: a.value, caret: a.selectionStart,
      };
    });
    assert.deepEqual(state, { key, value: 'note', caret: 3 }, button);
  }
  await page.keyboard.type('X');
  assert.equal(await page.inputValue(field), 'notXe');
});

test('a button disabled while it had the focus takes it back once enabled again', async () => {
  const active = () => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
  // "Reset" is disabled while the counter shows 0.
  await settled();
  await page.focus('#counter-reset');
  await page.keyboard.press('Enter');
  await waitText('#counter-value', '0');
  await page.waitForFunction(() => document.querySelector('#counter-reset').disabled);
  assert.notEqual(await active(), 'counter-reset', 'a disabled button keeps no focus');

  // Enabled again by the runtime, the person having done nothing meanwhile: the focus is back.
  await settled();
  await page.waitForFunction(() => !document.querySelector('#counter-reset').disabled);
  await page.waitForFunction(() => document.activeElement.id === 'counter-reset');

  // Not once the person has put the focus elsewhere: here a pointer on the page's text.
  await page.keyboard.press('Enter');
  await waitText('#counter-value', '0');
  await page.mouse.click(2, 2);
  await settled();
  await page.waitForFunction(() => !document.querySelector('#counter-reset').disabled);
  await settled();
  assert.notEqual(await active(), 'counter-reset');
});

test('text that looks like markup stays text', async () => {
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });
  const markup = '<img src=x onerror=alert(1)>';
  assert.equal(await textOf('#injection'), markup);

  await page.focus('#name-input');
  await page.keyboard.type(markup, { delay: 0 });
  await waitText('#name-echo', `Hello, ${markup}!`);
  await page.keyboard.press('Enter');
  await page.waitForFunction((m) => [...document.querySelectorAll('#list .row-label')]
    .some((l) => l.textContent === m), markup);

  assert.equal(await page.$$eval('img', (imgs) => imgs.length), 0);
  assert.equal(dialogs, 0);
});

test('the shim skips malformed and forbidden operations and keeps working', async () => {
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });
  const bad = [
    'not json',
    '{"an": "object"}',
    JSON.stringify([['element', 9001, 'script'], ['insert', 0, 9001, 0]]),
    JSON.stringify([['element', 9002, 'iframe'], ['insert', 0, 9002, 0]]),
    JSON.stringify([['element', 9003, 'img'], ['attr', 9003, 'src', 'x'],
      ['attr', 9003, 'onerror', 'alert(1)'], ['attr', 9003, 'ONERROR', 'alert(2)'],
      ['insert', 0, 9003, 0]]),
    JSON.stringify([['element', 9004, 'a'], ['attr', 9004, 'href', 'javascript:alert(3)'],
      ['attr', 9004, 'id', 'bad-link'], ['insert', 0, 9004, 0]]),
    JSON.stringify([['text', 9005, '<b>bold?</b>'], ['element', 9006, 'p'],
      ['attr', 9006, 'id', 'bad-text'], ['insert', 9006, 9005, 0], ['insert', 0, 9006, 0]]),
    JSON.stringify([['insert', 0, 424242, 0], ['remove', 424242], ['settext', 424242, 'x'],
      ['attr', 424242, 'id', 'x'], ['listen', 424242, 'click'], ['remove', 0],
      ['insert', 9006, 0, 0], ['prop', 9006, 'innerHTML', '<img src=x onerror=alert(4)>'],
      ['unknown-op', 1], [], [17], null, 'reset']),
  ];
  for (const batch of bad) await page.evaluate((b) => window.__injectBatch(b), batch);

  const dom = await page.evaluate(() => ({
    scripts: document.querySelectorAll('#velmora-root script').length,
    iframes: document.querySelectorAll('iframe').length,
    img: [...(document.querySelector('#velmora-root img')?.attributes ?? [])].map((a) => a.name),
    link: [...(document.querySelector('#bad-link')?.attributes ?? [])].map((a) => a.name),
    text: document.querySelector('#bad-text')?.innerHTML,
  }));
  assert.deepEqual(dom, { scripts: 0, iframes: 0, img: [], link: ['id'],
    text: '&lt;b&gt;bold?&lt;/b&gt;' });
  assert.equal(dialogs, 0);

  // The page still answers the runtime.
  await page.click('#counter-inc');
  await waitText('#counter-value', '1');
});

test('clicks, bubbling, key presses and hovers reach the runtime', async () => {
  await page.click('#counter-inc');
  await page.click('#counter-inc');
  await waitText('#counter-value', '2');
  await waitText('#effect-output', 'Effect saw 2');

  await page.click('#bubble-pass');
  await waitText('#outer-clicks', 'Outer clicks: 1');
  await page.click('#bubble-stop');
  await page.click('#bubble-pass');
  await waitText('#outer-clicks', 'Outer clicks: 2');

  await page.hover('#hover-target');
  await waitText('#hover-count', 'Hovers: 1');

  await page.click('#counter-reset');
  await waitText('#counter-value', '0');
  assert.equal(await page.$eval('#counter-reset', (b) => b.disabled), true);

  await page.click('#timer-toggle');
  await page.waitForFunction(() => /^Ticks: [1-9]/.test(
    document.querySelector('#timer-ticks')?.textContent ?? ''));
  await page.click('#timer-toggle');
  await page.waitForFunction(() => document.querySelector('#timer-ticks') === null);
});

// A root that asks for at least the window's height (min-height: 100vh) and more content than
// fits: the page holds it to the window, so its bottom bar stays in view and the inner area
// scrolls instead of running off the unscrollable page.
test('a root taller than the window is held to it and its inner area scrolls', async () => {
  await page.setViewportSize({ width: 800, height: 500 });
  const layout = await page.evaluate(() => {
    const root = document.querySelector('#velmora-root');
    const el = (style, ...children) => {
      const e = document.createElement('div');
      e.setAttribute('style', style);
      e.append(...children);
      return e;
    };
    const scroller = el('flex: 1; min-height: 0; overflow-y: auto;', el('height: 3000px;'));
    const footer = el('height: 24px;');
    root.replaceChildren(el('display: flex; flex-direction: column; min-height: 100vh;',
      el('height: 40px;'),
      el('flex: 1; display: flex; flex-direction: column; overflow: hidden;', scroller),
      footer));
    return {
      footerBottom: footer.getBoundingClientRect().bottom,
      scrolls: scroller.scrollHeight > scroller.clientHeight,
    };
  });
  assert.deepEqual(layout, { footerBottom: 500, scrolls: true });
});
