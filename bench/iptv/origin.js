#!/usr/bin/env node
// The upstream of the IPTV benchmarks, on 127.0.0.1:
//   /big.ts        the file DIR/big.ts with its length
//   /master.m3u8   a small master playlist (relative variant URIs)
//   /live.ts       an endless live MPEG-TS stream without a length, LIVE_RATE bytes/s
//                  (default 262144), whole 188-byte packets, a keyframe flag every 100
//                  packets; every connection gets the same bytes from the moment it joined
//   /guide.xml     the file DIR/guide.xml
//   /stats         {"liveOpened": n, "liveOpen": m}
//
//   node origin.js <port> <dir>
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const [portArg, dir] = process.argv.slice(2);
const rate = Number(process.env.LIVE_RATE || 262144);
const kPacket = 188;
const tickMs = 20;

const master = '#EXTM3U\n#EXT-X-VERSION:3\n' +
    [[800000, '640x360'], [1400000, '842x480'], [2800000, '1280x720'], [5000000, '1920x1080']]
        .map(([bw, res], i) =>
            `#EXT-X-STREAM-INF:BANDWIDTH=${bw},RESOLUTION=${res},CODECS="avc1.4d401f,mp4a.40.2"\n` +
            `variant_${i}/index.m3u8?token=abcdef0123456789\n`)
        .join('') +
    '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="en",URI="audio/en.m3u8"\n';

let counter = 0;
function packet() {
    const p = Buffer.alloc(kPacket, 0xff);
    const n = counter++;
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    if (n % 100 === 0) {
        p[3] = 0x30 | (n & 0xf);
        p[4] = 1;
        p[5] = 0x40;
        p.writeUInt32BE(n >>> 0, 6);
    } else {
        p[3] = 0x10 | (n & 0xf);
        p.writeUInt32BE(n >>> 0, 4);
    }
    return p;
}

const live = new Set();
let liveOpened = 0;
const perTick = Math.max(1, Math.round(rate * tickMs / 1000 / kPacket));
setInterval(() => {
    if (live.size === 0) {
        return;
    }
    const packets = [];
    for (let i = 0; i < perTick; ++i) {
        packets.push(packet());
    }
    const chunk = Buffer.concat(packets);
    for (const res of live) {
        // A reader far behind is cut off rather than buffered without end.
        if (res.writableLength > 64 << 20) {
            res.destroy();
            live.delete(res);
            continue;
        }
        res.write(chunk);
    }
}, tickMs);

http.createServer((req, res) => {
    const url = req.url.split('?')[0];
    if (url === '/live.ts') {
        ++liveOpened;
        res.writeHead(200, {'Content-Type': 'video/mp2t', 'Cache-Control': 'no-cache'});
        live.add(res);
        res.on('close', () => live.delete(res));
        return;
    }
    if (url === '/master.m3u8') {
        res.writeHead(200, {'Content-Type': 'application/vnd.apple.mpegurl',
                            'Content-Length': Buffer.byteLength(master)});
        res.end(master);
        return;
    }
    if (url === '/stats') {
        res.writeHead(200, {'Content-Type': 'application/json'});
        res.end(JSON.stringify({liveOpened, liveOpen: live.size}));
        return;
    }
    const files = {'/big.ts': 'video/mp2t', '/guide.xml': 'application/xml'};
    if (files[url]) {
        const file = path.join(dir, url.slice(1));
        const size = fs.statSync(file).size;
        res.writeHead(200, {'Content-Type': files[url], 'Content-Length': size});
        fs.createReadStream(file, {highWaterMark: 256 << 10}).pipe(res);
        return;
    }
    res.writeHead(404);
    res.end();
}).listen(Number(portArg), '127.0.0.1', () => console.log('ready'));
