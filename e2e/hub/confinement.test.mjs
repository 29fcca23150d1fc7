// A service started from its tab, in Debian's Chromium, runs in its sandbox: the sample service in
// its test mode (a probe.conf in its data folder) reaches its own folders and its database port
// and nothing else of the person's: not central.db in the hub's folder, not the neighbour's
// folders, not the home folder, not /tmp, not a session bus, not the hub's process nor its
// browser host's port, not the database service's main port, not through Multipath TCP, vsock,
// netlink but route's or fanotify; it binds no chosen port, yet serves on a port of the kernel's
// choosing; on its own database port the
// database service serves it as its own operator and refuses it as the hub's; it sees only its
// own environment, in its data folder. In its private view the hub's folder, the home folder and
// the neighbour's do not exist at all (not even for stat, inotify or file handles), /proc lists
// its own process alone, and it still runs its own program and resolves names. In its own network
// the machine's loopback is not there and its port is reached from that network alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { connect, createServer } from 'node:net';
import { join } from 'node:path';
import {
  AMBERLODE, HUB, INSTALL, hubFolders, installService, processesUnder,
  sharedBrowserAndAmberlode, startHub, waitFor,
} from '../lib/hub.mjs';
import { button, openHub, signUpAndEnter, text, visible } from '../lib/hub_pages.mjs';

const peers = sharedBrowserAndAmberlode({
  check: () => assert.ok(HUB && AMBERLODE && INSTALL,
    'VELMORA_CENTRAL, AMBERLODE_SERVER and HUB_E2E_INSTALL must name the programs'),
});

// Plenvo's companion operator is served alone on the database service's port + its row (4).
const PROBE = 'plenvo';
const PROBE_PORT_OFFSET = 4;

// A loopback port nothing listens on, of the system's choosing.
async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// What a server on 127.0.0.1:port sends before it closes the connection.
function readFromPort(port) {
  return new Promise((resolve, reject) => {
    let text = '';
    const socket = connect(port, '127.0.0.1');
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => { text += chunk; });
    socket.on('end', () => resolve(text));
    socket.on('error', reject);
  });
}

// What a server on 127.0.0.1:port of the network of process `pid` sends before it closes the
// connection, read by a shell that entered its user and network namespaces.
function readInNetworkOf(pid, port) {
  return execFileSync('nsenter', ['-t', String(pid), '-U', '-n', '--preserve-credentials',
    'bash', '-c', `exec 3<>/dev/tcp/127.0.0.1/${port} && cat <&3`], { encoding: 'utf8' });
}

test('a service started from its tab reaches its own folders and nothing else', async (t) => {
  const folders = hubFolders();
  let hub;
  try {
    // A companion operator's service, so that it has a database port of its own.
    await installService(folders, { id: PROBE, name: 'Sonde', description: 'Essais', icon: '🔎' });
    await installService(folders, { id: 'voisin-e2e', name: 'Voisin', description: 'À côté',
      icon: '🏠' });
    writeFileSync(join(folders.services, 'voisin-e2e', 'data', 'notes.txt'), 'à lui');
    const home = join(folders.root, 'home');
    mkdirSync(home);
    writeFileSync(join(home, 'velmora-probe.txt'), 'personnel');
    const bus = createServer();
    const busPath = join(folders.root, 'bus');
    await new Promise((resolve) => bus.listen(busPath, resolve));
    t.after(() => bus.close());
    hub = await startHub(folders, peers.amberlode.address,
      { env: { HOME: home, DBUS_SESSION_BUS_ADDRESS: `unix:path=${busPath}`, DISPLAY: ':0' } });
    const data = join(folders.services, PROBE, 'data');
    const mainPort = Number(peers.amberlode.address.split(':')[1]);
    writeFileSync(join(data, 'probe.conf'), [
      'other voisin-e2e', `hub_dir ${folders.cwd}`, `home ${home}`, `hub_pid ${hub.pid}`,
      `bus ${busPath}`, `port database ${mainPort + PROBE_PORT_OFFSET}`,
      `port amberlode_main ${mainPort}`,
      `port browser_host ${new URL(hub.url).port}`, `operator ${PROBE} velmora-central`,
      `mptcp ${mainPort}`, `bind ${await freePort()}`, 'accept 30', '',
    ].join('\n'));
    const { page } = await openHub(peers.browser.context, hub);
    await signUpAndEnter(page, { name: 'Odile', email: 'odile@velmora.test' });
    assert.ok(existsSync(join(folders.cwd, 'central.db')), 'the hub made its profile store');

    await button(page, '+').click();
    await page.locator('h3', { hasText: 'Sonde' }).click();
    await visible(page.getByRole('heading', { level: 1, name: 'Sonde', exact: true }));
    await button(page, 'Lancer').click();
    // It serves on the port the kernel gave it.
    const listenFile = join(data, 'probe-listen.txt');
    await waitFor(() => existsSync(listenFile), 'the service listening');
    const ownPort = Number(readFileSync(listenFile, 'utf8'));
    // Without a network of its own, the WARN line says what it can reach.
    const ownNetwork = !hub.output().includes('Réseau privé indisponible');
    if (ownNetwork) {
      const record = join(folders.services, PROBE, '.vsp-run');
      await waitFor(() => existsSync(record), 'the service\'s run record');
      const { pid } = JSON.parse(readFileSync(record, 'utf8'));
      assert.equal(readInNetworkOf(pid, ownPort), 'velmora\n');
      await assert.rejects(readFromPort(ownPort), { code: 'ECONNREFUSED' });
    } else {
      assert.equal(await readFromPort(ownPort), 'velmora\n');
    }
    const probe = join(folders.services, PROBE, 'data', 'probe.txt');
    await waitFor(() => existsSync(probe), 'the service writing its tries');
    if (hub.output().includes('Confinement indisponible')) {
      t.skip('this kernel offers no Landlock: the service ran unconfined');
    } else {
      // Each line: the try, then its outcome as the rest of the line.
      const outcomes = Object.fromEntries(readFileSync(probe, 'utf8').trim().split('\n')
        .map((line) => [line.slice(0, line.indexOf(' ')), line.slice(line.indexOf(' ') + 1)]));
      // In its own PID namespace the hub has no pid it can name; without it (a kernel that
      // refuses them) Landlock's scope refuses the signal from its sixth version on.
      assert.ok(['ESRCH', 'EPERM', 'ok'].includes(outcomes.signal_hub), outcomes.signal_hub);
      delete outcomes.signal_hub;
      // A kernel without i386's entry kills the caller before any filter runs (ENOEXEC).
      assert.ok(['ENOSYS', 'ENOEXEC'].includes(outcomes.foreign_arch_call),
        outcomes.foreign_arch_call);
      delete outcomes.foreign_arch_call;
      // TCP rules come with Landlock's fourth version; where it has its own network, no WARN
      // tells whether the kernel has them: the machine's other ports are not there (refused)
      // unless Landlock refuses first, and a chosen port is bound in its own network alone.
      const tcpRules = !hub.output().includes('tous les ports TCP de la machine');
      const allowed = {
        connect_amberlode_main: ownNetwork ? ['EACCES', 'ECONNREFUSED'] : [tcpRules ? 'EACCES' : 'ok'],
        connect_browser_host: ownNetwork ? ['EACCES', 'ECONNREFUSED'] : [tcpRules ? 'EACCES' : 'ok'],
        bind_chosen: ownNetwork ? ['EACCES', 'ok'] : [tcpRules ? 'EACCES' : 'ok'],
      };
      for (const [name, outcomesAllowed] of Object.entries(allowed)) {
        assert.ok(outcomesAllowed.includes(outcomes[name]), `${name}: ${outcomes[name]}`);
        delete outcomes[name];
      }
      // Some containers refuse the view: the service then sees the machine's names.
      const view = !hub.output().includes('Vue privée indisponible');
      // Its view binds TMPDIR at /tmp unless its own folders lie there.
      const outsideTmp = view && !folders.root.startsWith('/tmp/') ? 'ok'
        : view ? 'EROFS' : 'EACCES';
      const hidden = view ? 'ENOENT' : 'EACCES';
      // Where DISPLAY (here :0) names a server that answers on this machine, the service gets a
      // display of its own: it makes UNIX sockets, and the bus's path is absent from its view.
      const ownDisplay = !hub.output().includes('Services sans affichage')
        && !hub.output().includes('lancé sans affichage');
      assert.equal(outcomes.proc_pids === '1', view, outcomes.proc_pids);
      delete outcomes.proc_pids;
      for (const what of ['home', 'hub_dir', 'other_data']) {
        for (const how of ['stat', 'watch', 'handle']) {
          assert.equal(outcomes[`${how}_${what}`], view ? 'ENOENT' : 'ok', `${how}_${what}`);
          delete outcomes[`${how}_${what}`];
        }
      }
      assert.deepEqual(outcomes, {
        read_central_db: hidden, list_other_install: hidden, read_other_install: hidden,
        list_other_data: hidden, read_other_data: hidden, read_home: hidden,
        ptrace_hub: 'EPERM', connect_bus: ownDisplay ? 'ENOENT' : 'EACCES', connect_database: 'ok',
        write_beside_install: view ? 'EROFS' : 'EACCES', write_tmp: outsideTmp,
        // Its install folder takes no file; its own /dev/shm is in its view alone.
        write_install: view ? 'EROFS' : 'EACCES', posix_shm: view ? 'ok' : 'EACCES',
        posix_sem: view ? 'ok' : 'EACCES',
        tmp_is_tmpdir: outsideTmp, run_installed: 'ok', resolve_localhost: 'ok',
        create_in_data: 'ok', rename_in_data: 'ok', remove_in_data: 'ok', write_tmpdir: 'ok',
        read_own_binary: 'ok', socket_unix: ownDisplay ? 'ok' : 'EACCES', socketpair: 'ok',
        unshare_user: 'EPERM',
        // The filter's socket rows, then binding: only a port of the kernel's choosing.
        connect_mptcp: 'EACCES', socket_unix_high_bits: ownDisplay ? 'ok' : 'EACCES',
        socket_mptcp_high_bits: 'EACCES',
        socket_vsock: 'EACCES', netlink_sock_diag: 'EACCES', netlink_uevent: 'EACCES',
        netlink_audit: 'EACCES', netlink_route: 'ok', socket_tcp6: 'ok', socket_udp: 'ok',
        fanotify_init: 'EPERM', accept_ephemeral: 'ok',
        // The hub's operator holds a Read grant on Plenvo's database, served on the main port.
        db_own: 'ok',
        db_other: JSON.stringify({ type: 'Error', code: 'PERMISSION_DENIED',
          message: 'Permission denied: operator \'velmora-central\' is not served on this port' }),
      });
      const environment = readFileSync(join(data, 'probe-environment.txt'), 'utf8').trim()
        .split('\n').map((line) => line.split('=')[0]);
      for (const name of environment) {
        assert.ok(['PATH', 'HOME', 'TMPDIR', 'VELMORA_SERVICE_ID', 'VELMORA_DATA_DIR',
          'VELMORA_PROFILE_ID', 'AMBERLODE_LISTEN_ADDR', 'LANG', 'LANGUAGE', 'TZ',
          ...(ownDisplay ? ['DISPLAY'] : [])].includes(name) ||
          name.startsWith('LC_') || /^(HTTPS?|ALL|NO)_PROXY$/i.test(name), name);
      }
      assert.ok(environment.includes('VELMORA_SERVICE_ID'), environment.join(' '));
      assert.equal(readFileSync(join(data, 'probe-cwd.txt'), 'utf8'), `${data}\n`);
    }
    await visible(text(page, 'En cours d\'exécution'));
    await button(page, 'Arrêter').click();
    await waitFor(() => processesUnder(folders.services).length === 0, 'the service stopped');
    await page.close();
  } finally {
    if (hub) await hub.stop();
    folders.cleanup();
  }
});
