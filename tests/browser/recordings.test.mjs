// Recording and pausing live TV in headless Chromium: a channel of a live MPEG-TS stream made
// with the real ffmpeg (served in real time by a small origin on 127.0.0.1) with a guide; a
// programme recorded from the guide grid becomes a title that plays, and the channel page
// pauses, resumes from the paused moment and goes back to live.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { before, after, describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import * as iptv from './iptv-fixture.mjs';
import { loopbackOnly } from './library-fixture.mjs';

const media = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-rec-media-'));
const clip = path.join(media, 'live.ts');
execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
  'testsrc=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine', '-c:v', 'libx264', '-pix_fmt',
  'yuv420p', '-preset', 'veryfast', '-g', '25', '-c:a', 'aac', '-t', '180', '-f', 'mpegts', clip],
{ stdio: 'inherit' });
const data = fs.readFileSync(clip);

function xmltvTime(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}${p(d.getUTCMonth() + 1)}${p(d.getUTCDate())}`
    + `${p(d.getUTCHours())}${p(d.getUTCMinutes())}${p(d.getUTCSeconds())} +0000`;
}
const now = Math.floor(Date.now() / 1000);
const shortStart = now + 40;
const guide = '<?xml version="1.0" encoding="UTF-8"?><tv><channel id="c1"><display-name>One'
  + '</display-name></channel>'
  + `<programme channel="c1" start="${xmltvTime(now - 600)}" stop="${xmltvTime(shortStart)}"><title>Before</title></programme>`
  + `<programme channel="c1" start="${xmltvTime(shortStart)}" stop="${xmltvTime(shortStart + 15)}"><title>Short show</title></programme>`
  + `<programme channel="c1" start="${xmltvTime(shortStart + 15)}" stop="${xmltvTime(now + 7200)}"><title>After</title></programme></tv>`;

// The live stream: the clip in real time from where the clock stands, for every viewer alike.
const began = Date.now();
const origin = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/guide.xml') {
    res.writeHead(200, { 'Content-Type': 'application/xml' });
    res.end(guide);
    return;
  }
  if (url.pathname !== '/live/one.ts') {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'video/mp2t' });
  const perSecond = data.length / 180;
  let at = Math.floor(((Date.now() - began) / 1000) * perSecond / 188) * 188;
  const timer = setInterval(() => {
    const upTo = Math.floor(((Date.now() - began) / 1000 + 1) * perSecond / 188) * 188;
    if (at >= data.length) {
      clearInterval(timer);
      res.end();
      return;
    }
    res.write(data.subarray(at, Math.min(upTo, data.length)));
    at = upTo;
  }, 100);
  res.on('close', () => clearInterval(timer));
});
await new Promise((r) => origin.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${origin.address().port}`;
after(() => new Promise((r) => { origin.closeAllConnections(); origin.close(r); }));

const env = serverAndBrowser({
  TARVIX_ALLOW_PRIVATE_UPSTREAMS: '127.0.0.1', RECORD_MARGIN_BEFORE: '0', RECORD_MARGIN_AFTER: '0',
}, (dir) => {
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'store.json'), JSON.stringify({
    users: { mia: { username: 'mia', password: 'pw-mia', name: 'Mia' } },
    videos: {},
    iptv_playlists: [{ id: 'tvlist', name: 'TV', source: 'file:tv.m3u', epg: `${base}/guide.xml`,
      kind: 'live', count: 1, owner: 'mia', created: 1700000000 }],
    iptv_channels: [{ id: 'tv-1', playlist_id: 'tvlist', name: 'One', group: 'All', logo: '',
      url: `${base}/live/one.ts`, kind: 'live', tvg_id: 'c1' }],
  }));
});

async function advances(page, seconds = 1.5) {
  const from = await page.locator('#iptv-video').evaluate((v) => v.currentTime);
  await page.waitForFunction(([t, s]) => document.getElementById('iptv-video').currentTime > t + s,
    [from, seconds], { timeout: 45000 });
}

describe('recordings', () => {
  let page;
  before(async () => {
    page = await newPage(env.browser, { width: 1920, height: 1080 });
    await loopbackOnly(page.context());
    await iptv.signIn(page, env.server.url, 'mia', 'pw-mia');
  });

  test('a programme recorded from the guide grid becomes a title that plays', async () => {
    await page.goto(`${env.server.url}/iptv/guide/tvlist`);
    const cell = page.locator('.gg-cell[data-title="Short show"]');
    await cell.waitFor({ timeout: 20000 });
    await cell.evaluate((c) => c.focus()); // a quarter-minute programme is a sliver of the grid
    const form = page.locator('#gg-record');
    await form.waitFor({ state: 'visible' });
    assert.equal(await form.getAttribute('data-record-title'), 'Short show');
    await Promise.all([page.waitForURL(/\/iptv\/recordings$/), form.locator('[data-record]').click()]);
    const row = page.locator('[data-recording]');
    assert.equal(await row.getAttribute('data-recording-state'), 'scheduled');
    await shot(page, 'recordings-scheduled-1080p');
    // The page follows the recording by itself: recording, then finished.
    await page.waitForSelector('[data-recording-state="recording"]', { timeout: 90000 });
    await page.waitForSelector('[data-recording-state="finished"]', { timeout: 90000 });
    await page.setViewportSize({ width: 390, height: 844 });
    await shot(page, 'recordings-finished-phone');
    await page.setViewportSize({ width: 1920, height: 1080 });
    await Promise.all([page.waitForURL(/\/watch\//), row.locator('a.card').click()]);
    // Once its background encode is ready the title plays in the browser.
    for (let i = 0; i < 60; i++) {
      const state = await page.locator('[data-encode-state]').getAttribute('data-encode-state')
        .catch(() => null);
      if (state === null || state === 'ready') break;
      await page.waitForTimeout(1000);
      await page.reload();
    }
    await page.locator('video').first().evaluate((v) => { v.muted = true; return v.play(); });
    await page.waitForFunction(() => document.querySelector('video').currentTime > 1,
      null, { timeout: 30000 });
    const duration = await page.locator('video').first().evaluate((v) => v.duration);
    assert.ok(duration > 10 && duration < 20, `duration ${duration}`);
  });

  test('a live channel pauses, resumes where it was and goes back to live', async () => {
    await page.goto(`${env.server.url}/iptv/ch/tv-1`);
    await page.locator('#iptv-video').evaluate((v) => { v.muted = true; });
    await advances(page, 3);
    const bar = page.locator('#timeshift');
    await bar.waitFor({ state: 'visible', timeout: 20000 });
    assert.equal(await bar.getAttribute('data-timeshift-at'), 'live');
    await page.locator('#iptv-video').evaluate((v) => v.pause());
    await page.waitForTimeout(8000);
    await page.locator('#iptv-video').evaluate((v) => v.play());
    await page.waitForFunction(() => document.getElementById('timeshift')
      .getAttribute('data-timeshift-at') !== 'live', null, { timeout: 10000 });
    await advances(page, 2);
    const behind = await page.locator('[data-timeshift-pos]').textContent();
    assert.match(behind, /^\u22120:0[5-9]|^\u22120:1\d/, behind);
    await shot(page, 'timeshift-behind-1080p');
    await page.locator('[data-timeshift-live]').click();
    await page.waitForFunction(() => document.getElementById('timeshift')
      .getAttribute('data-timeshift-at') === 'live');
    await advances(page, 2);
  });
});
