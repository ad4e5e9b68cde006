// Watch together started from a watch page, at phone, laptop and TV sizes: "Watch together" makes
// a room and shows its name, its members and the share link (and a QR code on the TV page); a
// second member opens the link; when one member's player really stalls (its media requests are
// held back), the other pauses with "Waiting for <name>…", and both play on once the data flows
// again; a member that falls behind catches up by playing faster, without a seek.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { loopbackOnly, seed, title } from './library-fixture.mjs';

// A minute of video at a steady bit rate, so that a byte offset stands for a point in time.
const clipDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-party-clip-'));
const clip = path.join(clipDir, 'long.mp4');
execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
  '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=10', '-f', 'lavfi', '-i', 'sine',
  '-t', '60', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-preset', 'veryfast',
  '-b:v', '300k', '-maxrate', '300k', '-bufsize', '150k', '-g', '10', '-x264-params', 'nal-hrd=cbr',
  '-c:a', 'aac', '-b:a', '32k', '-movflags', '+faststart', clip], { stdio: 'inherit' });
const clipBytes = fs.readFileSync(clip);

const env = serverAndBrowser({}, (dir) => {
  seed(dir, [title('clipl', { src: '/media/encoded/clipl/720.mp4', duration: '1:00' })],
    { clipl: { '720.mp4': clip } });
});

const SIZES = [
  { name: 'phone', viewport: { width: 390, height: 844 }, base: '/watch/' },
  { name: 'laptop', viewport: { width: 1280, height: 800 }, base: '/watch/' },
  { name: 'tv', viewport: { width: 1920, height: 1080 }, base: '/tv/watch/' },
];

async function member(viewport, name) {
  const page = await newPage(env.browser, viewport);
  page.outside = await loopbackOnly(page.context());
  await page.context().addInitScript((n) => localStorage.setItem('tarvix.partyName', n), name);
  return page;
}

// Serves the clip in pieces and holds back every piece past `limit` bytes until released: the
// player runs out of data there, as on a slow network.
async function throttle(page) {
  const gate = { limit: Math.floor(clipBytes.length * 8 / 60), held: [] };
  gate.release = () => {
    gate.limit = Infinity;
    for (const go of gate.held.splice(0)) go();
  };
  await page.route('**/media/encoded/clipl/**', async (route) => {
    const m = /bytes=(\d+)-(\d*)/.exec(route.request().headers().range || '');
    const start = m ? Number(m[1]) : 0;
    if (start >= gate.limit) await new Promise((go) => gate.held.push(go));
    let end = Math.min(clipBytes.length - 1, start + 64 * 1024 - 1, gate.limit - 1);
    if (m && m[2]) end = Math.min(end, Number(m[2]));
    await route.fulfill({
      status: 206,
      headers: {
        'Content-Type': 'video/mp4', 'Accept-Ranges': 'bytes',
        'Content-Range': `bytes ${start}-${end}/${clipBytes.length}`,
      },
      body: clipBytes.subarray(start, end + 1),
    }).catch(() => {});
  });
  return gate;
}

const videoState = (page) => page.evaluate(() => {
  const v = document.querySelector('#player video');
  return { paused: v.paused, t: v.currentTime, rate: v.playbackRate };
});
const inSync = (page) => page.waitForFunction(
  () => window.tarvixSync && window.tarvixSync.mode() === 'ws', null, { timeout: 10000 });
const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 30000, polling: 50 });

describe('watch together from a watch page', () => {
  for (const size of SIZES) {
    test(`${size.name}: the room waits for a stalled member and catches up a late one`, async () => {
      const a = await member(size.viewport, 'Ana');
      const b = await member(size.viewport, 'Sam');
      const gate = await throttle(b);

      await a.goto(`${env.server.url}${size.base}clipl`);
      await a.evaluate(() => document.querySelector('#player video').pause());
      await a.getByRole('button', { name: 'Watch together' }).click();
      await a.waitForURL(/\?room=room-[a-z0-9]{8}$/);
      const room = new URL(a.url()).searchParams.get('room');
      await inSync(a);
      const panel = a.locator('#party-panel');
      assert.equal(await panel.locator('[data-party-name]').textContent(), room);
      const link = await panel.locator('[data-party-link]').inputValue();
      assert.equal(link, `${env.server.url}${size.base}clipl?room=${room}`);
      assert.equal(await panel.locator('[data-party-qr] svg').count(), size.base === '/tv/watch/' ? 1 : 0);
      // Browsing on keeps the room.
      const other = await a.locator('a[href^="/"]:not([href^="/static"])').evaluateAll(
        (as) => as.map((x) => x.getAttribute('href')).filter((h) => !h.includes('room=') && !/^\/(media|api|ws|logout)(\/|$)/.test(h)));
      assert.deepEqual(other, []);

      await b.goto(link);
      await inSync(b);
      for (const p of [a, b]) {
        await waitFor(p, () => [...document.querySelectorAll('[data-party-member]')]
          .map((li) => li.textContent.replace(' (you)', '')).sort().join(',') === 'Ana,Sam');
      }
      await a.mouse.move(200, 200); // the TV page shows its bar again
      await shot(a, `party-room-${size.name}`);

      // Ana plays; Sam follows until his player runs out of data and the room waits for him.
      await a.evaluate(() => {
        const v = document.querySelector('#player video');
        v.muted = true;
        v.currentTime = 0;
        return v.play();
      });
      await waitFor(b, () => !document.querySelector('#player video').paused);
      await waitFor(a, () => document.querySelector('[data-party-status]').textContent === 'Waiting for Sam…');
      assert.equal((await videoState(a)).paused, true);
      await a.waitForTimeout(500); // the TV bar fades back in
      await shot(a, `party-waiting-${size.name}`);
      const stalledAt = (await videoState(b)).t;
      assert.ok(gate.held.length > 0, 'the stalled member waits for held media');

      gate.release();
      for (const p of [a, b]) {
        await waitFor(p, (t) => {
          const v = document.querySelector('#player video');
          return !v.paused && v.currentTime > t + 1;
        }, stalledAt);
      }
      assert.equal(await a.locator('[data-party-status]').textContent(), '');

      // Sam's player slows down and falls behind the room; it catches up by playing faster,
      // without seeking.
      await b.evaluate(() => {
        window.seeks = 0;
        document.querySelector('#player video').addEventListener('seeking', () => { window.seeks++; });
        document.querySelector('#player video').playbackRate = 0.25;
      });
      await waitFor(b, () => window.tarvixSync.behind() > 1);
      await waitFor(b, () => document.querySelector('#player video').playbackRate > 1);
      await waitFor(b, () => Math.abs(window.tarvixSync.behind()) < 1 &&
        document.querySelector('#player video').playbackRate === 1);
      assert.equal(await b.evaluate(() => window.seeks), 0);
      assert.equal((await videoState(a)).paused, false);

      for (const p of [a, b]) {
        assert.deepEqual(p.problems, []);
        assert.deepEqual(p.outside, []);
        await p.context().close();
      }
    });
  }
});
