// The browser host's door: token, Host and Origin checks, one page at a time (the others wait and
// may take it over), reload, policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowserHost, launchChromium, openPage } from '../lib/ui_host.mjs';
import { spawn } from 'node:child_process';
import { get, handshake, simultaneousHandshakes } from '../lib/raw_http.mjs';
import { openSocket } from '../lib/raw_ws.mjs';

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

    // A second client waits, told so: a handshake by hand, and a second tab, which shows the
    // notice and nothing of the runtime's.
    const raw = await openSocket(host.port, `/ws?token=${host.token}`,
      { Host: `127.0.0.1:${host.port}`, Origin: host.origin });
    assert.equal(await raw.next(), '{"host":"elsewhere"}');
    raw.close();
    const second = await browser.context.newPage();
    await second.goto(host.url);
    await second.waitForFunction(() => document.documentElement.dataset.velmora === 'elsewhere');
    assert.equal(await second.$(READY), null);
    assert.equal(await second.textContent('#velmora-notice p'),
      'This program is open in another tab.');
    await second.close();

    // The first page still works, and a reload shows the kept state in a fresh tree.
    await first.reload();
    await first.waitForSelector(READY);
    assert.equal(await first.textContent('#counter-value'), '1');
    await first.click('#counter-inc');
    await first.waitForFunction(() => document.querySelector('#counter-value').textContent === '2');
    assert.equal(await first.locator('#counter-value').count(), 1);

    // Once the page is gone, another one gets the runtime. The host notices the closed socket a
    // moment later; until then a newcomer waits, and takes the runtime by its button.
    await first.close();
    const third = await browser.context.newPage();
    await third.goto(host.url);
    const state = await third.waitForFunction(
      () => ['open', 'elsewhere'].includes(document.documentElement.dataset.velmora) &&
        document.documentElement.dataset.velmora).then((h) => h.jsonValue());
    if (state === 'elsewhere') await third.click('#velmora-notice button');
    await third.waitForSelector(READY);
    assert.equal(await third.textContent('#counter-value'), '2');
    await third.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('pages connecting at the same moment: one gets in, eight wait, the next is refused',
  async () => {
    const host = await startBrowserHost(EXE);
    try {
      const headers = { Host: `127.0.0.1:${host.port}`, Origin: host.origin };
      const path = `/ws?token=${host.token}`;
      const sockets = await simultaneousHandshakes(host.port, path, headers, 10);
      const statuses = sockets.map((s) => s.status).sort();
      assert.deepEqual(statuses, [...Array(9).fill(101), 409]);
      await waitForLines(host, 'Page connected', 1);
      await waitForLines(host, 'A page waits: another tab shows the program', 8);
      sockets.forEach((s) => s.close());
    } finally {
      assert.equal(await host.stop(), 0);
    }
  });

// Resolves once `text` ends `count` lines of the host's output (its log), failing after 10 s.
async function waitForLines(host, text, count) {
  const lines = () => host.output().split('\n').filter((l) => l.endsWith(text)).length;
  const deadline = Date.now() + 10000;
  while (lines() < count) {
    assert.ok(Date.now() < deadline, `${count} lines "${text}" in:\n${host.output()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(lines(), count, host.output());
}

// The next message of `socket` that `match` accepts; the runtime's batches before it are skipped
// (one click may be answered by several).
async function nextMatching(socket, match) {
  for (;;) {
    const message = await socket.next();
    if (match(message)) return message;
    assert.ok(message.startsWith('['), `only batches are skipped, not ${message}`);
  }
}
const hostMessage = (m) => m.startsWith('{');

// The tree of a full batch: the text under the element whose id attribute is `elementId`, and
// that element's node id.
function findInTree(batch, elementId) {
  const ops = JSON.parse(batch);
  assert.deepEqual(ops[0], ['reset'], 'a full tree starts with reset');
  const node = ops.find((op) => op[0] === 'attr' && op[2] === 'id' && op[3] === elementId)?.[1];
  const texts = new Map(ops.filter((op) => op[0] === 'text').map((op) => [op[1], op[2]]));
  const child = ops.find((op) => op[0] === 'insert' && op[1] === node && texts.has(op[2]));
  return { node, text: child ? texts.get(child[2]) : undefined };
}

test('a waiting tab takes the page over, and the tab it left takes it back', async () => {
  const host = await startBrowserHost(EXE);
  try {
    const headers = { Host: `127.0.0.1:${host.port}`, Origin: host.origin };
    const path = `/ws?token=${host.token}`;
    // The first page, by hand: it gets the tree, and clicks "+1".
    const raw = await openSocket(host.port, path, headers);
    const tree = await raw.next();
    const inc = findInTree(tree, 'counter-inc').node;
    assert.equal(findInTree(tree, 'counter-value').text, '0');
    raw.send(JSON.stringify({ node: inc, type: 'click' }));
    await nextMatching(raw, (m) => m.includes('"1"'));

    // A tab opens: it waits, its button focused; taken by the keyboard, the runtime is its own.
    const tab = await browser.context.newPage();
    await tab.goto(host.url);
    await tab.waitForFunction(() => document.documentElement.dataset.velmora === 'elsewhere');
    assert.deepEqual(await tab.evaluate(() => [document.activeElement.tagName,
      document.activeElement.textContent]), ['BUTTON', 'Use here']);
    await tab.keyboard.press('Enter');
    await tab.waitForSelector(READY);
    assert.equal(await tab.textContent('#counter-value'), '1');
    assert.equal(await tab.$('#velmora-notice'), null);
    await waitForLines(host, 'Page moved to another tab', 1);

    // The page it left is told so; what it still sends is dropped.
    assert.equal(await nextMatching(raw, hostMessage), '{"host":"moved"}');
    raw.send(JSON.stringify({ node: inc, type: 'click' }));
    await tab.click('#counter-inc');
    await tab.waitForFunction(() => document.querySelector('#counter-value').textContent === '2');

    // It takes the runtime back: nothing came since it was moved, then the whole tree, with the
    // tab's click and not its own.
    raw.send('{"host":"take"}');
    assert.equal(findInTree(await raw.next(), 'counter-value').text, '2');
    await tab.waitForFunction(() => document.documentElement.dataset.velmora === 'moved');
    assert.equal(await tab.textContent('#velmora-notice p'),
      'This program was moved to another tab.');
    assert.equal(await tab.$(READY), null, 'nothing of the runtime\'s stays in the tab');
    await waitForLines(host, 'Page moved to another tab', 2);

    // The tab takes it back in turn, by its button.
    await tab.click('#velmora-notice button');
    await tab.waitForSelector(READY);
    assert.equal(await nextMatching(raw, hostMessage), '{"host":"moved"}');
    raw.close();
    await tab.close();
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
