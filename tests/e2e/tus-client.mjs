// Uploads a file to /upload with the real resumable client through a loopback proxy that cuts
// the connection on purpose each time the bytes sent pass one of the given marks; prints one
// JSON line: {"result": <Upload-Result>, "cuts": <connections cut>} or {"error": ...}.
// Usage: node tus-client.mjs <server port> <cookie> <file> <title> <mark>[,<mark>...]
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import * as tus from 'tus-js-client';

const [port, cookie, file, title, marks] = process.argv.slice(2);
const cutsAt = marks.split(',').map(Number).sort((a, b) => a - b);
let sent = 0;
let cuts = 0;

// Forwards every connection to the server; the one whose bytes pass the next mark is cut
// after exactly the bytes up to it.
const proxy = net.createServer((client) => {
  const upstream = net.connect(Number(port), '127.0.0.1');
  upstream.on('data', (d) => client.write(d));
  client.on('data', (d) => {
    const next = cutsAt[cuts];
    if (next !== undefined && sent + d.length >= next) {
      upstream.write(d.subarray(0, next - sent), () => {
        cuts += 1;
        client.destroy();
        upstream.destroy();
      });
      sent = next;
      return;
    }
    sent += d.length;
    upstream.write(d);
  });
  const end = () => { client.destroy(); upstream.destroy(); };
  client.on('error', end);
  upstream.on('error', end);
  client.on('close', end);
  upstream.on('close', end);
});

proxy.listen(0, '127.0.0.1', () => {
  const data = readFileSync(file);
  let result = '';
  const upload = new tus.Upload(data, {
    endpoint: `http://127.0.0.1:${proxy.address().port}/upload`,
    headers: { Cookie: cookie },
    metadata: { title, filename: path.basename(file), description: 'Sent in pieces' },
    retryDelays: [0, 100, 200, 400, 800, 1600],
    onAfterResponse: (_req, res) => {
      result = res.getHeader('Upload-Result') || result;
    },
    onError: (err) => {
      console.log(JSON.stringify({ error: String(err), cuts }));
      process.exit(1);
    },
    onSuccess: () => {
      console.log(JSON.stringify({ result, cuts }));
      process.exit(0);
    },
  });
  upload.start();
});
