// The browser host's door: token, Host and Origin checks, one page at a time, reload, policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowserHost, launchChromium, openPage } from '../lib/ui_host.mjs';
import { spawn } from 'node:child_process';
import { get, handshake, simultaneousHandshakes } from '../lib/raw_http.mjs';

const EXE = process.env.VELMORA_UI_EXAMPLE;
const READY = '#counter-value';
let browser;

before(async () => {
  assert.ok(EXE, 'VELMORA_UI_EXAMPLE must name the ui_example executable');
  browser = await launchChromium();
});
after(async () => { await browser?.close(); });

test('plain HTTP needs the token and our Host', async () => {
  const host = await startBrowserHost(EXE);
  try {
    const own = `127.0.0.1:${host.port}`;
    const cases = [
      { name: 'page with token', path: `/?token=${host.token}`, status: 200 },
      { name: 'shim with token', path: `/shim.js?token=${host.token}`, status: 200 },
      { name: 'page without token', path: '/', status: 403 },
      { name: 'page with a wrong token', path: `/?token=${'0'.repeat(32)}`, status: 403 },
      { name: 'page with a token prefix', path: `/?token=${host.token.slice(0, 31)}`, status: 403 },
      { name: 'shim without token', path: '/shim.js', status: 403 },
      { name: 'unknown path with token', path: `/etc/passwd?token=${host.token}`, status: 404 },
      { name: 'foreign Host (rebinding)', path: `/?token=${host.token}`,
        headers: { Host: `attacker.example:${host.port}` }, status: 403 },
      { name: 'POST', path: `/?token=${host.token}`, method: 'POST', status: 405 },
    ];
    for (const c of cases) {
      const res = await get(host.port, c.path, { headers: { Host: own, ...c.headers }, method: c.method });
      assert.equal(res.status, c.status, c.name);
      if (c.status === 200) {
        assert.match(res.headers['content-security-policy'],
          /^default-src 'none'; script-src 'self'; style-src 'unsafe-inline';.* connect-src ws:\/\/127\.0\.0\.1:\d+$/,
          c.name);
        assert.equal(res.headers['referrer-policy'], 'no-referrer', c.name);
      } else {
        assert.ok(!res.body.includes(host.token), `${c.name}: a refusal must not reveal the token`);
      }
    }
    const page = await get(host.port, `/?token=${host.token}`);
    assert.ok(page.body.includes(`<script src="shim.js?token=${host.token}"></script>`));
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('the WebSocket needs the token, our Origin and our Host', async () => {
  const host = await startBrowserHost(EXE);
  try {
    const own = { Host: `127.0.0.1:${host.port}`, Origin: host.origin };
    const cases = [
      { name: 'no token', path: '/ws', headers: own, status: 403 },
      { name: 'wrong token', path: `/ws?token=${'f'.repeat(32)}`, headers: own, status: 403 },
      { name: 'token on another path', path: `/?token=${host.token}`, headers: own, status: 403 },
      { name: 'foreign Origin', path: `/ws?token=${host.token}`,
        headers: { ...own, Origin: 'http://attacker.example' }, status: 403 },
      { name: 'Origin of another local port', path: `/ws?token=${host.token}`,
        headers: { ...own, Origin: `http://127.0.0.1:${host.port + 1}` }, status: 403 },
      { name: 'no Origin', path: `/ws?token=${host.token}`,
        headers: { Host: own.Host }, status: 403 },
      { name: 'foreign Host', path: `/ws?token=${host.token}`,
        headers: { ...own, Host: `localhost.attacker.example:${host.port}` }, status: 403 },
      { name: 'all correct', path: `/ws?token=${host.token}`, headers: own, status: 101 },
    ];
    for (const c of cases) {
      assert.equal(await handshake(host.port, c.path, c.headers), c.status, c.name);
    }
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

// Sends `request` raw as uid `uid` (a child that has setuid() before it runs) and resolves with
// whatever came back before the server closed the connection.
function rawRequestAs(uid, port, request) {
  const script = `
    const s = require('node:net').connect({ host: '127.0.0.1', port: ${port} }, () => {
      s.write(${JSON.stringify(request)});
    });
    let got = '';
    s.on('data', (d) => { got += d; });
    s.on('close', () => process.stdout.write(JSON.stringify({ uid: process.getuid(), got })));
    s.on('error', () => {});`;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], { uid, gid: uid, cwd: '/',
      stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`exit ${code}`))));
  });
}

test('another account is closed before its request is read, token or not', async (t) => {
  if (process.getuid() !== 0) return t.skip('running a client as another account needs root');
  const nobody = 65534;
  const host = await startBrowserHost(EXE);
  try {
    const own = `Host: 127.0.0.1:${host.port}\r\n`;
    const ws = `Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n` +
      `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: ${host.origin}\r\n`;
    const cases = [
      { name: 'page with token', request: `GET /?token=${host.token} HTTP/1.1\r\n${own}\r\n` },
      { name: 'page without token', request: `GET / HTTP/1.1\r\n${own}\r\n` },
      { name: 'WebSocket with token', request: `GET /ws?token=${host.token} HTTP/1.1\r\n${own}${ws}\r\n` },
    ];
    for (const c of cases) {
      const answer = await rawRequestAs(nobody, host.port, c.request);
      assert.equal(answer.uid, nobody, c.name);
      assert.equal(answer.got, '', `${c.name}: nothing may be answered`);
    }
    const refusals = host.output().split('\n')
      .filter((l) => l.includes('Connection refused: peer belongs to uid 65534'));
    assert.equal(refusals.length, cases.length, host.output());
    assert.ok(refusals.every((l) => l.includes('WARN')), host.output());
    assert.doesNotMatch(host.output(), /Refused a request without the page token/);
    // This account is still served, and the page is still free for it.
    assert.equal((await get(host.port, `/?token=${host.token}`)).status, 200);
    assert.equal(await handshake(host.port, `/ws?token=${host.token}`,
      { Host: `127.0.0.1:${host.port}`, Origin: host.origin }), 101);
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('one page at a time; a reload gets the whole tree again', async () => {
  const host = await startBrowserHost(EXE);
  try {
    const first = await openPage(browser.context, host.url, READY);
    await first.click('#counter-inc');
    await first.waitForFunction(() => document.querySelector('#counter-value').textContent === '1');

    // A second client is refused, whether a handshake by hand or a second tab.
    const status = await handshake(host.port, `/ws?token=${host.token}`,
      { Host: `127.0.0.1:${host.port}`, Origin: host.origin });
    assert.equal(status, 409);
    const second = await browser.context.newPage();
    await second.goto(host.url);
    await second.waitForFunction(() => document.documentElement.dataset.velmora === 'closed');
    assert.equal(await second.$(READY), null);
    await second.close();

    // The first page still works, and a reload shows the kept state in a fresh tree.
    await first.reload();
    await first.waitForSelector(READY);
    assert.equal(await first.textContent('#counter-value'), '1');
    await first.click('#counter-inc');
    await first.waitForFunction(() => document.querySelector('#counter-value').textContent === '2');
    assert.equal(await first.locator('#counter-value').count(), 1);

    // Once the page is gone, another one may connect. The host notices the closed socket a
    // moment later; until then a newcomer is refused, so it knocks again.
    await first.close();
    const third = await browser.context.newPage();
    const deadline = Date.now() + 10000;
    for (;;) {
      await third.goto(host.url);
      const state = await third.waitForFunction(
        () => ['open', 'closed'].includes(document.documentElement.dataset.velmora) &&
          document.documentElement.dataset.velmora).then((h) => h.jsonValue());
      if (state === 'open') break;
      assert.ok(Date.now() < deadline, 'the host never freed the slot of a closed page');
    }
    await third.waitForSelector(READY);
    assert.equal(await third.textContent('#counter-value'), '2');
    await third.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('pages connecting at the same moment: only one gets in', async () => {
  const host = await startBrowserHost(EXE);
  try {
    const headers = { Host: `127.0.0.1:${host.port}`, Origin: host.origin };
    const path = `/ws?token=${host.token}`;
    const sockets = await simultaneousHandshakes(host.port, path, headers, 4);
    const statuses = sockets.map((s) => s.status).sort();
    sockets.forEach((s) => s.close());
    assert.deepEqual(statuses, [101, 409, 409, 409]);
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('the page may not run text as code', async () => {
  const host = await startBrowserHost(EXE);
  try {
    const page = await openPage(browser.context, host.url, READY);
    // An inline script (what injected markup would carry) is refused by the page's policy.
    const result = await page.evaluate(() => new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation',
        (e) => resolve(`refused by ${e.effectiveDirective}`), { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.head.append(s);
      // Only reached when the policy let the script run, or never reported.
      setTimeout(() => resolve(window.__inlineRan ? 'ran' : 'no report'), 5000);
    }));
    assert.equal(result, 'refused by script-src-elem');
    await page.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});
