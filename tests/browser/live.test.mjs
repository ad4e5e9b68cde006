// A live channel fed over RTMP by a second ffmpeg (a generated clip in real time, as OBS would
// send it), added through the real form and watched in headless Chromium: the restream plays.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { after, describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { loopbackOnly } from './library-fixture.mjs';

const store = {
  users: { mia: { username: 'mia', password: 'pw-mia', name: 'Mia', role: '' } },
};

// A generated clip as a file, an MPEG-TS file and an HLS playlist, served by the site itself.
function makeClips(dir) {
  fs.mkdirSync(`${dir}/static/clips/hls`, { recursive: true });
  const input = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-f', 'lavfi', '-i',
    'sine=frequency=440:sample_rate=44100', '-t', '12', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-g', '25', '-pix_fmt', 'yuv420p', '-c:a', 'aac'];
  const outputs = [
    ['-movflags', '+faststart', `${dir}/static/clips/clip.mp4`],
    ['-f', 'mpegts', `${dir}/static/clips/clip.ts`],
    ['-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod', `${dir}/static/clips/hls/index.m3u8`],
  ];
  for (const out of outputs) {
    const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...input, ...out]);
    assert.equal(r.status, 0, `ffmpeg ${out.at(-1)}: ${r.stderr}`);
  }
}

// The RTMP source listens on loopback, which members may restream from only where allowed.
const env = serverAndBrowser({ TARVIX_ALLOW_PRIVATE_UPSTREAMS: '127.0.0.1' }, (dir) => {
  fs.mkdirSync(`${dir}/data`, { recursive: true });
  fs.writeFileSync(`${dir}/data/store.json`, JSON.stringify(store));
  makeClips(dir);
});

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// Whether something listens on 127.0.0.1:port, read from /proc: a probing connection would be
// taken as the one client a listening ffmpeg serves.
function listening(port) {
  const want = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n')
    .some((line) => { const f = line.trim().split(/\s+/); return f[1] === want && f[3] === '0A'; });
}

async function until(what, check, seconds = 90) {
  for (let i = 0; i < seconds * 10; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`gave up waiting: ${what}`);
}

let source = null;
after(() => { if (source && source.exitCode === null) source.kill('SIGTERM'); });

async function startSource() {
  const port = await freePort();
  const url = `rtmp://127.0.0.1:${port}/live/x`;
  source = spawn('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-nostdin', '-re',
    '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '25',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-listen', '1', '-f', 'flv', url,
  ], { stdio: ['ignore', 'ignore', 'inherit'] });
  await until('the RTMP source listens', () => listening(port), 30);
  return url;
}

async function signIn(page) {
  await page.goto(`${env.server.url}/login`);
  await page.getByLabel('User name').fill('mia');
  await page.getByLabel('Password').fill('pw-mia');
  await Promise.all([page.waitForNavigation(), page.locator('main form button[type="submit"]').first().click()]);
}

describe('live channels', () => {
  test('an RTMP channel added through the form plays in the browser', async () => {
    const url = await startSource();
    const page = await newPage(env.browser);
    await signIn(page);
    await page.goto(`${env.server.url}/live/new`);
    await page.getByLabel('Title').fill('Studio camera');
    await page.getByLabel('Playback URL').fill(`  ${url}  `);
    await Promise.all([page.waitForNavigation(), page.locator('main form button[type="submit"]').click()]);
    assert.match(page.url(), /\/live\?new=1$/);
    assert.equal(await page.locator('p.flash.ok').textContent(),
      'Channel saved. Start OBS and open the channel to watch.');
    const link = page.locator('a.stream', { hasText: 'Studio camera' });
    assert.equal(await link.getAttribute('data-kind'), 'rtmp');
    await shot(page, 'live-list');

    await Promise.all([page.waitForNavigation(), link.click()]);
    const player = page.locator('#player');
    assert.match(await player.getAttribute('data-src'), /^\/livehls\/[0-9a-f]{10}\/index\.m3u8$/);
    // The playlist appears a few seconds after the channel was added; the page waits for it.
    const time = () => page.evaluate(() => document.querySelector('#player video').currentTime);
    await until('the restream starts playing', async () => (await time()) > 0.5);
    const started = await time();
    await until('playback advances', async () => (await time()) > started + 2);
    await shot(page, 'live-watch');
    // Missing playlists while the restream warms up are expected; nothing else may fail.
    const problems = page.problems.filter((p) => !/^404 .*\/livehls\/.*index\.m3u8$/.test(p));
    assert.deepEqual(problems, []);
    await page.context().close();
  });

  // Adds a channel through the form and opens its watch page.
  async function addAndOpen(page, title, playback) {
    await page.goto(`${env.server.url}/live/new`);
    await page.getByLabel('Title').fill(title);
    await page.getByLabel('Playback URL').fill(playback);
    await Promise.all([page.waitForNavigation(), page.locator('main form button[type="submit"]').click()]);
    const link = page.locator('a.stream', { hasText: title });
    await Promise.all([page.waitForNavigation(), link.click()]);
  }

  async function playsOn(page, what) {
    const time = () => page.evaluate(() => document.querySelector('#player video').currentTime);
    await until(`${what} plays`, async () => (await time()) > 1);
  }

  test('files, HLS and MPEG-TS play in the page; YouTube and Twitch in their embeds', async () => {
    const page = await newPage(env.browser);
    const outside = await loopbackOnly(page.context());
    await signIn(page);
    const clips = `${env.server.url}/static/clips`;

    await addAndOpen(page, 'A file', `${clips}/clip.mp4`);
    assert.equal(await page.locator('#player').getAttribute('data-kind'), 'file');
    await playsOn(page, 'the file');

    await addAndOpen(page, 'An HLS stream', `${clips}/hls/index.m3u8`);
    assert.equal(await page.locator('#player').getAttribute('data-kind'), 'hls');
    await playsOn(page, 'the HLS stream');

    // The TS player is the site's own copy of mpegts.js; without it the browser is asked, and
    // Chromium does not play MPEG-TS by itself.
    if (fs.existsSync(`${env.server.dir}/static/vendor/mpegts.js`)) {
      await addAndOpen(page, 'A TS stream', `${clips}/clip.ts`);
      assert.equal(await page.locator('#player').getAttribute('data-kind'), 'ts');
      await playsOn(page, 'the TS stream');
    }

    await addAndOpen(page, 'A YouTube live', 'https://www.youtube.com/live/LiveId42');
    assert.equal(await page.locator('#player iframe.player-embed').getAttribute('src'),
      'https://www.youtube-nocookie.com/embed/LiveId42?autoplay=1&playsinline=1&rel=0');
    assert.equal(await page.locator('#player video').isHidden(), true);

    await addAndOpen(page, 'A Twitch channel', 'https://www.twitch.tv/somechannel');
    assert.equal(await page.locator('#player iframe.player-embed').getAttribute('src'),
      'https://player.twitch.tv/?channel=somechannel&parent=127.0.0.1&autoplay=true');
    await shot(page, 'live-embed');
    // The embeds were the only requests that would have left the machine.
    assert.ok(outside.every((u) => /^https:\/\/(www\.youtube-nocookie\.com|player\.twitch\.tv)\//.test(u)),
      outside.join('\n'));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
  // Another site on loopback that serves the HLS clip without CORS headers: the browser may not
  // read it from the page, so the page plays it through the stream proxy. An address that never
  // answers with a stream ends, after a bounded wait, in a message instead of a spinner.
  test('an HLS address on a site without CORS plays through the proxy; a dead one says so', async () => {
    const folder = `${env.server.dir}/static/clips/hls`;
    const origin = http.createServer((req, res) => {
      const file = path.join(folder, path.basename(new URL(req.url, 'http://x').pathname));
      if (!req.url.startsWith('/hls/') || !fs.existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': file.endsWith('.m3u8')
        ? 'application/vnd.apple.mpegurl' : 'video/mp2t' });
      fs.createReadStream(file).pipe(res);
    });
    await new Promise((r) => origin.listen(0, '127.0.0.1', r));
    const other = `http://127.0.0.1:${origin.address().port}`;
    try {
      const page = await newPage(env.browser);
      await signIn(page);
      await addAndOpen(page, 'Another site', `${other}/hls/index.m3u8`);
      await playsOn(page, 'the other site\'s HLS stream');
      assert.equal(await page.locator('#player').getAttribute('data-proxied'), '1');
      await shot(page, 'live-watch-proxied');

      await addAndOpen(page, 'A dead address', `${other}/hls/gone.m3u8`);
      await until('the page gives up', async () =>
        (await page.locator('#player').getAttribute('data-state')) === 'failed', 60);
      assert.match(await page.locator('#live-status').innerText(), /^The stream did not start/);
      assert.equal(await page.locator('#live-status').isVisible(), true);
      for (const [name, viewport] of [['phone', { width: 390, height: 844 }],
        ['laptop', { width: 1366, height: 768 }], ['tv', { width: 1920, height: 1080 }]]) {
        await page.setViewportSize(viewport);
        await shot(page, `live-watch-failed-${name}`);
      }
      // The refused direct loads and the dead address's answers are expected; nothing else.
      const problems = page.problems.filter((p) => !/CORS policy|^404 |^502 |^console: Failed to load/.test(p));
      assert.deepEqual(problems, []);
      await page.context().close();
    } finally {
      origin.close();
    }
  });
});
