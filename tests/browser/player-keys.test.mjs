// The player keys in headless Chromium on a real 40-second clip: every key on the watch page with
// the focus on a link, none of them in a form field, and on the TV player the arrows shared with
// the remote's navigation (they seek only while the stage itself has the focus).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { seed, title } from './library-fixture.mjs';

const env = serverAndBrowser({}, (dir) => {
  const folder = path.join(dir, 'data', 'encoded', 'long');
  fs.mkdirSync(folder, { recursive: true });
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine',
    '-t', '40', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-movflags', '+faststart', path.join(folder, '720.mp4')]);
  seed(dir, [title('long', { title: 'Forty Seconds', src: '/media/encoded/long/720.mp4', duration: '0:40' }),
    title('other', { title: 'Another Title', src: '/media/encoded/long/720.mp4' })]);
});

const SIZES = [
  ['phone', { width: 390, height: 844 }],
  ['laptop', { width: 1366, height: 768 }],
  ['tv', { width: 1920, height: 1080 }],
];

const state = (page) => page.evaluate(() => {
  const v = document.querySelector('#player video');
  const osd = document.querySelector('[data-player-osd]');
  return {
    paused: v.paused, time: v.currentTime, volume: v.volume, muted: v.muted,
    full: document.fullscreenElement ? document.fullscreenElement.className : '',
    osd: osd && !osd.hidden ? osd.textContent : '',
    focus: document.activeElement.textContent.trim() || document.activeElement.id,
  };
});

async function ready(page) {
  await page.waitForFunction(() => document.querySelector('#player video').readyState >= 1);
}

test('every player key works on the watch page with the focus on a link', async () => {
  const page = await newPage(env.browser, SIZES[1][1]);
  await page.goto(`${env.server.url}/watch/long`);
  await ready(page);
  const link = page.getByRole('link', { name: 'Open on the TV screen' });
  await link.focus();

  // The page starts playing by itself where it may; each key flips whatever state it is in.
  for (const key of [' ', 'k', 'K', ' ']) {
    const was = (await state(page)).paused;
    await page.keyboard.press(key);
    await page.waitForFunction((p) => document.querySelector('#player video').paused !== p, was);
    assert.equal((await state(page)).osd, was ? 'Play' : 'Pause', key);
  }
  await page.evaluate(() => document.querySelector('#player video').pause());
  let s;

  const at = (await state(page)).time;
  await page.keyboard.press('ArrowRight');
  s = await state(page);
  assert.ok(Math.abs(s.time - (at + 10)) < 0.5, `${at} -> ${s.time}`);
  assert.equal(s.osd, '+10 s');
  await page.keyboard.press('ArrowLeft');
  s = await state(page);
  assert.ok(Math.abs(s.time - at) < 0.5, `${at} -> ${s.time}`);
  assert.equal(s.osd, '\u221210 s');

  await page.keyboard.press('ArrowDown');
  s = await state(page);
  assert.deepEqual([s.volume, s.osd], [0.9, 'Volume 90%']);
  await page.keyboard.press('ArrowUp');
  assert.equal((await state(page)).volume, 1);

  await page.keyboard.press('m');
  s = await state(page);
  assert.deepEqual([s.muted, s.osd], [true, 'Muted']);
  await page.keyboard.press('M');
  s = await state(page);
  assert.deepEqual([s.muted, s.osd], [false, 'Sound on']);

  // The arrows did not move the focus: the link still has it.
  assert.equal((await state(page)).focus, 'Open on the TV screen');
  await page.keyboard.press('f');
  await page.waitForFunction(() => document.fullscreenElement !== null);
  assert.equal((await state(page)).full, 'player-frame');
  await shot(page, 'watch-keys-fullscreen');
  await page.keyboard.press('F');
  await page.waitForFunction(() => document.fullscreenElement === null);

  await link.focus();
  await page.keyboard.press('ArrowRight');
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await page.keyboard.press('ArrowDown');
    await shot(page, `watch-keys-overlay-${name}`);
  }

  // In a form field the keys are the field's (the watch page has none: the test adds one).
  const before = await state(page);
  await page.evaluate(() => {
    const field = document.createElement('input');
    field.id = 'note';
    field.setAttribute('aria-label', 'Note');
    document.querySelector('.watch-info').append(field);
  });
  const search = page.locator('#note');
  await search.focus();
  await page.keyboard.type('k m f');
  await page.keyboard.press('ArrowLeft');
  const after = await state(page);
  assert.deepEqual([after.paused, after.muted, after.full, after.volume],
    [before.paused, before.muted, before.full, before.volume]);
  assert.equal(after.time, before.time);
  assert.equal(await search.inputValue(), 'k m f');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('on the TV player the arrows navigate, and seek only while the stage has the focus', async () => {
  const page = await newPage(env.browser, SIZES[2][1]);
  await page.goto(`${env.server.url}/tv/watch/long`);
  await ready(page);
  await page.waitForFunction(() => document.activeElement.id === 'tv-toggle');
  await page.evaluate(() => document.querySelector('#player video').pause());
  const at = (await state(page)).time;
  await page.keyboard.press('ArrowRight');
  let s = await state(page);
  assert.notEqual(s.focus, 'tv-toggle');
  assert.notEqual(s.focus, 'Play');
  assert.equal(s.time, at);

  // Up from the bar reaches the stage; there Left and Right seek and OK plays.
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tv-stage');
  await page.keyboard.press('ArrowRight');
  s = await state(page);
  assert.ok(Math.abs(s.time - (at + 10)) < 0.5, `${at} -> ${s.time}`);
  assert.equal(s.osd, '+10 s');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('#player video').paused);
  // K plays and pauses once, though the TV bar listens for it too.
  await page.keyboard.press('k');
  assert.equal((await state(page)).paused, true);
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await page.keyboard.press('ArrowLeft');
    await shot(page, `tv-watch-keys-${name}`);
  }
  // Down leaves the stage for the bar again.
  await page.keyboard.press('ArrowDown');
  assert.notEqual(await page.evaluate(() => document.activeElement.id), 'tv-stage');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
