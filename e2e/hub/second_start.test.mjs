// A second start of the hub in the browser host, in the same working folder and LOCALAPPDATA:
// it prints the running hub's page address and ends with 0, touching neither the database
// service the first hub started nor the page the person has open. That address opened in a
// second tab says, in French and in the hub's colours, that the hub is open in another tab, and
// moves it there at the press of a button (the tab it left says so and can take it back). Once
// the first hub has ended, or was killed outright, the next start is a hub again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connect } from 'node:net';
import { promisify } from 'node:util';
import { HUB, freeBlock, hubFolders, startHub, waitFor } from '../lib/hub.mjs';
import { launchChromium, openPage } from '../lib/ui_host.mjs';

const run = promisify(execFile);
const NAME_FIELD = '[placeholder="Nom / pseudo"]';

let browser;
before(async () => {
  assert.ok(HUB, 'VELMORA_CENTRAL must name the hub program');
  browser = await launchChromium();
});
after(async () => { await browser?.close(); });

function answers(address) {
  const [host, port] = address.split(':');
  return new Promise((resolve) => {
    const socket = connect({ host, port: Number(port) });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// The hub started again in `folders`; resolves with its exit code and output.
async function secondStart(folders, address) {
  try {
    const { stdout, stderr } = await run(HUB, [], {
      cwd: folders.cwd,
      env: { ...process.env, LOCALAPPDATA: folders.local, AMBERLODE_LISTEN_ADDR: address,
        VELMORA_UI: 'browser', NO_COLOR: '1' },
      timeout: 30000,
    });
    return { code: 0, stdout, stderr };
  } catch (e) {
    return { code: e.code, stdout: e.stdout, stderr: e.stderr };
  }
}

test('a second start prints the running hub\'s address and leaves it running', async () => {
  const folders = hubFolders();
  // Nothing listens there: the first hub starts the database service itself.
  const address = `127.0.0.1:${await freeBlock()}`;
  let first;
  try {
    first = await startHub(folders, address);
    const page = await openPage(browser.context, first.url, NAME_FIELD);

    const second = await secondStart(folders, address);
    assert.equal(second.code, 0, second.stderr);
    assert.ok(second.stdout.includes(`Velmora Central est déjà ouvert : ${first.url}\n`),
      second.stdout);
    assert.ok(!second.stdout.includes('Velmora UI:'), 'the second start serves no page');
    assert.ok(!second.stdout.includes('Amberlode'), 'nor checks the database service');

    assert.ok(await answers(address), 'the database service the first hub started answers');
    assert.doesNotThrow(() => process.kill(first.pid, 0), 'the first hub runs');
    // The page the person has open still talks to its hub.
    await page.fill(NAME_FIELD, 'Ysolde');
    await page.getByRole('button', { name: 'Continuer' }).click();
    await page.locator('[placeholder="Adresse e-mail"]').waitFor();

    assert.equal(await first.stop(), 0);
    await waitFor(async () => !(await answers(address)), 'the database service to end', 10000);

    // The first hub ended: the next start is a hub, then one killed outright blocks nothing.
    const third = await startHub(folders, address);
    assert.notEqual(third.url, first.url);
    process.kill(third.pid, 'SIGKILL');
    await waitFor(() => { try { process.kill(third.pid, 0); return false; } catch { return true; } },
      'the killed hub to be gone', 10000);
    first = await startHub(folders, address);
    assert.notEqual(first.url, third.url);
    await page.close();
  } finally {
    await first?.stop();
    folders.cleanup();
  }
});

// Once `page` shows the notice `state` ("elsewhere" or "moved"): its text, its button's label,
// which has the focus, and the colours of the page, the text and the button.
async function notice(page, state) {
  await page.waitForFunction((s) => document.documentElement.dataset.velmora === s, state);
  return page.evaluate(() => {
    const p = document.querySelector('#velmora-notice p');
    const b = document.querySelector('#velmora-notice button');
    const style = (e) => getComputedStyle(e);
    return {
      text: p.textContent, button: b.textContent, focused: document.activeElement === b,
      colours: [style(document.documentElement).backgroundColor, style(p).color,
        style(b).backgroundColor, style(b).color],
    };
  });
}

test('the address opened in a second tab moves the hub there, and back', async () => {
  const folders = hubFolders();
  const address = `127.0.0.1:${await freeBlock()}`;
  let hub;
  try {
    hub = await startHub(folders, address);
    const first = await openPage(browser.context, hub.url, NAME_FIELD);
    await first.fill(NAME_FIELD, 'Ysolde');

    const second = await secondStart(folders, address);
    const printed = /^Velmora Central est déjà ouvert : (\S+)$/m.exec(second.stdout)?.[1];
    assert.equal(printed, hub.url, second.stdout);
    const tab = await browser.context.newPage();
    await tab.goto(printed);
    // The hub's #171a21, #c6d4df, #1a9fff and white.
    const colours = ['rgb(23, 26, 33)', 'rgb(198, 212, 223)', 'rgb(26, 159, 255)',
      'rgb(255, 255, 255)'];
    assert.deepEqual(await notice(tab, 'elsewhere'), {
      text: 'Velmora Central est ouvert dans un autre onglet.', button: 'Utiliser ici',
      focused: true, colours });
    assert.equal(await tab.locator(NAME_FIELD).count(), 0);

    // Moved here: the screen as it was, typed name included; the first tab says it was moved.
    await tab.getByRole('button', { name: 'Utiliser ici' }).click();
    await tab.waitForSelector(NAME_FIELD);
    assert.equal(await tab.inputValue(NAME_FIELD), 'Ysolde');
    assert.deepEqual(await notice(first, 'moved'), {
      text: 'Velmora Central a été déplacé dans un autre onglet.', button: 'Reprendre ici',
      focused: true, colours });
    assert.equal(await first.locator(NAME_FIELD).count(), 0);
    await tab.getByRole('button', { name: 'Continuer' }).click();
    await tab.locator('[placeholder="Adresse e-mail"]').waitFor();

    // Taken back by the keyboard: the step the other tab reached.
    await first.keyboard.press('Enter');
    await first.locator('[placeholder="Adresse e-mail"]').waitFor();
    assert.equal((await notice(tab, 'moved')).button, 'Reprendre ici');
    assert.match(hub.output(), /Page moved to another tab/);
    assert.doesNotMatch(hub.output(), /Refused a second page/);
    await tab.close();
    await first.close();
  } finally {
    await hub?.stop();
    folders.cleanup();
  }
});

test('a lock held by another program is not believed: the start says so and ends with 1', async () => {
  const folders = hubFolders();
  // Unused: nothing may be started or checked.
  const address = `127.0.0.1:${await freeBlock()}`;
  const lockFile = join(folders.cwd, 'velmora-central.lock');
  writeFileSync(lockFile, '', { mode: 0o600 });
  // flock(1) holds the lock as a hub would; the shell under it writes flock's own pid and a page.
  const holder = spawn('flock', ['-x', lockFile, 'sh', '-c',
    'printf "%s browser http://127.0.0.1:9/?token=forged\\n" "$PPID" > "$0"; echo ready; exec sleep 60',
    lockFile], { detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    await new Promise((resolve, reject) => {
      holder.stdout.once('data', resolve);
      holder.once('exit', () => reject(new Error('flock ended')));
    });
    const second = await secondStart(folders, address);
    assert.equal(second.code, 1, second.stderr);
    assert.ok(second.stdout.includes(
      `Le verrou de Velmora Central est tenu par un autre programme : ${holder.pid}\n`),
      second.stdout);
    assert.ok(!second.stdout.includes('token=forged'), 'the forged page is not shown');
    assert.ok(!second.stdout.includes('Velmora UI:'), 'the start serves no page');
    assert.ok(!(await answers(address)), 'no database service was started');
  } finally {
    try { process.kill(-holder.pid, 'SIGKILL'); } catch {}
    folders.cleanup();
  }
});
