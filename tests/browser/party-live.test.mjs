// Watch together on a live channel: a room made from the live page shares play and pause, and a
// member that falls behind the live edge plays faster until it keeps the room's distance from
// the edge again, so that the members stay within 2 s of each other.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { after, describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { loopbackOnly } from './library-fixture.mjs';

let source = null;
after(() => { if (source && source.exitCode === null) source.kill('SIGTERM'); });

// A live HLS channel written in real time by ffmpeg into the site's static folder.
const env = serverAndBrowser({}, (dir) => {
  fs.mkdirSync(`${dir}/data`, { recursive: true });
  fs.mkdirSync(`${dir}/static/onair`, { recursive: true });
  fs.writeFileSync(`${dir}/data/store.json`, JSON.stringify({
    live: { lv: { id: 'lv', title: 'On air', description: '', playback: '/static/onair/index.m3u8',
      kind: 'hls', owner: 'mia', created: 1700000000 } },
  }));
  source = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-re',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=10', '-f', 'lavfi', '-i', 'sine',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '10', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-f', 'hls', '-hls_time', '1', '-hls_list_size', '20', '-hls_flags', 'delete_segments',
    `${dir}/static/onair/index.m3u8`], { stdio: ['ignore', 'ignore', 'inherit'] });
});

// Seconds this page's player is behind its live edge.
const lag = (page) => page.evaluate(() => {
  const v = document.querySelector('#player video');
  return v.seekable.length ? v.seekable.end(v.seekable.length - 1) - v.currentTime : null;
});
// Generous: on a loaded machine (or a sanitizer build) the player may take long to start.
const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 90000, polling: 100 });

describe('watch together on a live channel', () => {
  test('members keep to the same distance from the live edge', async () => {
    const pages = [];
    for (const name of ['Ana', 'Sam']) {
      const page = await newPage(env.browser);
      page.outside = await loopbackOnly(page.context());
      await page.context().addInitScript((n) => localStorage.setItem('tarvix.partyName', n), name);
      pages.push(page);
    }
    const [a, b] = pages;
    // The playlist needs a few segments before a player starts at a distance from the edge.
    for (let i = 0; i < 100 && !fs.existsSync(`${env.server.dir}/static/onair/index5.ts`); i++) {
      await new Promise((r) => setTimeout(r, 200));
    }
    await a.goto(`${env.server.url}/live/lv`);
    await a.getByRole('button', { name: 'Watch together' }).click();
    await a.waitForURL(/\?room=room-/);
    const link = await a.locator('[data-party-link]').inputValue();
    await b.goto(link);
    for (const p of pages) {
      await waitFor(p, () => {
        const v = document.querySelector('#player video');
        return window.tarvixSync && window.tarvixSync.mode() === 'ws' && !v.paused && v.readyState >= 3;
      });
      await waitFor(p, () => document.querySelectorAll('[data-party-member]').length === 2);
    }
    // Sam's player slows down and drifts from the edge; it plays faster until it is back.
    await b.evaluate(() => { document.querySelector('#player video').playbackRate = 0.3; });
    await waitFor(b, () => {
      const v = document.querySelector('#player video');
      return v.playbackRate > 1;
    });
    const behind = await lag(b);
    await waitFor(b, () => document.querySelector('#player video').playbackRate === 1);
    const [la, lb] = [await lag(a), await lag(b)];
    console.log(`behind the edge: Ana ${la.toFixed(2)} s, Sam ${lb.toFixed(2)} s (was ${behind.toFixed(2)} s)`);
    assert.ok(Math.abs(la - lb) < 2, `members ${Math.abs(la - lb)} s apart`);
    await shot(a, 'party-live-laptop');
    for (const p of pages) {
      assert.deepEqual(p.outside, []);
      await p.context().close();
    }
  });
});
