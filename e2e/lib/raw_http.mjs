// Plain HTTP requests and WebSocket handshakes with hand-picked headers, for checking what the
// browser host refuses (a browser would not let a test forge Host or Origin).
import { request as httpRequest } from 'node:http';
import { randomBytes } from 'node:crypto';
import { connect } from 'node:net';

// Resolves with { status, headers, body }.
export function get(port, path, { headers = {}, method = 'GET' } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, path, method, headers, agent: false },
      (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
      });
    req.on('error', reject);
    req.end();
  });
}

// Tries a WebSocket handshake; resolves with the HTTP status (101 when accepted). An accepted
// socket is closed again at once.
export function handshake(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({
      host: '127.0.0.1', port, path, agent: false,
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
        ...headers,
      },
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end();
  });
}

// WebSocket handshakes on `count` sockets that are all connected first and then send their
// requests in the same tick, so the server reads them together. Resolves with one
// { status, close() } per socket; accepted sockets stay open until closed.
export async function simultaneousHandshakes(port, path, headers, count) {
  const sockets = await Promise.all(Array.from({ length: count }, () => new Promise((ok, fail) => {
    const s = connect({ host: '127.0.0.1', port }, () => ok(s));
    s.on('error', fail);
  })));
  const answers = sockets.map((s) => new Promise((ok, fail) => {
    let got = '';
    s.on('data', (d) => {
      got += d.toString('latin1');
      const m = /^HTTP\/1\.1 (\d{3})/.exec(got);
      if (m) ok({ status: Number(m[1]), close: () => s.destroy() });
    });
    s.on('error', fail);
    s.on('end', () => fail(new Error(`closed without a status: ${got}`)));
  }));
  const lines = Object.entries({
    Connection: 'Upgrade',
    Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13',
    ...headers,
  }).map(([k, v]) => `${k}: ${v}\r\n`).join('');
  for (const s of sockets) {
    const key = randomBytes(16).toString('base64');
    s.write(`GET ${path} HTTP/1.1\r\n${lines}Sec-WebSocket-Key: ${key}\r\n\r\n`);
  }
  return Promise.all(answers);
}
