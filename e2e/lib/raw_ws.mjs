// A bare WebSocket client over a TCP socket, with hand-picked handshake headers (a browser's
// Origin) and no browser around it: for timing the host's own round trip. Text frames only;
// what it sends is masked, as a client must.
import { connect } from 'node:net';
import { randomBytes } from 'node:crypto';

// Resolves with { send(text), next() → Promise<text>, close() } once the host accepted the
// handshake; rejects with the status line otherwise.
export function openSocket(port, path, headers) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.setNoDelay(true);
    let buffer = Buffer.alloc(0);
    let open = false;
    const messages = [];
    const waiting = [];
    let fragments = [];  // of a text message not yet finished
    const deliver = (text) => {
      if (waiting.length > 0) waiting.shift()(text);
      else messages.push(text);
    };

    // Complete frames at the head of `buffer` become messages (server frames are unmasked; a
    // long message comes in several frames, the last one marked final).
    const readFrames = () => {
      for (;;) {
        if (buffer.length < 2) return;
        const final = (buffer[0] & 0x80) !== 0;
        const opcode = buffer[0] & 0x0f;
        let length = buffer[1] & 0x7f;
        let at = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          at = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          at = 10;
        }
        if (buffer.length < at + length) return;
        const payload = buffer.subarray(at, at + length);
        buffer = buffer.subarray(at + length);
        if (opcode === 0x1 || opcode === 0x0) {
          fragments.push(Buffer.from(payload));
          if (final) {
            deliver(Buffer.concat(fragments).toString('utf8'));
            fragments = [];
          }
        } else if (opcode === 0x9) {
          write(0xa, payload);  // ping: pong
        }
      }
    };

    const write = (opcode, payload) => {
      const mask = randomBytes(4);
      const length = payload.length;
      if (length > 0xffff) throw new Error('message too long for this client');
      const head = length < 126 ? Buffer.from([0x80 | opcode, 0x80 | length])
        : Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 0xff]);
      const body = Buffer.from(payload);
      for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
      socket.write(Buffer.concat([head, mask, body]));
    };

    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!open) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const status = buffer.subarray(0, buffer.indexOf('\r\n')).toString('latin1');
        if (!/^HTTP\/1\.1 101/.test(status)) {
          socket.destroy();
          reject(new Error(status));
          return;
        }
        buffer = buffer.subarray(end + 4);
        open = true;
        resolve({
          send: (text) => write(0x1, Buffer.from(text, 'utf8')),
          next: () => (messages.length > 0 ? Promise.resolve(messages.shift())
            : new Promise((ok) => waiting.push(ok))),
          close: () => socket.destroy(),
        });
      }
      readFrames();
    });
    socket.on('error', reject);
    const lines = Object.entries({
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
      ...headers,
    }).map(([k, v]) => `${k}: ${v}\r\n`).join('');
    socket.write(`GET ${path} HTTP/1.1\r\n${lines}\r\n`);
  });
}
