// Uploading through the real form in headless Chromium on a desktop copy with the real ffmpeg:
// progress while the file is sent, the encoding notice while the request waits, then the watch
// page playing the 720p result; and the upload and "My videos" pages at phone and 1080p sizes.
// Then the default mode: a 10-bit MKV opens its watch page at once, the page says how far the
// background encode is and loads again when the 720p stream is ready, and that stream plays; a
// 1080-line upload plays its adaptive ladder through hls.js on the watch page and the TV player.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, newPage, serverAndBrowser, shot, startServer } from './harness.mjs';

// A store with one member, mia.
function seedMember(dir) {
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'store.json'), JSON.stringify({
    users: { mia: { username: 'mia', password: 'pw-mia', name: 'Mia' } },
    videos: {},
  }));
}

let clip = '';
const env = serverAndBrowser({ DESKTOP: '1', FFMPEG_ENCODER: 'x264' }, (dir) => {
  seedMember(dir);
  clip = path.join(dir, 'phone-clip.mp4');
  execFileSync('/usr/bin/ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
    'testsrc2=size=1280x720:rate=30:duration=6', '-f', 'lavfi', '-i', 'sine=duration=6',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '18', '-c:a', 'aac', '-shortest', clip]);
});

async function signIn(page, site = env.server.url) {
  await page.goto(`${site}/login`);
  await page.getByLabel('User name').fill('mia');
  await page.getByLabel('Password').fill('pw-mia');
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/login')),
    page.getByRole('button', { name: 'Sign in' }).click()]);
}

describe('upload', () => {
  test('a clip sent through the form shows progress, then encoding, then plays', async () => {
    const page = await newPage(env.browser, { width: 1280, height: 900 });
    await signIn(page);
    await page.goto(`${env.server.url}/upload`);
    await shot(page, 'upload-idle-1080p');
    await page.getByLabel('Title').fill('Phone clip');
    await page.locator('#file').setInputFiles(clip);
    const sent = [];
    page.on('request', (req) => sent.push(`${req.method()} ${new URL(req.url()).pathname}`));
    // A slow uplink, so that the progress can be seen.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 0, downloadThroughput: -1,
      uploadThroughput: Math.max(64 * 1024, Math.floor(fs.statSync(clip).size / 4)),
    });
    await page.getByRole('button', { name: 'Add title' }).click();
    const status = page.locator('#upload-status');
    await page.waitForFunction(() => {
      const s = document.getElementById('upload-status');
      return s.dataset.state === 'uploading' && document.getElementById('upload-progress').value > 0;
    });
    assert.match(await page.locator('#upload-text').innerText(), /Uploading… \d+%/);
    await shot(page, 'upload-uploading-1080p');
    await page.waitForFunction(() => document.getElementById('upload-status').dataset.state === 'encoding',
      null, { timeout: 60000 });
    assert.match(await status.innerText(), /encoding your video to 720p — \d+:\d\d elapsed/);
    await shot(page, 'upload-encoding-1080p');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1,
    });
    await page.waitForURL(/\/watch\/[0-9a-f]{10}$/, { timeout: 120000 });
    // The file went in resumable pieces, not as one form.
    assert.ok(sent.includes('POST /upload'), sent.join(', '));
    assert.ok(sent.some((r) => /^PATCH \/upload\/[0-9a-f]{32}$/.test(r)), sent.join(', '));
    const video = page.locator('video').first();
    assert.match(await video.getAttribute('data-src'),
      /\/media\/encoded\/[0-9a-f]{10}\/720\.mp4$/);
    await video.evaluate((v) => { v.muted = true; return v.play(); });
    await page.waitForFunction(() => document.querySelector('video').currentTime > 0.5,
      null, { timeout: 30000 });
    assert.equal(await video.evaluate((v) => v.videoHeight), 720);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  for (const [name, viewport] of [
    ['phone', { width: 375, height: 812 }],
    ['1080p', { width: 1920, height: 1080 }],
  ]) {
    test(`upload and My videos fit a ${name} screen`, async () => {
      const page = await newPage(env.browser, viewport);
      await signIn(page);
      for (const p of ['/upload', '/my']) {
        const res = await page.goto(`${env.server.url}${p}`);
        assert.equal(res.status(), 200);
        await shot(page, `${p.slice(1)}-${name}`);
        const overflow = await page.evaluate(
          () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${p} is ${overflow}px wider than the screen`);
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});

describe('background encoding', () => {
  const site = {};
  let tenBit = '';
  let tall = '';
  const siteEnv = { FFMPEG_ENCODER: 'x264' };
  before(async () => {
    site.server = await startServer(siteEnv, (dir) => {
      seedMember(dir);
      tenBit = path.join(dir, 'ten-bit.mkv');
      execFileSync('/usr/bin/ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
        'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine', '-t', '2',
        '-pix_fmt', 'yuv420p10le', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', tenBit]);
      tall = path.join(dir, 'tall.mp4');
      execFileSync('/usr/bin/ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
        'testsrc2=size=1920x1080:rate=25', '-f', 'lavfi', '-i', 'sine', '-t', '2',
        '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', tall]);
      // The software encode starts a few seconds late, so that the page is seen before it is
      // ready.
      const tools = path.join(dir, 'tools');
      fs.mkdirSync(tools);
      fs.writeFileSync(path.join(tools, 'ffmpeg'),
        '#!/bin/sh\ncase "$*" in *libx264*) sleep 3;; esac\nexec /usr/bin/ffmpeg "$@"\n',
        { mode: 0o755 });
      siteEnv.PATH = `${tools}:${process.env.PATH}`;
    });
    site.browser = await launchBrowser();
  });
  after(async () => {
    await site.browser?.close();
    await site.server?.stop();
  });

  test('without the resumable client the page sends the classic form', async () => {
    const page = await newPage(site.browser, { width: 1280, height: 900 });
    await page.route('**/static/vendor/tus.min.js', (route) => route.abort());
    await signIn(page, site.server.url);
    await page.goto(`${site.server.url}/upload`);
    await page.getByLabel('Title').fill('Whole form');
    await page.locator('#file').setInputFiles(tenBit);
    const post = page.waitForRequest((req) => req.method() === 'POST' &&
      new URL(req.url()).pathname === '/upload');
    await page.getByRole('button', { name: 'Add title' }).click();
    assert.match((await post).headers()['content-type'], /^multipart\/form-data/);
    await page.waitForURL(/\/watch\/[0-9a-f]{10}$/, { timeout: 60000 });
    await page.context().close();
  });

  test('an upload plays as its 720p rendition once the page has followed the encode', async () => {
    const page = await newPage(site.browser, { width: 1280, height: 900 });
    await signIn(page, site.server.url);
    await page.goto(`${site.server.url}/upload`);
    assert.equal(await page.locator('#upload-form').getAttribute('data-upload-mode'), 'background');
    await page.getByLabel('Title').fill('Ten bit');
    await page.locator('#file').setInputFiles(tenBit);
    await page.getByRole('button', { name: 'Add title' }).click();
    await page.waitForURL(/\/watch\/[0-9a-f]{10}$/, { timeout: 60000 });
    const id = new URL(page.url()).pathname.slice('/watch/'.length);

    // Not ready yet: the file as sent, and a line that follows the job.
    const line = page.locator(`[data-encode-id="${id}"]`);
    assert.match(await line.getAttribute('data-encode-state'), /^(waiting|preparing)$/);
    const video = page.locator('video').first();
    assert.equal(await video.getAttribute('data-src'), `/media/${id}.mkv`);
    await page.waitForFunction(() => /Preparing for playback: \d+%/.test(
      document.querySelector('[data-encode-id] .encode-text').textContent), null, { timeout: 30000 });
    await shot(page, 'watch-preparing-1080p');

    // Ready: the page loads again with the rendition, which plays.
    await page.waitForFunction((want) => {
      const v = document.querySelector('video');
      return v && v.dataset.src === want;
    }, `/media/encoded/${id}/720.mp4`, { timeout: 60000 });
    assert.equal(await page.locator(`[data-encode-id="${id}"]`).count(), 0);
    await video.evaluate((v) => { v.muted = true; return v.play(); });
    await page.waitForFunction(() => {
      const v = document.querySelector('video');
      return v.readyState >= 2 && v.currentTime > 0.3;
    }, null, { timeout: 30000 });
    assert.equal(await video.evaluate((v) => v.videoHeight), 720);
    await shot(page, 'watch-ready-1080p');

    await page.goto(`${site.server.url}/my`);
    assert.equal((await page.locator(`[data-encode-id="${id}"] .encode-text`).innerText()).trim(),
      'Ready to play');
    assert.deepEqual(page.problems.filter((p) => !p.includes(`/media/${id}.mkv`)), []);
    await page.context().close();
  });

  test('a 1080-line upload plays its adaptive ladder through hls.js once ready', async () => {
    const page = await newPage(site.browser, { width: 1280, height: 900 });
    await signIn(page, site.server.url);
    await page.goto(`${site.server.url}/upload`);
    await page.getByLabel('Title').fill('Tall');
    await page.locator('#file').setInputFiles(tall);
    await page.getByRole('button', { name: 'Add title' }).click();
    await page.waitForURL(/\/watch\/[0-9a-f]{10}$/, { timeout: 60000 });
    const id = new URL(page.url()).pathname.slice('/watch/'.length);
    const master = `/media/encoded/${id}/hls/master.m3u8`;
    const fetched = [];
    page.on('request', (req) => fetched.push(new URL(req.url()).pathname));
    // The page loads again once the encode is ready, now naming the master playlist.
    await page.waitForFunction((want) => {
      const v = document.querySelector('video');
      return v && v.dataset.hls === want;
    }, master, { timeout: 120000 });
    const video = page.locator('video').first();
    assert.equal(await video.getAttribute('data-src'), `/media/encoded/${id}/720.mp4`);
    const playlist = await (await page.request.get(`${site.server.url}${master}`)).text();
    assert.deepEqual([...playlist.matchAll(/RESOLUTION=(\d+x\d+)/g)].map((m) => m[1]),
      ['1920x1080', '1280x720', '640x360']);

    await video.evaluate((v) => { v.muted = true; return v.play(); });
    await page.waitForFunction(() => {
      const v = document.querySelector('video');
      return v.readyState >= 2 && v.currentTime > 0.3;
    }, null, { timeout: 30000 });
    assert.equal(await page.locator('#player').getAttribute('data-stream'), 'adaptive');
    // Media Source playback of the master and a rendition's segments, not the MP4.
    assert.match(await video.evaluate((v) => v.currentSrc), /^blob:/);
    assert.ok(fetched.includes(master), fetched.join(', '));
    assert.ok(fetched.some((p) => /\/hls\/(1080|360|index)\.m3u8$/.test(p)), fetched.join(', '));
    assert.ok(fetched.some((p) => /\/hls\/seg\d*_\d+\.ts$/.test(p)), fetched.join(', '));
    assert.ok(!fetched.some((p) => p.endsWith('/720.mp4')), fetched.join(', '));
    await shot(page, 'watch-adaptive-1080p');

    // The TV player plays the same stream.
    await page.goto(`${site.server.url}/tv/watch/${id}`);
    const tv = page.locator('video').first();
    assert.equal(await tv.getAttribute('data-hls'), master);
    await tv.evaluate((v) => { v.muted = true; return v.play(); });
    await page.waitForFunction(() => {
      const v = document.querySelector('video');
      return v.readyState >= 2 && v.currentTime > 0.3 && /^blob:/.test(v.currentSrc);
    }, null, { timeout: 30000 });
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
