// The Debian package as a person installs it: made by CPack from this build, unpacked with
// dpkg-deb into a temporary root, and its launcher run from there with HOME a temporary folder and
// / as the current folder, in the browser host. The sign-up screen must be served, the database
// service the hub started from the package must answer, the market it started from the package
// must install every built-in service with "Installer", and after SIGTERM everything written in
// the root and HOME must be the per-user folder's. The menu entry and the AppStream metadata in
// the package pass their validators, and no private key is among its files.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { lstatSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { freeBlock, processesUnder, tempFolder, waitFor } from '../../e2e/lib/hub.mjs';
import {
  button, card, enabled, sidebarItem, signUpAndEnter, visible,
} from '../../e2e/lib/hub_pages.mjs';
import { launchChromium, openPage, startBrowserHost } from '../../e2e/lib/ui_host.mjs';

const run = promisify(execFile);
const BUILD = process.env.VELMORA_BUILD_DIR;
const VERSION = process.env.VELMORA_VERSION;
const CLIENT = process.env.AMBERLODE_CLIENT;

// Every entry under `dir` (itself included) with what a write changes: kind, size, mode, times.
function snapshot(dir, into = new Map()) {
  const st = lstatSync(dir);
  into.set(dir, `${st.mode} ${st.size} ${st.mtimeMs} ${st.ctimeMs}`);
  if (st.isDirectory()) {
    for (const name of readdirSync(dir)) snapshot(join(dir, name), into);
  }
  return into;
}

// The regular files under `dir`, recursively.
function files(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return files(path);
    return e.isFile() ? [path] : [];
  });
}

// The built-in services, by the names their cards show.
const BUILT_IN = ['Skarrow', 'Lumaro', 'Plenvo', 'Dunmere', 'VelmoraWatch', 'Tessarin', 'Ruvelle',
  'Quillfen', 'Brackwyn'];

// The entries that are new or changed in `after`, and those gone from it.
function written(before, after) {
  const changed = [...after.keys()].filter((p) => before.get(p) !== after.get(p));
  const gone = [...before.keys()].filter((p) => !after.has(p));
  return { changed, gone };
}

test('the unpacked package runs from its launcher and writes only the per-user folder', async () => {
  assert.ok(BUILD && VERSION && CLIENT, 'VELMORA_BUILD_DIR, VELMORA_VERSION and AMBERLODE_CLIENT');
  const work = tempFolder('velmora-package-');
  let browser;
  let host;
  try {
    const out = join(work.path, 'out');
    await run('cpack', ['--config', join(BUILD, 'CPackConfig.cmake'), '-B', out],
      { cwd: work.path, maxBuffer: 1 << 24 });
    const deb = join(out, `velmora-central_${VERSION}_amd64.deb`);
    const root = join(work.path, 'root');
    const home = join(work.path, 'home');
    mkdirSync(root);
    mkdirSync(home);
    await run('dpkg-deb', ['-x', deb, root]);

    // The market's packages and their signatures are shipped, and the services' display keeper
    // beside the hub, with the nested X server it starts among the dependencies; no private key.
    const { stdout: listing } = await run('dpkg-deb', ['-c', deb], { maxBuffer: 1 << 24 });
    const { stdout: depends } = await run('dpkg-deb', ['-f', deb, 'Depends']);
    assert.match(depends, /(^|, )xserver-xephyr(,|\n|$)/, depends);
    for (const file of ['market-server', 'velmora-display', 'velmora-forwarder-watch',
      'market-demo/signatures.txt',
      'market-demo/plenvo-0.1.0.vsp', 'market-demo/quillfen-0.1.0.vsp']) {
      assert.ok(listing.includes(`./usr/lib/velmora-central/${file}\n`),
        `${file} in:\n${listing}`);
    }
    assert.doesNotMatch(listing, /\.(pem|key|p8|der)\n/, 'no key file');
    const keyed = files(root).filter((f) => readFileSync(f).includes('PRIVATE KEY'));
    assert.deepEqual(keyed.map((f) => relative(root, f)), [], 'no file holds a private key');

    await run('desktop-file-validate', [join(root, 'usr/share/applications/velmora-central.desktop')]);
    await run('appstreamcli',
      ['validate', '--no-net', join(root, 'usr/share/metainfo/org.velmora.central.metainfo.xml')]);

    // The launcher's options answer at once and write nothing, not even the per-user folder.
    const launcher = join(root, 'usr/bin/velmora-central');
    const quiet = snapshot(home, snapshot(root));
    const ask = (args) => run(launcher, args, { cwd: '/', env: { ...process.env, HOME: home,
      XDG_DATA_HOME: undefined, LOCALAPPDATA: undefined, AMBERLODE_DATA_DIR: undefined },
    timeout: 10000 }).then(({ stdout, stderr }) => ({ code: 0, stdout, stderr }),
      (e) => ({ code: e.code, stdout: e.stdout, stderr: e.stderr }));
    const help = await ask(['--help']);
    assert.equal(help.code, 0, help.stderr);
    assert.match(help.stdout, /^Utilisation : velmora-central \[--help \| --version\]\n/);
    assert.deepEqual(await ask(['--version']),
      { code: 0, stdout: `Velmora Central ${VERSION}\n`, stderr: '' });
    const refused = await ask(['--aide']);
    assert.equal(refused.code, 2);
    assert.match(refused.stderr, /^velmora-central : option inconnue : --aide\n/);
    assert.deepEqual(written(quiet, snapshot(home, snapshot(root))), { changed: [], gone: [] });

    const before = snapshot(home, snapshot(root));
    const address = `127.0.0.1:${await freeBlock()}`;
    // Only what a person's session would hold; none of the hub's own folder variables.
    const env = { HOME: home, AMBERLODE_LISTEN_ADDR: address };
    for (const name of ['LOCALAPPDATA', 'AMBERLODE_DATA_DIR', 'XDG_DATA_HOME']) env[name] = undefined;
    host = await startBrowserHost(join(root, 'usr/bin/velmora-central'),
      { cwd: '/', env, timeoutMs: 30000 });

    const data = join(home, '.local/share/velmora');
    const server = join(root, 'usr/lib/velmora-central/amberlode-server');
    assert.ok(host.output().includes(`Found amberlode-server at ${server}\n`), host.output());
    assert.match(host.output(), /Marché lancé sur http:\/\/127\.0\.0\.1:\d+ \(PID: \d+\)\./);
    assert.equal(processesUnder(join(root, 'usr/lib')).length, 3,
      'the hub, its database service and its market');

    // A first start, as a person meets it: every built-in service installs from the market.
    browser = await launchChromium();
    const page = await openPage(browser.context, host.url, '[placeholder="Nom / pseudo"]');
    await signUpAndEnter(page, { name: 'Maelle', email: 'maelle@velmora.test' });
    await button(page, 'SERVICES').click();
    for (const name of BUILT_IN) {
      await sidebarItem(page, 'Découvrir').click();
      // Dispatched: the assistant's bubble may cover the last card.
      await card(page, name).dispatchEvent('click');
      await visible(page.getByRole('heading', { level: 1, name, exact: true }));
      await enabled(button(page, 'Installer'), `"Installer" of ${name}`);
      await button(page, 'Installer').click();
      await visible(button(page, 'Lancer'));
      await button(page, '← Retour au catalogue').click();
    }
    const services = join(data, 'Velmora-ULV/services');
    assert.equal(readdirSync(services).filter((f) => f !== 'registry.json').length,
      BUILT_IN.length);
    await page.close();

    const { stdout } = await run(CLIENT, ['--addr', address, '{"type":"HealthCheck"}']);
    assert.match(stdout, /Amberlode service is healthy/);

    assert.equal(await host.stop(), 0);
    host = undefined;
    await waitFor(() => processesUnder(join(root, 'usr/lib')).length === 0,
      'the hub, its database service and its market to end', 10000);

    const { changed, gone } = written(before, snapshot(home, snapshot(root)));
    assert.deepEqual(gone, []);
    // The folders above the per-user folder are made when missing; nothing else is written.
    const allowed = (p) => p === home || p === join(home, '.local') ||
      p === join(home, '.local/share') || p === data || p.startsWith(data + '/');
    assert.deepEqual(changed.filter((p) => !allowed(p)).map((p) => relative(work.path, p)), []);
    const inside = [...snapshot(data).keys()].filter((p) => p !== data);
    assert.deepEqual(changed.filter((p) => p.startsWith(data + '/')).sort(), inside.sort());
    for (const file of ['central.db', 'data/amberlode', 'Velmora-ULV']) {
      assert.ok(inside.includes(join(data, file)), `${file} in the per-user folder`);
    }
    assert.equal(lstatSync(data).mode & 0o777, 0o700);
    assert.equal(lstatSync(join(data, 'central.db')).mode & 0o777, 0o600);
  } finally {
    await host?.stop();
    await browser?.close();
    work.cleanup();
  }
});
