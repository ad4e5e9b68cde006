#!/usr/bin/env node
// Opens N keep-alive connections to a loopback server, sends one GET on each,
// reads the whole answer and then holds every connection open and idle, so
// that the server's memory per idle client can be measured.
//
//   node hold-conns.js <port> <path> <count> [hold-seconds]
//
// Prints "ready <n>" once every answer has arrived (n = connections still
// open), then holds them until killed or until hold-seconds pass (default 120).
'use strict';
const net = require('net');

const [port, path, countArg, holdArg] = process.argv.slice(2);
const count = Number(countArg);
const holdSeconds = Number(holdArg || 120);
if (!port || !path || !(count > 0)) {
    console.error('usage: hold-conns.js <port> <path> <count> [hold-seconds]');
    process.exit(2);
}

// Connecting a few hundred at a time keeps the listen backlog from overflowing.
const kInFlight = 200;
const host = '127.0.0.1';
const request = `GET ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\nConnection: keep-alive\r\n\r\n`;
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
        s.on('connect', () => s.write(request));
        s.on('data', (d) => {
            if (done) return;
            buf = Buffer.concat([buf, d]);
            if (need < 0) {
                const end = buf.indexOf('\r\n\r\n');
                if (end < 0) return;
                const head = buf.subarray(0, end).toString('latin1');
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
