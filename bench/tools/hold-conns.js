#!/usr/bin/env node
// Opens N connections to a loopback server and holds them, so that what the
// server spends on each can be measured. Modes:
//   get   one GET on each, the whole answer read, then idle keep-alive (default)
//   slow  slowloris: a request header that never ends, one more byte every 10 s
//   ws    a WebSocket upgrade on each (101 read), then an idle member
//
//   node hold-conns.js <port> <path> <count> [hold-seconds] [mode]
//
// Prints "ready <n>" once every connection is set up (n = connections still
// open), then holds them until killed or until hold-seconds pass (default 120).
'use strict';
const net = require('net');

const [port, path, countArg, holdArg, modeArg] = process.argv.slice(2);
const mode = modeArg || 'get';
const count = Number(countArg);
const holdSeconds = Number(holdArg || 120);
if (!port || !path || !(count > 0)) {
    console.error('usage: hold-conns.js <port> <path> <count> [hold-seconds]');
    process.exit(2);
}

// Connecting a few hundred at a time keeps the listen backlog from overflowing.
const kInFlight = 200;
const host = '127.0.0.1';
const request = {
    get: `GET ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\nConnection: keep-alive\r\n\r\n`,
    slow: `GET ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\nX-Slow: `,
    ws: `GET ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\nConnection: Upgrade\r\n` +
        'Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n',
}[mode];
const sockets = [];
let started = 0, answered = 0, failed = 0;

// Resolves once the first full response (header + Content-Length bytes) is in.
function openOne() {
    return new Promise((resolve) => {
        const s = net.connect({host, port: Number(port)});
        let buf = Buffer.alloc(0), need = -1, done = false;
        const finish = (ok) => {
            if (done) return;
            done = true;
            if (ok) { answered++; sockets.push(s); } else { failed++; s.destroy(); }
            resolve();
        };
        s.setTimeout(20000, () => finish(false));
        s.on('error', () => finish(false));
        s.on('close', () => finish(false));
        s.on('connect', () => {
            s.write(request);
            if (mode === 'slow') {
                s.setTimeout(0);
                const drip = setInterval(() => s.write('a'), 10000);
                s.on('close', () => clearInterval(drip));
                finish(true);
            }
        });
        s.on('data', (d) => {
            if (done) return;
            buf = Buffer.concat([buf, d]);
            if (need < 0) {
                const end = buf.indexOf('\r\n\r\n');
                if (end < 0) return;
                const head = buf.subarray(0, end).toString('latin1');
                if (mode === 'ws') {
                    if (!/^HTTP\/1\.1 101/.test(head)) return finish(false);
                    s.setTimeout(0);
                    buf = null;
                    return finish(true);
                }
                const m = /\r\ncontent-length:\s*(\d+)/i.exec(head);
                if (!/^HTTP\/1\.1 2\d\d/.test(head) || !m) return finish(false);
                need = end + 4 + Number(m[1]);
            }
            if (buf.length >= need) {
                s.setTimeout(0);
                buf = null;
                finish(true);
            }
        });
    });
}

async function main() {
    const deadline = setTimeout(() => { console.error('gave up after 60 s'); process.exit(1); }, 60000);
    const lanes = [];
    for (let i = 0; i < Math.min(kInFlight, count); i++) {
        lanes.push((async () => {
            while (started < count) {
                started++;
                await openOne();
            }
        })());
    }
    await Promise.all(lanes);
    clearTimeout(deadline);
    const open = sockets.filter((s) => !s.destroyed).length;
    console.log(`ready ${open}${failed ? ` (failed ${failed})` : ''}`);
    setTimeout(() => process.exit(0), holdSeconds * 1000);
}

main();
