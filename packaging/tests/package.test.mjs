// The Debian package as a person installs it: made by CPack from this build, unpacked with
// dpkg-deb into a temporary root, and its launcher run from there with HOME a temporary folder and
// / as the current folder, in the browser host. The sign-up screen must be served, the database
// service the hub started from the package must answer, and after SIGTERM everything written in
// the root and HOME must be the per-user folder's. The menu entry and the AppStream metadata in
// the package pass their validators.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { lstatSync, mkdirSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { freePort, processesUnder, tempFolder, waitFor } from '../../e2e/lib/hub.mjs';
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

    await run('desktop-file-validate', [join(root, 'usr/share/applications/velmora-central.desktop')]);
    await run('appstreamcli',
      ['validate', '--no-net', join(root, 'usr/share/metainfo/org.velmora.central.metainfo.xml')]);

    const before = snapshot(home, snapshot(root));
    const address = `127.0.0.1:${await freePort()}`;
    // Only what a person's session would hold; none of the hub's own folder variables.
    const env = { HOME: home, AMBERLODE_LISTEN_ADDR: address };
    for (const name of ['LOCALAPPDATA', 'AMBERLODE_DATA_DIR', 'XDG_DATA_HOME']) env[name] = undefined;
    host = await startBrowserHost(join(root, 'usr/bin/velmora-central'),
      { cwd: '/', env, timeoutMs: 30000 });

    const data = join(home, '.local/share/velmora');
    const server = join(root, 'usr/lib/velmora-central/amberlode-server');
    assert.ok(host.output().includes(`Found amberlode-server at ${server}\n`), host.output());
    assert.equal(processesUnder(join(root, 'usr/lib')).length, 2, 'the hub and its service');

    browser = await launchChromium();
    const page = await openPage(browser.context, host.url, '[placeholder="Nom / pseudo"]');
    await page.close();

    const { stdout } = await run(CLIENT, ['--addr', address, '{"type":"HealthCheck"}']);
    assert.match(stdout, /Amberlode service is healthy/);

    assert.equal(await host.stop(), 0);
    host = undefined;
    await waitFor(() => processesUnder(join(root, 'usr/lib')).length === 0,
      'the hub and its database service to end', 10000);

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
