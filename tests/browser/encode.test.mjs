// Background encoding in the default mode, in headless Chromium with the real ffmpeg: a 10-bit
// MKV sent through the form opens its watch page at once, the page says how far the encode is
// and loads again when the 720p stream is ready, and that stream plays.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';

let clip = '';
const serverEnv = { FFMPEG_ENCODER: 'x264' };
const env = serverAndBrowser(serverEnv, (dir) => {
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'store.json'), JSON.stringify({
    users: { mia: { username: 'mia', password: 'pw-mia', name: 'Mia' } },
    videos: {},
  }));
  clip = path.join(dir, 'ten-bit.mkv');
  execFileSync('/usr/bin/ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
    'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine', '-t', '2',
    '-pix_fmt', 'yuv420p10le', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', clip]);
  // The software encode starts a few seconds late, so that the page is seen before it is ready.
  const tools = path.join(dir, 'tools');
  fs.mkdirSync(tools);
  fs.writeFileSync(path.join(tools, 'ffmpeg'),
    '#!/bin/sh\ncase "$*" in *libx264*) sleep 3;; esac\nexec /usr/bin/ffmpeg "$@"\n', { mode: 0o755 });
  serverEnv.PATH = `${tools}:${process.env.PATH}`;
});

async function signIn(page) {
  await page.goto(`${env.server.url}/login`);
  await page.getByLabel('User name').fill('mia');
  await page.getByLabel('Password').fill('pw-mia');
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/login')),
    page.getByRole('button', { name: 'Sign in' }).click()]);
}

describe('background encoding', () => {
  test('an upload plays as its 720p rendition once the page has followed the encode', async () => {
    const page = await newPage(env.browser, { width: 1280, height: 900 });
    await signIn(page);
    await page.goto(`${env.server.url}/upload`);
    assert.equal(await page.locator('#upload-form').getAttribute('data-upload-mode'), 'background');
    await page.getByLabel('Title').fill('Ten bit');
    await page.locator('#file').setInputFiles(clip);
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
    assert.equal(await page.locator(`[data-encode-id="${id}"]`).getAttribute('data-encode-state'),
      'ready');
    await video.evaluate((v) => { v.muted = true; return v.play(); });
    await page.waitForFunction(() => {
      const v = document.querySelector('video');
      return v.readyState >= 2 && v.currentTime > 0.3;
    }, null, { timeout: 30000 });
    assert.equal(await video.evaluate((v) => v.videoHeight), 720);
    await shot(page, 'watch-ready-1080p');

    await page.goto(`${env.server.url}/my`);
    assert.equal((await page.locator(`[data-encode-id="${id}"] .encode-text`).innerText()).trim(),
      'Ready to play');
    assert.deepEqual(page.problems.filter((p) => !p.includes(`/media/${id}.mkv`)), []);
    await page.context().close();
  });
});
