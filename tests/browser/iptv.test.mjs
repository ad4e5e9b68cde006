// IPTV in headless Chromium: a playlist of local channels (an HLS stream and an MPEG-TS file made
// with the real ffmpeg, served by a small origin on 127.0.0.1) imported through the form, a
// channel playing through the stream proxy, zapping to the next with the keyboard, and a channel
// whose source fails (refused, 503, stalled, or a shared live stream that stops) switching to the
// same channel of another playlist.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import * as iptv from './iptv-fixture.mjs';
import { loopbackOnly } from './library-fixture.mjs';

function ffmpeg(args) {
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args],
    { stdio: 'inherit' });
}

// The clips: an HLS stream (2-second segments) and an MPEG-TS file, 30 seconds each.
const media = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-iptv-media-'));
const enc = ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-preset', 'veryfast', '-g', '25',
  '-c:a', 'aac', '-t', '30'];
fs.mkdirSync(path.join(media, 'hls'));
ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine',
  ...enc, '-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod',
  '-hls_segment_filename', path.join(media, 'hls', 'seg%d.ts'), path.join(media, 'hls', 'index.m3u8')]);
ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-f', 'lavfi', '-i',
  'sine=frequency=660', ...enc, '-f', 'mpegts', path.join(media, 'channel.ts')]);

// A closed port: connections to it are refused.
async function closedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// The origin: files of the media folder, playlists set by the tests, /down/* answers 503,
// /stall/* sends the first bytes of the TS file and then nothing more, and /live/<name>.ts plays
// the TS file as a live stream (no length, a little faster than real time) until the test takes
// that name down.
const playlists = {};
const hits = [];
const stalled = [];
const live = {}; // name -> { open: set of answers now streaming, down: taken down }
function liveStream(name, res) {
  const state = live[name] ??= { open: new Set(), down: false };
  if (state.down) {
    res.writeHead(503, { 'Content-Type': 'text/plain' });
    res.end('gone\n');
    return;
  }
  const data = fs.readFileSync(path.join(media, 'channel.ts'));
  const perTick = Math.ceil(data.length / 30 / 10 / 188) * 188 * 1.25; // 1.25x real time, 100 ms ticks
  res.writeHead(200, { 'Content-Type': 'video/mp2t' });
  state.open.add(res);
  let at = 0;
  const timer = setInterval(() => {
    if (at >= data.length) {
      clearInterval(timer);
      res.end();
      return;
    }
    res.write(data.subarray(at, at + perTick));
    at += perTick;
  }, 100);
  res.on('close', () => { clearInterval(timer); state.open.delete(res); });
}
const origin = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  hits.push(url.pathname);
  const liveName = url.pathname.match(/^\/live\/(\w+)\.ts$/);
  if (liveName) {
    liveStream(liveName[1], res);
    return;
  }
  if (url.pathname.startsWith('/stall/')) {
    res.writeHead(200, { 'Content-Type': 'video/mp2t' });
    const fd = fs.openSync(path.join(media, 'channel.ts'), 'r');
    const head = Buffer.alloc(188 * 20);
    fs.readSync(fd, head, 0, head.length, 0);
    fs.closeSync(fd);
    res.write(head);
    stalled.push(res);
    return;
  }
  if (url.pathname.startsWith('/down/')) {
    res.writeHead(503, { 'Content-Type': 'text/plain' });
    res.end('unavailable\n');
    return;
  }
  if (playlists[url.pathname]) {
    res.writeHead(200, { 'Content-Type': 'audio/x-mpegurl' });
    res.end(playlists[url.pathname]);
    return;
  }
  const file = path.join(media, path.normalize(url.pathname).replace(/^(\.\.[/\\])+/, ''));
  if (!file.startsWith(media) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    res.writeHead(404);
    res.end();
    return;
  }
  const type = file.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t';
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': fs.statSync(file).size });
  fs.createReadStream(file).pipe(res);
});
await new Promise((r) => origin.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${origin.address().port}`;
after(() => {
  for (const res of stalled) res.destroy();
  return new Promise((r) => origin.close(r));
});

const env = serverAndBrowser({ TARVIX_ALLOW_PRIVATE_UPSTREAMS: '127.0.0.1' }, (dir) => {
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'store.json'), JSON.stringify({
    users: { mia: { username: 'mia', password: 'pw-mia', name: 'Mia' } },
    videos: {},
  }));
});

const signIn = (page) => iptv.signIn(page, env.server.url, 'mia', 'pw-mia');
const importPlaylist = (page, name, address) => iptv.importPlaylist(page, env.server.url, name, address);

// Waits until the page's video has played `seconds` past where it stood.
async function advances(page, seconds = 1.5) {
  const from = await page.locator('#iptv-video').evaluate((v) => v.currentTime);
  await page.waitForFunction(([t, s]) => document.getElementById('iptv-video').currentTime > t + s,
    [from, seconds], { timeout: 45000 });
}

describe('iptv', () => {
  let outside;
  let page;
  before(async () => {
    page = await newPage(env.browser, { width: 1280, height: 800 });
    outside = await loopbackOnly(page.context());
    await signIn(page);
  });
  after(async () => { await page.context().close(); });

  test('an imported HLS channel plays, and the keyboard zaps to the TS channel', async () => {
    playlists['/local.m3u'] = '#EXTM3U\n'
      + '#EXTINF:-1 tvg-id="local.hls" group-title="Local",Local HLS\n'
      + `${base}/hls/index.m3u8\n`
      + '#EXTINF:-1 tvg-id="local.ts" group-title="Local",Local TS\n'
      + `${base}/channel.ts\n`;
    const list = await importPlaylist(page, 'Local channels', `${base}/local.m3u`);
    await page.goto(list);
    await shot(page, 'iptv-list-1080p');
    assert.equal(await page.locator('a.channel').count(), 2);
    await Promise.all([page.waitForURL(/\/iptv\/ch\//), page.locator('a.channel').first().click()]);
    await page.waitForFunction(() => document.getElementById('player').dataset.type === 'hls');
    await advances(page);
    await shot(page, 'iptv-watch-hls-1080p');

    await page.locator('body').press('ArrowDown');
    await page.waitForURL((u) => u.pathname.startsWith('/iptv/ch/') && u.pathname !== new URL(list).pathname);
    await page.waitForFunction(() => document.getElementById('player').dataset.type === 'ts');
    assert.equal(await page.locator('h1').innerText(), 'Local TS');
    await advances(page);
    assert.ok(hits.includes('/channel.ts'));
    assert.ok(hits.some((h) => h.startsWith('/hls/seg')));

    // Back up with Page Up: the HLS channel again.
    await page.locator('body').press('PageUp');
    await page.waitForFunction(() => document.querySelector('h1')?.innerText === 'Local HLS');
    await advances(page);
    assert.deepEqual(page.problems, []);
    assert.deepEqual(outside, []);
  });

  test('a failing source switches to the same channel of another playlist', { timeout: 180000 }, async () => {
    const refused = await closedPort();
    playlists['/first.m3u'] = '#EXTM3U\n'
      + '#EXTINF:-1 tvg-id="backup.one",Backup One\n'
      + `${base}/down/one.ts\n`
      + '#EXTINF:-1,Backup Two\n'
      + `http://127.0.0.1:${refused}/two.m3u8\n`
      + '#EXTINF:-1 tvg-id="backup.three",Backup Three\n'
      + `${base}/stall/three.ts\n`;
    playlists['/second.m3u'] = '#EXTM3U\n'
      + '#EXTINF:-1 tvg-id="backup.one",Backup One (mirror)\n'
      + `${base}/channel.ts\n`
      + '#EXTINF:-1,backup two\n'
      + `${base}/hls/index.m3u8\n`
      + '#EXTINF:-1 tvg-id="backup.three",Backup Three (mirror)\n'
      + `${base}/channel.ts\n`;
    const first = await importPlaylist(page, 'First', `${base}/first.m3u`);
    await importPlaylist(page, 'Second', `${base}/second.m3u`);
    page.problems = [];

    // Refused, 503, and a stream that stops after its first bytes (switched after 10 seconds).
    for (const [name, type] of [['Backup One', 'ts'], ['Backup Two', 'hls'], ['Backup Three', 'ts']]) {
      await page.goto(first);
      await Promise.all([page.waitForURL(/\/iptv\/ch\//),
        page.locator('a.channel', { hasText: name }).click()]);
      const note = page.locator('#player-note');
      await note.waitFor({ state: 'visible', timeout: 45000 });
      assert.match(await note.innerText(), /^Switched to a backup source/);
      await page.waitForFunction((t) => document.getElementById('player').dataset.type === t, type);
      await advances(page);
      assert.notEqual(await page.locator('#player').getAttribute('data-source'), null);
      await shot(page, `iptv-backup-${name.split(' ')[1].toLowerCase()}-1080p`);
    }
    // The failing sources answered errors through the proxy (and the TS engine says so);
    // nothing else went wrong.
    const failed = /^(502|503) .*\/iptv\/stream\?u=|^console: \[\w+\] > .*\b503\b/;
    assert.deepEqual(page.problems.filter((p) => !failed.test(p)), []);
    assert.deepEqual(outside, []);
  });

  test('two viewers of one channel share one upstream, and both move to the backup when it stops', { timeout: 180000 }, async () => {
    playlists['/live-a.m3u'] = '#EXTM3U\n'
      + '#EXTINF:-1 tvg-id="shared.one",Shared One\n'
      + `${base}/live/one.ts\n`;
    playlists['/live-b.m3u'] = '#EXTM3U\n'
      + '#EXTINF:-1 tvg-id="shared.one",Shared One (mirror)\n'
      + `${base}/live/two.ts\n`;
    const first = await importPlaylist(page, 'Live A', `${base}/live-a.m3u`);
    await importPlaylist(page, 'Live B', `${base}/live-b.m3u`);
    await page.goto(first);
    await Promise.all([page.waitForURL(/\/iptv\/ch\//), page.locator('a.channel').first().click()]);
    const second = await newPage(env.browser, { width: 1280, height: 800 });
    const secondOutside = await loopbackOnly(second.context());
    await second.context().addCookies(await page.context().cookies());
    await second.goto(page.url());
    for (const p of [page, second]) {
      await p.waitForFunction(() => document.getElementById('player').dataset.type === 'ts');
      await advances(p);
    }
    // The proxy's probes have come and gone: one connection feeds both pages.
    assert.equal(live.one.open.size, 1);

    live.one.down = true;
    for (const res of live.one.open) res.destroy();
    for (const p of [page, second]) {
      const note = p.locator('#player-note');
      await note.waitFor({ state: 'visible', timeout: 45000 });
      assert.match(await note.innerText(), /^Switched to a backup source/);
      await advances(p);
    }
    assert.equal(live.two.open.size, 1);
    await second.context().close();
    assert.deepEqual(secondOutside, []);
    assert.deepEqual(outside, []);
  });

  for (const [name, viewport] of [
    ['phone', { width: 375, height: 812 }],
    ['tv', { width: 1920, height: 1080 }],
  ]) {
    test(`the IPTV pages fit a ${name} screen`, async () => {
      const p = await newPage(env.browser, viewport);
      await loopbackOnly(p.context());
      await p.goto(`${env.server.url}/iptv`);
      await shot(p, `iptv-start-${name}`);
      const link = p.locator('a.playlist', { hasText: 'Local channels' });
      await Promise.all([p.waitForURL(/\/iptv\/[0-9a-f]{10}$/), link.click()]);
      await shot(p, `iptv-list-${name}`);
      const width = await p.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `page is ${width}px wide`);
      await p.context().close();
    });
  }
});
