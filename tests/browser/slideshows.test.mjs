// Making a slideshow of three generated pictures with music through the real form, and watching
// it advance on its own and by keys, in headless Chromium; the pages at phone and 1080p sizes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';

const store = {
  users: { mia: { username: 'mia', password: 'pw-mia', name: 'Mia', role: '' } },
};

// Three pictures of different colours and a short tune, made by ffmpeg in the scratch folder.
function makeMedia(dir) {
  const out = path.join(dir, 'media-in');
  fs.mkdirSync(out, { recursive: true });
  const jobs = [
    ['red.png', ['-f', 'lavfi', '-i', 'color=c=red:s=640x360', '-frames:v', '1']],
    ['green.jpg', ['-f', 'lavfi', '-i', 'color=c=green:s=640x360', '-frames:v', '1']],
    ['blue.webp', ['-f', 'lavfi', '-i', 'testsrc2=s=640x360', '-frames:v', '1']],
    ['tune.wav', ['-f', 'lavfi', '-i', 'sine=frequency=440:duration=2']],
  ];
  for (const [name, args] of jobs) {
    const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args, path.join(out, name)]);
    assert.equal(r.status, 0, `ffmpeg ${name}: ${r.stderr}`);
  }
  return out;
}

const env = serverAndBrowser({}, (dir) => {
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'store.json'), JSON.stringify(store));
});

async function signIn(page) {
  await page.goto(`${env.server.url}/login`);
  await page.getByLabel('User name').fill('mia');
  await page.getByLabel('Password').fill('pw-mia');
  await Promise.all([page.waitForNavigation(), page.locator('main form button[type="submit"]').first().click()]);
}

// The index of the slide on screen, once its picture has loaded; -1 while none is shown.
function shownIndex(page) {
  return page.evaluate(() => {
    const cur = document.querySelector('#slideshow img.slide.current');
    if (!cur) return -1;
    return cur.complete && cur.naturalWidth > 0
      ? [...document.querySelectorAll('#slideshow img.slide')].indexOf(cur)
      : -2;
  });
}

describe('slideshows', () => {
  let showURL = '';

  test('a slideshow made through the form advances by itself and by keys', async () => {
    const media = makeMedia(env.server.dir);
    const page = await newPage(env.browser, { width: 1920, height: 1080 });
    await signIn(page);
    await page.goto(`${env.server.url}/slideshows/new`);
    await shot(page, 'slides-new-1080p');
    await page.getByLabel('Title').fill('Colours');
    await page.locator('input[name="photos"]').setInputFiles(
      ['red.png', 'green.jpg', 'blue.webp'].map((f) => path.join(media, f)));
    await page.locator('input[name="music"]').setInputFiles(path.join(media, 'tune.wav'));
    await page.getByLabel('Seconds per photo').fill('2');
    await Promise.all([
      page.waitForURL(/\/slideshow\/[0-9a-f]{10}$/),
      page.getByRole('button', { name: 'Make slideshow' }).click(),
    ]);
    showURL = page.url();

    const show = page.locator('#slideshow');
    assert.equal(await show.getAttribute('data-seconds'), '2');
    assert.match(await show.getAttribute('data-music'), /^\/media\/slide-audio-[0-9a-f]{8}\.wav$/);
    assert.equal(await page.locator('#slideshow img.slide').count(), 3);
    assert.equal(await page.locator('audio.show-music').getAttribute('loop'), '');

    // Every picture shown is a loaded one: watch until the show has wrapped round to the start.
    const seen = [];
    await page.waitForFunction(() => document.querySelector('#slideshow')?.dataset.index === '0');
    for (const want of [1, 2, 0]) {
      await page.waitForFunction(
        (w) => document.querySelector('#slideshow').dataset.index === String(w), want,
        { timeout: 15000 });
      seen.push(await shownIndex(page));
    }
    assert.deepEqual(seen, [1, 2, 0]);
    await shot(page, 'slides-watch-1080p');

    // Pause, then step with the remote's arrows.
    await page.keyboard.press('Space');
    assert.equal(await page.locator('[data-act="play"]').getAttribute('aria-label'), 'Play');
    const before = Number(await show.getAttribute('data-index'));
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(
      (b) => document.querySelector('#slideshow').dataset.index === String((b + 1) % 3), before);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(
      (b) => document.querySelector('#slideshow').dataset.index === String(b), before);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  for (const [name, viewport] of [
    ['phone', { width: 375, height: 812 }],
    ['1080p', { width: 1920, height: 1080 }],
  ]) {
    test(`the pages fit a ${name} screen`, async () => {
      assert.ok(showURL, 'the slideshow was made');
      const page = await newPage(env.browser, viewport);
      await signIn(page);
      for (const [label, url] of [
        ['slides-list', `${env.server.url}/slideshows`],
        ['slides-new', `${env.server.url}/slideshows/new`],
        ['slides-watch', showURL],
      ]) {
        const res = await page.goto(url);
        assert.equal(res.status(), 200);
        await page.waitForLoadState('networkidle');
        await shot(page, `${label}-${name}`);
        const overflow = await page.evaluate(
          () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${label} is ${overflow}px wider than the screen`);
      }
      assert.equal(await page.locator('a.show').count(), 0);  // on the watch page now
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});
