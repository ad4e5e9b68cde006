#!/usr/bin/env node
// Viewers of one live stream for the IPTV benchmarks: opens COUNT GETs of URL, each reading at
// most READ_RATE bytes/s (0: as fast as it comes), and holds them SECONDS.
//
//   node viewers.js <url> <count> <seconds> [read-rate]
//
// Prints "ready <n>" once every viewer has its answer's head, then "measure" when the
// measured window starts (after a second of warm-up), and at the end
// "done <bytes-in-window> <viewers-still-open> <viewers-misaligned>".
'use strict';
const http = require('http');

const [url, countArg, secondsArg, rateArg] = process.argv.slice(2);
const count = Number(countArg);
const seconds = Number(secondsArg);
const readRate = Number(rateArg || 0);
const agent = new http.Agent({keepAlive: false, maxSockets: Infinity});

let ready = 0, open = 0, misaligned = 0, windowBytes = 0, measuring = false;
const started = Date.now();

function viewer() {
    const req = http.get(url, {agent}, (res) => {
        if (res.statusCode !== 200) {
            console.error('status', res.statusCode);
        }
        ++open;
        let got = 0;
        let first = true;
        const t0 = Date.now();
        res.on('data', (chunk) => {
            if (first) {
                first = false;
                if (chunk[0] !== 0x47) {
                    ++misaligned;
                }
            }
            got += chunk.length;
            if (measuring) {
                windowBytes += chunk.length;
            }
            if (readRate > 0) {
                const due = (got / readRate) * 1000 - (Date.now() - t0);
                if (due > 5) {
                    res.pause();
                    setTimeout(() => res.resume(), due);
                }
            }
        });
        res.on('close', () => --open);
        if (++ready === count) {
            console.log(`ready ${ready}`);
            setTimeout(() => {
                measuring = true;
                console.log('measure');
                setTimeout(() => {
                    console.log(`done ${windowBytes} ${open} ${misaligned}`);
                    process.exit(0);
                }, seconds * 1000);
            }, 1000);
        }
    });
    req.on('error', (e) => console.error('viewer:', e.message));
}

// A few at a time keeps the listen backlog from overflowing.
let made = 0;
function more() {
    for (let i = 0; i < 50 && made < count; ++i, ++made) {
        viewer();
    }
    if (made < count) {
        setTimeout(more, 20);
    }
}
more();
setTimeout(() => {
    console.log(`ready ${ready} of ${count} (timed out)`);
    process.exit(1);
}, 120000 + seconds * 1000);
