// Subtitles in headless Chromium on a real clip: the watch page shows a track's cue at its time
// (the text track's active cue), switching tracks in the captions menu works, the choice is
// remembered after a reload, the C key turns them off and on, and on the TV player the menu is
// reached with the remote's keys. The tracks are WebVTT files under data/uploads/subs/, as "My
// videos" stores them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { seed, title } from './library-fixture.mjs';

const EN = 'WEBVTT\n\n00:00:01.000 --> 00:00:09.000\nHello there\n\n' +
  '00:00:10.000 --> 00:00:14.000\n&lt;img src=x onerror=alert(1)&gt; stays text\n';
const PT = 'WEBVTT\n\n00:00:01.000 --> 00:00:09.000\nOl\u00e1, a\u00e7\u00e3o\n';

const env = serverAndBrowser({}, (dir) => {
  const folder = path.join(dir, 'data', 'encoded', 'subbed');
  fs.mkdirSync(folder, { recursive: true });
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine',
    '-t', '16', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-movflags', '+faststart', path.join(folder, '720.mp4')]);
  seed(dir, [title('subbed', { title: 'With Subtitles', src: '/media/encoded/subbed/720.mp4', duration: '0:16' })]);
  const subs = path.join(dir, 'data', 'uploads', 'subs', 'subbed');
  fs.mkdirSync(subs, { recursive: true });
  fs.writeFileSync(path.join(subs, 'en.vtt'), EN);
  fs.writeFileSync(path.join(subs, 'pt-BR.vtt'), PT);
  fs.writeFileSync(path.join(dir, 'data', 'subtitles.json'), JSON.stringify({
    subbed: [
      { lang: 'en', label: 'English', ref: '/media/subs/subbed/en.vtt' },
      { lang: 'pt-BR', label: 'Portugu\u00eas', ref: '/media/subs/subbed/pt-BR.vtt' },
    ],
  }));
});

// The showing track's language and the text of its active cues.
const captions = (page) => page.evaluate(() => {
  const v = document.querySelector('#player video');
  const on = Array.from(v.textTracks).filter((t) => t.mode === 'showing');
  const cues = on.length && on[0].activeCues ? Array.from(on[0].activeCues).map((c) => c.text) : [];
  const pressed = document.querySelector('[data-captions-menu] button[aria-pressed="true"]');
  return { showing: on.map((t) => t.language), cues, pressed: pressed ? pressed.textContent : '' };
});

async function at(page, seconds) {
  await page.waitForFunction(() => document.querySelector('#player video').readyState >= 1);
  await page.evaluate((s) => {
    const v = document.querySelector('#player video');
    v.pause();
    v.currentTime = s;
  }, seconds);
}

async function cueIs(page, text) {
  await page.waitForFunction((want) => {
    const v = document.querySelector('#player video');
    const on = Array.from(v.textTracks).filter((t) => t.mode === 'showing')[0];
    return on && on.activeCues && Array.from(on.activeCues).some((c) => c.text === want);
  }, text);
}

test('the watch page shows the cue at its time, switches tracks and remembers the choice', async () => {
  const page = await newPage(env.browser, { width: 1366, height: 768 });
  await page.goto(`${env.server.url}/watch/subbed`);
  const menu = page.locator('[data-captions-menu]');
  assert.deepEqual(await menu.locator('button').allTextContents(), ['Off', 'English', 'Portugu\u00eas']);
  await at(page, 2);
  assert.deepEqual(await captions(page), { showing: [], cues: [], pressed: 'Off' });

  await menu.getByRole('button', { name: 'English' }).click();
  await cueIs(page, 'Hello there');
  assert.equal((await captions(page)).pressed, 'English');
  await shot(page, 'captions-watch-english');

  await menu.getByRole('button', { name: 'Portugu\u00eas' }).click();
  await cueIs(page, 'Ol\u00e1, a\u00e7\u00e3o');
  assert.deepEqual((await captions(page)).showing, ['pt-BR']);

  // Markup in a cue is the cue's text: the browser draws it, the page gains no element.
  await menu.getByRole('button', { name: 'English' }).click();
  await at(page, 11);
  await cueIs(page, '&lt;img src=x onerror=alert(1)&gt; stays text');
  assert.equal(await page.locator('img[src="x"]').count(), 0);

  await menu.getByRole('button', { name: 'Portugu\u00eas' }).click();
  await page.reload();
  await at(page, 2);
  await cueIs(page, 'Ol\u00e1, a\u00e7\u00e3o');
  assert.deepEqual(await captions(page),
    { showing: ['pt-BR'], cues: ['Ol\u00e1, a\u00e7\u00e3o'], pressed: 'Portugu\u00eas' });

  // C turns them off and back on in the same language, and that too is kept.
  await page.getByRole('link', { name: 'Open on the TV screen' }).focus();
  await page.keyboard.press('c');
  assert.deepEqual((await captions(page)).showing, []);
  assert.equal(await page.locator('[data-player-osd]').textContent(), 'Subtitles off');
  await page.reload();
  await at(page, 2);
  assert.deepEqual((await captions(page)).showing, []);
  await page.getByRole('link', { name: 'Open on the TV screen' }).focus();
  await page.keyboard.press('C');
  await cueIs(page, 'Ol\u00e1, a\u00e7\u00e3o');
  assert.equal(await page.locator('[data-player-osd]').textContent(), 'Subtitles: Portugu\u00eas');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('on the TV player the captions menu is reached and pressed with the remote', async () => {
  const page = await newPage(env.browser, { width: 1920, height: 1080 });
  await page.goto(`${env.server.url}/tv/watch/subbed`);
  await page.waitForFunction(() => document.activeElement.id === 'tv-toggle');
  await at(page, 2);
  // Down from the bar's buttons reaches the menu; OK chooses what has the focus.
  const focused = () => page.evaluate(() => document.activeElement.textContent.trim());
  for (let i = 0; i < 6 && !(await page.evaluate(() => !!document.activeElement.closest('[data-captions-menu]'))); i++) {
    await page.keyboard.press('ArrowDown');
  }
  for (let i = 0; i < 3 && (await focused()) !== 'Off'; i++) {
    await page.keyboard.press('ArrowLeft');
  }
  assert.equal(await focused(), 'Off');
  await page.keyboard.press('ArrowRight');
  assert.equal(await focused(), 'English');
  await page.keyboard.press('Enter');
  await cueIs(page, 'Hello there');
  await shot(page, 'captions-tv-english');
  // Chromium draws cues in the video's own shadow tree, out of reach of getComputedStyle: the
  // rule that sizes them for the TV screen is checked instead (the screenshot shows the result).
  const cueSize = await page.evaluate(() => {
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (rule.selectorText === '.tv-stage video::cue') return rule.style.fontSize;
      }
    }
    return '';
  });
  assert.match(cueSize, /4\.8vh/);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('in a watch-together room the lead\'s subtitles are a suggestion each member may override', async () => {
  const join = async () => {
    const page = await newPage(env.browser, { width: 1280, height: 800 });
    await page.goto(`${env.server.url}/watch/subbed?room=subs-room`);
    await page.waitForFunction(() => window.tarvixSync && window.tarvixSync.mode() !== 'connecting');
    await page.waitForFunction(() => document.querySelector('#player video').readyState >= 1);
    await page.evaluate(() => { document.querySelector('#player video').muted = true; });
    return page;
  };
  const showing = (page) => page.evaluate(() => Array.from(document.querySelector('#player video').textTracks)
    .filter((t) => t.mode === 'showing').map((t) => t.language).join());
  const becomes = (page, lang) => page.waitForFunction((want) => Array.from(
    document.querySelector('#player video').textTracks).filter((t) => t.mode === 'showing')
    .map((t) => t.language).join() === want, lang);
  const lead = await join();
  const member = await join();
  assert.equal(await showing(member), '');

  // The lead's choice reaches a member who has made none.
  await lead.locator('[data-captions-menu]').getByRole('button', { name: 'Portugu\u00eas' }).click();
  await becomes(member, 'pt-BR');
  // The member's own choice stands against the lead's next one.
  await member.locator('[data-captions-menu]').getByRole('button', { name: 'English' }).click();
  await lead.locator('[data-captions-menu]').getByRole('button', { name: 'Off' }).click();
  await becomes(lead, '');
  await lead.evaluate(() => { document.querySelector('#player video').currentTime = 3; });
  await member.waitForFunction(() => Math.abs(document.querySelector('#player video').currentTime - 3) < 0.5);
  assert.equal(await showing(member), 'en');
  assert.deepEqual([...lead.problems, ...member.problems], []);
  await lead.context().close();
  await member.context().close();
});
