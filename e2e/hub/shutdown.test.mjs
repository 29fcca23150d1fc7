// The hub ending while it unpacks a large update from the market (the real market server, a
// package of 60 entries of 64 MiB made by the test): SIGTERM mid-extraction ends the hub within
// 2 s with its usual shutdown lines, the service's folder is as it was before the update, and
// the database service the hub started has ended with it. And a Ctrl-C in the hub's terminal
// (SIGINT to its whole process group): the hub stops its database service once, quietly, and
// starts nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import {
  HUB, INSTALL, freeBlock, hubFolders, installService, processesWithVariable, startHub, waitFor,
} from '../lib/hub.mjs';
import { button, openHub, signUpAndEnter, text, visible } from '../lib/hub_pages.mjs';
import { MARKET_SERVER, startMarketServer } from '../lib/peers.mjs';
import { launchChromium } from '../lib/ui_host.mjs';

const run = promisify(execFile);
const BIG_PACKAGE = process.env.HUB_E2E_BIG_PACKAGE;

// Every entry below `dir`: its relative path, and for a file its mode and content digest.
function snapshot(dir, prefix = '') {
  const out = {};
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    const st = statSync(path);
    const key = prefix + name;
    if (key === '.vsp-install') {
      // The fingerprint is taken again once the folder is put back (a put-back file's change
      // time moves): its mode alone is compared.
      out[key] = (st.mode & 0o777).toString(8);
    } else if (st.isDirectory()) {
      out[key + '/'] = 'folder';
      Object.assign(out, snapshot(path, key + '/'));
    } else {
      const digest = createHash('sha256').update(readFileSync(path)).digest('hex');
      out[key] = `${(st.mode & 0o777).toString(8)} ${digest}`;
    }
  }
  return out;
}

function ended(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return true;
  }
  // A zombie not reaped yet has ended too.
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
}

test('SIGTERM during an update\'s extraction: the hub ends in 2 s, the folder as before',
  async () => {
    assert.ok(HUB && INSTALL && BIG_PACKAGE && MARKET_SERVER,
      'VELMORA_CENTRAL, HUB_E2E_INSTALL, HUB_E2E_BIG_PACKAGE and MARKET_SERVER must name them');
    const folders = hubFolders();
    const browser = await launchChromium();
    let market;
    let hub;
    let amberlodePid = -1;
    try {
      await installService(folders, { id: 'grenier', name: 'grenier',
        description: 'Un service au paquet volumineux', icon: '📦' });
      const serviceDir = join(folders.services, 'grenier');
      const before = snapshot(serviceDir);
      const packages = join(folders.root, 'market');
      mkdirSync(packages);
      await run(BIG_PACKAGE, [join(packages, 'grenier-2.0.0.vsp'), 'grenier', '2.0.0', '60',
        '64']);
      market = await startMarketServer({ packages });
      // Nothing answers at this address: the hub starts its own database service.
      hub = await startHub(folders, `127.0.0.1:${await freeBlock()}`,
        { env: { VELMORA_ORIGIN_URL: market.origin } });
      const launched = /Amberlode a été lancé par Central \(PID: (\d+)\)\./.exec(hub.output());
      assert.ok(launched, hub.output());
      amberlodePid = Number(launched[1]);

      const { page } = await openHub(browser.context, hub);
      await signUpAndEnter(page, { name: 'Ysolde', email: 'ysolde@velmora.test' });
      await button(page, 'SERVICES').click();
      await visible(text(page, 'Mise à jour'));
      await page.locator('[style*="auto-fill"] > div', { hasText: 'grenier' }).first().click();
      await visible(text(page, 'v1.0.0 → v2.0.0'));
      await button(page, '⬆️ Mettre à jour').click();
      // Well into the extraction: the binary replaced, a folder and a first large file made.
      await waitFor(() => existsSync(join(serviceDir, 'blobs', '0.bin')), 'the first large file',
        60000);

      const ending = hub;
      hub = null;
      const start = Date.now();
      const code = await ending.stop();
      const elapsed = Date.now() - start;
      assert.equal(code, 0);
      assert.ok(elapsed < 2000, `the hub took ${elapsed} ms to end`);
      const out = ending.output();
      const stopping = out.indexOf('Arrêt de Amberlode...');
      assert.ok(stopping >= 0 && out.indexOf('Amberlode arrêté.', stopping) > stopping, out);
      assert.deepEqual(snapshot(serviceDir), before);
      await waitFor(() => ended(amberlodePid), 'the database service ended', 5000);
    } finally {
      if (hub) await hub.stop();
      if (market) await market.stop();
      if (amberlodePid > 0 && !ended(amberlodePid)) process.kill(amberlodePid, 'SIGKILL');
      await browser.close();
      folders.cleanup();
    }
  });

// The hub and every database service it started at `address`.
function processesListeningAt(address) {
  return processesWithVariable('AMBERLODE_LISTEN_ADDR', address);
}

function count(text, line) {
  return text.split('\n').filter((l) => l.includes(line)).length;
}

test('Ctrl-C in the hub\'s terminal: its database service stopped once, no ERROR, nothing started',
  async () => {
    assert.ok(HUB, 'VELMORA_CENTRAL must name the hub');
    const folders = hubFolders();
    const address = `127.0.0.1:${await freeBlock()}`;
    let hub;
    let amberlodePid = -1;
    try {
      hub = await startHub(folders, address, { ownGroup: true });
      const launched = /Amberlode a été lancé par Central \(PID: (\d+)\)\./.exec(hub.output());
      assert.ok(launched, hub.output());
      amberlodePid = Number(launched[1]);

      // What a terminal does on Ctrl-C: SIGINT to every process of its foreground group.
      process.kill(-hub.pid, 'SIGINT');
      const ending = hub;
      const code = await Promise.race([ending.ended(),
        new Promise((r) => { setTimeout(() => r('still running after 20 s'), 20000); })]);
      if (code === 0) hub = null;
      const out = ending.output() + ending.errors();
      assert.equal(code, 0, out);
      assert.doesNotMatch(out, /ERROR/, out);
      assert.equal(count(out, 'Amberlode a été lancé par Central'), 1, out);
      assert.equal(count(out, 'Amberlode restarted'), 0, out);
      assert.equal(count(out, 'Arrêt de Amberlode...'), 1, out);
      assert.equal(count(out, 'Amberlode arrêté.'), 1, out);
      await waitFor(() => ended(amberlodePid), 'the database service ended', 5000);
      await waitFor(() => processesListeningAt(address).length === 0,
        'no database service left at the hub\'s address', 5000);
    } finally {
      if (hub) await hub.stop();
      for (const pid of processesListeningAt(address)) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
      folders.cleanup();
    }
  });
