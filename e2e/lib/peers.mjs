// The hub's network peers from tools/, started for a browser test: the market server on a free
// loopback port, and fake-chat over HTTPS with a certificate for 127.0.0.1 signed by a test CA
// made with the openssl command at test time. Each resolves once its port is known and stops
// with stop().
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './hub.mjs';

export const MARKET_SERVER = process.env.MARKET_SERVER;
// The demo market's private key, which the hub trusts by default (made in the build folder).
export const MARKET_SIGNING_KEY = process.env.MARKET_SIGNING_KEY;
export const FAKE_CHAT = process.env.FAKE_CHAT;

function stopper(child) {
  return () => new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) return done();
    child.once('exit', () => done());
    child.kill('SIGKILL');
  });
}

// Starts `program` with `args` and resolves with the port of the first stdout line matching
// `listening` (a regular expression whose group 1 is the port).
function startListening(program, args, listening, what) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, NO_COLOR: '1' } });
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${what} printed no port; stdout: ${out}; stderr: ${err}`));
    }, 20000);
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.stdout.on('data', (d) => {
      out += d;
      const m = listening.exec(out);
      if (!m) return;
      clearTimeout(timer);
      child.stdout.removeAllListeners('data');
      child.stdout.resume();
      resolve({ port: Number(m[1]), child, stop: stopper(child) });
    });
  });
}

// The market server serving its demo packages (beside the program) or the .vsp files of
// `packages` on a free loopback port (or `port`), signing with `signingKey`; every request head
// it receives is appended to `record` when given. `faults` are more of the server's options.
export async function startMarketServer({
  record, packages, program = MARKET_SERVER, signingKey = MARKET_SIGNING_KEY, faults = [],
  port = 0,
} = {}) {
  const args = ['--listen', `127.0.0.1:${port}`, '--signing-key', signingKey, ...faults];
  if (record) args.push('--record', record);
  if (packages) args.push('--packages', packages);
  const server = await startListening(program, args,
    /^market-server listening on 127\.0\.0\.1:(\d+)$/m, 'market-server');
  return { ...server, origin: `http://127.0.0.1:${server.port}` };
}

function openssl(dir, ...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A test CA (ca.pem) and a server certificate for IP 127.0.0.1 (leaf.pem, leaf.key) in `dir`.
export function makeTestPki(dir) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(dir, 'req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Velmora Test CA');
  writeFileSync(join(dir, 'leaf.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' +
    'extendedKeyUsage=serverAuth\n');
  openssl(dir, 'req', ...ec, '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1');
  openssl(dir, 'x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
    '-CAcreateserial', '-days', '2', '-extfile', 'leaf.ext', '-out', 'leaf.pem');
  return { ca: join(dir, 'ca.pem'), cert: join(dir, 'leaf.pem'), key: join(dir, 'leaf.key') };
}

// fake-chat with the certificate of `pki`, its default endpoint (one model, replies echo the
// last message) or `script`; requests() reads the requests it recorded, in order.
export async function startFakeChat(dir, pki, script) {
  const record = join(dir, 'fake-chat-record.jsonl');
  const args = ['--cert', pki.cert, '--key', pki.key, '--port', '0', '--record', record];
  if (script) {
    writeFileSync(join(dir, 'fake-chat-script.json'), JSON.stringify(script));
    args.push('--script', join(dir, 'fake-chat-script.json'));
  }
  const server = await startListening(FAKE_CHAT, args,
    /^fake-chat listening on 127\.0\.0\.1:(\d+)$/m, 'fake-chat');
  const requests = () => (existsSync(record) ? readFileSync(record, 'utf8') : '')
    .split('\n').filter((l) => l).map((l) => JSON.parse(l)).filter((r) => r.method);
  return { ...server, origin: `https://127.0.0.1:${server.port}`, requests,
    waitForRequests: (n, what) => waitFor(() => requests().length >= n, what) };
}
