// The home page of a library with nothing in it yet, and the first step it offers each visitor:
// the first account (which becomes the administrator), then the first title, which plays once
// uploaded, else nothing to do.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { signUp } from './signup.mjs';

// A six-second clip the first account uploads.
let clip = '';
const env = serverAndBrowser({ FFMPEG_ENCODER: 'x264' }, (dir) => {
  clip = path.join(dir, 'first-clip.mp4');
  execFileSync('/usr/bin/ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
    'testsrc2=size=320x240:rate=25:duration=6', '-f', 'lavfi', '-i', 'sine=duration=6',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
    clip]);
});

// Waits, bounded, until `check` holds in the page; the page may load again meanwhile (the watch
// page does once the background encode is ready).
async function until(page, what, check, arg, seconds = 120) {
  for (let i = 0; i < seconds * 5; i++) {
    try {
      if (await page.evaluate(check, arg)) return;
    } catch { /* the page was loading again */ }
    await new Promise((r) => setTimeout(r, 200));
  }
  const line = await page.locator('[data-encode-id]').evaluateAll((els) =>
    els.map((el) => `${el.dataset.encodeState}: ${el.textContent.trim()}`));
  assert.fail(`gave up waiting: ${what} (${page.url()} ${line.join('; ')})`);
}

const SIZES = [
  ['phone', { width: 390, height: 844 }],
  ['laptop', { width: 1366, height: 768 }],
  ['tv', { width: 1920, height: 1080 }],
];

for (const [name, viewport] of [
  ['phone', { width: 375, height: 812 }],
  ['tv', { width: 1920, height: 1080 }],
]) {
  test(`an empty library says so on a ${name} screen`, async () => {
    const page = await newPage(env.browser, viewport);
    const res = await page.goto(`${env.server.url}/`);
    assert.equal(res.status(), 200);
    assert.equal(await page.locator('a.card').count(), 0);
    assert.equal(await page.locator('.empty-state').isVisible(), true);
    assert.equal(await page.locator('h1').first().textContent(), 'Videos');
    await shot(page, `home-empty-${name}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}

// The visible first steps of the empty home page, by their markers.
async function firstSteps(page) {
  await page.goto(`${env.server.url}/`);
  return page.locator('.empty-state [data-first-step]').evaluateAll((els) =>
    els.filter((el) => el.offsetParent !== null).map((el) => el.dataset.firstStep));
}

test('a fresh server invites its administrator, whose first upload plays', async () => {
  for (const [name, viewport] of SIZES) {
    const page = await newPage(env.browser, viewport);
    assert.deepEqual(await firstSteps(page), ['register']);
    await shot(page, `home-empty-first-account-${name}`);
    await page.locator('[data-first-step="register"] a').click();
    await page.waitForURL('**/register');
    assert.match(await page.locator('[data-first-account="admin"]').innerText(),
      /becomes its administrator/);
    await shot(page, `register-first-account-${name}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }

  const page = await newPage(env.browser, SIZES[1][1]);
  await page.goto(`${env.server.url}/register`);
  await signUp(page, 'owner');
  assert.equal(await page.evaluate(() => document.body.dataset.user), 'owner');
  assert.equal(await page.evaluate(() => document.body.dataset.admin), '1');
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    assert.deepEqual(await firstSteps(page), ['upload']);
    await shot(page, `home-empty-add-title-${name}`);
  }
  // Somebody else, signed out, once the site has its administrator and before its first title.
  const other = await newPage(env.browser, SIZES[0][1]);
  for (const [name, viewport] of SIZES) {
    await other.setViewportSize(viewport);
    assert.deepEqual(await firstSteps(other), ['none']);
    await shot(other, `home-empty-signed-out-${name}`);
  }
  await other.goto(`${env.server.url}/register`);
  assert.equal(await other.locator('[data-first-account]').count(), 0);
  assert.deepEqual(other.problems, []);
  await other.context().close();

  await page.locator('[data-first-step="upload"] a').click();
  await page.waitForURL('**/upload');

  // The first upload, sent through the form at laptop size, plays on its watch page.
  await page.setViewportSize(SIZES[1][1]);
  await page.getByLabel('Title').fill('First clip');
  await page.locator('#file').setInputFiles(clip);
  await Promise.all([page.waitForURL(/\/watch\/[0-9a-f]{10}$/, { timeout: 120000 }),
    page.getByRole('button', { name: 'Add title' }).click()]);
  // Whatever the page follows of an encode is ready before the video is played.
  await until(page, 'the encode is ready', () => {
    const line = document.querySelector('[data-encode-id]');
    return !line || line.dataset.encodeState === 'ready';
  });
  await until(page, 'the video plays', () => {
    const v = document.querySelector('video');
    if (!v) return false;
    if (v.paused) {
      v.muted = true;
      v.play().catch(() => {});
    }
    return v.readyState >= 2 && v.currentTime > 0.2;
  });
  const started = await page.evaluate(() => document.querySelector('video').currentTime);
  await until(page, 'playback advances', (t) => {
    const v = document.querySelector('video');
    return v.readyState >= 2 && v.currentTime > t + 0.3;
  }, started, 60);
  await shot(page, 'watch-first-upload-laptop');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
