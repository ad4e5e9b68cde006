// Every kind of HLS that ffmpeg writes, played by the IPTV player through the stream proxy in
// headless Chromium: fragmented MP4 segments, AES-128 segments with a key named by a relative
// address, byte ranges of one file, and a master playlist whose audio is a rendition of its own.
// The clips are made on the spot and served by an origin on 127.0.0.1 that honours byte ranges.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { importPlaylist, signIn } from './iptv-fixture.mjs';
import { loopbackOnly } from './library-fixture.mjs';

function ffmpeg(args) {
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args],
    { stdio: 'inherit' });
}

// Four seconds of picture and tone, written as each kind of HLS in a folder of its own.
const media = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-hls-kinds-'));
for (const dir of ['fmp4', 'aes', 'br', 'av']) fs.mkdirSync(path.join(media, dir));
fs.writeFileSync(path.join(media, 'aes', 'enc.key'),
  Buffer.from('d26b7ea73ce155998fc4409a33f0b75e', 'hex'));
fs.writeFileSync(path.join(media, 'aes', 'keyinfo'),
  `enc.key\n${path.join(media, 'aes', 'enc.key')}\n`);
const input = ['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=4',
  '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', '-map', '0:v', '-map', '1:a',
  '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-preset', 'veryfast', '-g', '25',
  '-c:a', 'aac', '-f', 'hls', '-hls_time', '1', '-hls_playlist_type', 'vod'];
const kinds = [
  { name: 'Fragmented MP4', dir: 'fmp4', playlist: 'index.m3u8', args: ['-hls_segment_type', 'fmp4'] },
  { name: 'Encrypted', dir: 'aes', playlist: 'index.m3u8',
    args: ['-hls_key_info_file', path.join(media, 'aes', 'keyinfo')] },
  { name: 'Byte ranges', dir: 'br', playlist: 'index.m3u8', args: ['-hls_flags', 'single_file'] },
  { name: 'Audio rendition', dir: 'av', playlist: 'master.m3u8', output: 'stream_%v.m3u8',
    args: ['-master_pl_name', 'master.m3u8', '-var_stream_map', 'v:0,agroup:aud a:0,agroup:aud'] },
];
for (const k of kinds) {
  ffmpeg([...input, ...k.args, path.join(media, k.dir, k.output || k.playlist)]);
}
assert.match(fs.readFileSync(path.join(media, 'aes', 'index.m3u8'), 'utf8'), /URI="enc\.key"/);
assert.match(fs.readFileSync(path.join(media, 'av', 'master.m3u8'), 'utf8'), /TYPE=AUDIO/);

const TYPES = {
  '.m3u8': 'application/vnd.apple.mpegurl', '.m3u': 'audio/x-mpegurl', '.ts': 'video/mp2t',
  '.m4s': 'video/iso.segment', '.mp4': 'video/mp4', '.key': 'application/octet-stream',
};

// The origin: the media folder's files, whole or as the byte range asked for.
const hits = [];
const origin = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  hits.push(req.headers.range ? `${url.pathname} ${req.headers.range}` : url.pathname);
  const file = path.join(media, path.normalize(url.pathname));
  if (!file.startsWith(media + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    res.writeHead(404, { 'Content-Type': 'text/html' });
    res.end('<html><body>no such file</body></html>');
    return;
  }
  const size = fs.statSync(file).size;
  const headers = { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
    'Accept-Ranges': 'bytes' };
  const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
  if (!range) {
    res.writeHead(200, { ...headers, 'Content-Length': size });
    fs.createReadStream(file).pipe(res);
    return;
  }
  const from = Number(range[1]);
  const to = Math.min(range[2] ? Number(range[2]) : size - 1, size - 1);
  if (from > to) {
    res.writeHead(416, { 'Content-Range': `bytes */${size}` });
    res.end();
    return;
  }
  res.writeHead(206, { ...headers, 'Content-Length': to - from + 1,
    'Content-Range': `bytes ${from}-${to}/${size}` });
  fs.createReadStream(file, { start: from, end: to }).pipe(res);
});
await new Promise((r) => origin.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${origin.address().port}`;
fs.writeFileSync(path.join(media, 'kinds.m3u'), '#EXTM3U\n' + kinds.map((k) =>
  `#EXTINF:-1 tvg-id="kind.${k.dir}" group-title="HLS kinds",${k.name}\n${base}/${k.dir}/${k.playlist}\n`).join(''));
after(() => new Promise((r) => origin.close(r)));

const env = serverAndBrowser({ TARVIX_ALLOW_PRIVATE_UPSTREAMS: '127.0.0.1' }, (dir) => {
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'store.json'), JSON.stringify({
    users: { ida: { username: 'ida', password: 'pw-ida', name: 'Ida' } },
    videos: {},
  }));
});

// The upstream address a proxied request asks for, or null for any other request.
function upstreamOf(address) {
  const url = new URL(address);
  return url.pathname === '/iptv/stream' ? url.searchParams.get('u') : null;
}

describe('iptv: every kind of HLS', () => {
  let page;
  let outside;
  let channels; // name -> watch page address
  const requests = [];
  before(async () => {
    page = await newPage(env.browser, { width: 1280, height: 800 });
    outside = await loopbackOnly(page.context());
    page.on('request', (r) => requests.push(r.url()));
    await signIn(page, env.server.url, 'ida', 'pw-ida');
    await importPlaylist(page, env.server.url, 'HLS kinds', `${base}/kinds.m3u`);
    const links = page.locator('a.channel');
    assert.equal(await links.count(), kinds.length);
    channels = {};
    for (const a of await links.all()) {
      channels[(await a.locator('.channel-name').innerText()).trim()] = new URL(await a.getAttribute('href'), env.server.url).href;
    }
  });
  after(async () => { await page.context().close(); });

  for (const k of kinds) {
    test(`${k.name} HLS plays through the proxy`, { timeout: 120000 }, async () => {
      page.problems = [];
      requests.length = 0;
      hits.length = 0;
      await page.goto(channels[k.name]);
      assert.match(new URL(page.url()).pathname, /^\/iptv\/ch\//);
      await page.waitForFunction(() => document.getElementById('player').dataset.type === 'hls',
        null, { timeout: 30000 });
      // Playing (a picture to show and the clock past one second of the four), or given up on
      // with a note: the player says so after ten seconds without progress.
      await page.waitForFunction(() => {
        const v = document.getElementById('iptv-video');
        return (v.readyState >= 2 && v.currentTime > 1) || !document.getElementById('player-note').hidden;
      }, null, { timeout: 90000, polling: 250 });
      await shot(page, `iptv-hls-${k.dir}`);
      const note = page.locator('#player-note');
      assert.equal(await note.isHidden(), true,
        `${await note.innerText()}\n${page.problems.join('\n')}\n${hits.join('\n')}`);
      const video = await page.locator('#iptv-video').evaluate((v) => ({
        error: v.error && v.error.code, width: v.videoWidth, height: v.videoHeight,
        sound: v.webkitAudioDecodedByteCount > 0,
      }));
      assert.deepEqual(video, { error: null, width: 320, height: 240, sound: true });
      assert.equal(await page.locator('#player').getAttribute('data-source'), null);

      // Everything the page fetched of the stream went through the proxy.
      const upstream = requests.map(upstreamOf).filter(Boolean);
      assert.ok(upstream.includes(`${base}/${k.dir}/${k.playlist}`), upstream.join('\n'));
      assert.ok(upstream.every((u) => u.startsWith(`${base}/${k.dir}/`)), upstream.join('\n'));
      assert.deepEqual(requests.filter((r) => r.startsWith(base)), []);
      if (k.dir === 'aes') {
        assert.ok(upstream.includes(`${base}/aes/enc.key`), upstream.join('\n'));
      }
      // Each kind fetched what makes it that kind, through the proxy to the origin.
      const fetched = {
        fmp4: /^\/fmp4\/index\d\.m4s$/, aes: /^\/aes\/enc\.key$/, br: /^\/br\/index\.ts bytes=\d+-\d+$/,
        av: /^\/av\/stream_1\d\.ts$/,
      }[k.dir];
      assert.ok(hits.some((h) => fetched.test(h)), hits.join('\n'));
      assert.deepEqual(page.problems, []);
      assert.deepEqual(outside, []);
    });
  }
});
