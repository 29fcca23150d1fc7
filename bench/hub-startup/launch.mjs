// The hub's wait for its database service, before its screen: from the process's start to its
// UI host's URL line, in the browser host, cold (nothing answers at the address: the hub starts
// the service and waits until it answers) and warm (a service already answers), interleaved
// rounds with fresh folders, for one or two builds side by side. Also the span between the hub's
// own first log line and "Amberlode OK", from its log's time stamps.
//
// Usage: node bench/hub-startup/launch.mjs [rounds] build-folder [other-build-folder]
//   (each folder holds velmora_central with amberlode-server beside it; default rounds 9)
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { startBrowserHost } = await import(join(root, 'e2e', 'lib', 'ui_host.mjs'));
const { freePort, hubFolders, startAmberlode, tempFolder } = await import(
  join(root, 'e2e', 'lib', 'hub.mjs'));

const rounds = Number(process.argv[2] || 9);
const builds = process.argv.slice(3).map((b) => resolve(b));
if (builds.length === 0) builds.push(join(root, 'target', 'release'));
const now = () => performance.timeOrigin + performance.now();
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const stamp = (out, text) => {
  const line = out.split('\n').find((l) => l.includes(text));
  return line ? Date.parse(line.slice(0, line.indexOf(' '))) +
    Number(line.slice(23, 26).padEnd(3, '0')) / 1000 : NaN;
};

const amberlodeDir = tempFolder('velmora-bench-launch-');
const amberlode = await startAmberlode(amberlodeDir.path, join(builds[0], 'amberlode-server'));
const results = new Map();
try {
  const plan = [];
  for (const build of builds) for (const mode of ['warm', 'cold']) plan.push([build, mode]);
  for (let r = -1; r < rounds; r++) {  // round -1 warms the page cache and is not counted
    const order = plan.map((_, i) => plan[(i + Math.max(r, 0)) % plan.length]);
    for (const [build, mode] of order) {
      const folders = hubFolders();
      const address = mode === 'cold' ? `127.0.0.1:${await freePort()}` : amberlode.address;
      try {
        const t0 = now();
        const host = await startBrowserHost(join(build, 'velmora_central'), {
          cwd: folders.cwd, env: { LOCALAPPDATA: folders.local, AMBERLODE_LISTEN_ADDR: address },
          timeoutMs: 30000,
        });
        const url = now() - t0;
        await host.stop();
        const out = host.output();
        const wait = stamp(out, 'Amberlode OK') - stamp(out, 'Démarrage de Velmora Central');
        if (r < 0) continue;
        const key = `${build} ${mode}`;
        if (!results.has(key)) results.set(key, { url: [], wait: [] });
        results.get(key).url.push(url);
        results.get(key).wait.push(wait);
      } finally {
        folders.cleanup();
      }
    }
  }
} finally {
  await amberlode.stop();
  amberlodeDir.cleanup();
}
console.log(`hub start to its URL line, browser host, median of ${rounds} interleaved rounds`);
for (const build of builds) {
  const warm = results.get(`${build} warm`);
  const cold = results.get(`${build} cold`);
  console.log(`  ${build}`);
  console.log(`    to the URL line: warm ${median(warm.url).toFixed(0)} ms, cold ` +
    `${median(cold.url).toFixed(0)} ms, cold/warm ${(median(cold.url) / median(warm.url)).toFixed(2)}`);
  console.log(`    start to "Amberlode OK" (hub's log): warm ${median(warm.wait).toFixed(1)} ms, ` +
    `cold ${median(cold.wait).toFixed(1)} ms`);
}
