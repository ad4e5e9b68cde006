// Continue watching, pairing a TV with a code and the playback quality report in headless
// Chromium against the real server: a viewer plays 20 s of a title, leaves and comes back to
// "Resume from 0:20"; a TV page signs in through a second, signed-in page; a title with a
// broken source shows up as an error on the quality page. Screenshots of the row on the home
// page and the TV home, the pairing screen and the quality page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { loopbackOnly, media, title } from './library-fixture.mjs';

const FRIENDS = [
  ['north', 'Northern Lights', 1800, 420],
  ['harbour', 'Harbour Tides', 2700, 1500],
  ['paper', 'Paper Moons', 1500, 95],
];

const env = serverAndBrowser({}, (dir) => {
  const m = media();
  const data = path.join(dir, 'data');
  // A one-minute clip: long enough that 20 s watched leaves it on the row.
  const clipDir = path.join(data, 'encoded', 'clip');
  fs.mkdirSync(clipDir, { recursive: true });
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=15', '-f', 'lavfi', '-i', 'sine',
    '-t', '60', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-g', '15', '-c:a', 'aac', '-movflags', '+faststart', path.join(clipDir, '720.mp4')]);
  fs.copyFileSync(m.posters[0], path.join(clipDir, 'poster.jpg'));
  const videos = {
    clip: title('clip', { title: 'Test Pattern Minute', duration: '1:00',
      thumb: '/media/encoded/clip/poster.jpg', src: '/media/encoded/clip/720.mp4' }),
    broken: title('broken', { title: 'Broken Encode', duration: '0:40',
      src: '/media/encoded/broken/720.mp4', created: 1600000000 }),
  };
  FRIENDS.forEach(([id, name], i) => {
    const folder = path.join(data, 'encoded', id);
    fs.mkdirSync(folder, { recursive: true });
    fs.copyFileSync(m.posters[i + 1], path.join(folder, 'poster.jpg'));
    fs.copyFileSync(m.mp4, path.join(folder, '720.mp4'));
    videos[id] = title(id, { title: name, duration: '30:00', thumb: `/media/encoded/${id}/poster.jpg`,
      src: `/media/encoded/${id}/720.mp4`, created: 1700000000 + i });
  });
  const users = {
    alice: { username: 'alice', password: 'pw-alice', name: 'Alice', role: 'admin' },
    bob: { username: 'bob', password: 'pw-bob', name: 'Bob', role: '' },
  };
  fs.writeFileSync(path.join(data, 'store.json'), JSON.stringify({ users, videos }));
});

async function signedInPage(user, viewport) {
  const page = await newPage(env.browser, viewport);
  await loopbackOnly(page.context());
  const res = await page.context().request.post(`${env.server.url}/login`, {
    form: { username: user, password: `pw-${user}` }, maxRedirects: 0 });
  assert.equal(res.status(), 303);
  return page;
}

const playing = (from) => `(() => { const v = document.querySelector('#player video');
  return v && !v.paused && v.readyState >= 3 && v.currentTime >= ${from}; })()`;

describe('continue watching, pairing, playback quality', () => {
  test('20 s watched, left and opened again: "Resume from 0:20" starts there', async () => {
    const page = await signedInPage('bob', { width: 1280, height: 800 });
    await page.goto(`${env.server.url}/watch/clip`);
    assert.equal(await page.locator('#resume-offer').count(), 0);
    // Stop once 20 s have played, as a viewer pressing pause would.
    await page.evaluate(() => {
      const v = document.querySelector('#player video');
      v.addEventListener('timeupdate', function stop() {
        if (v.currentTime >= 20) {
          v.removeEventListener('timeupdate', stop);
          v.pause();
        }
      });
    });
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/progress') &&
      r.request().method() === 'POST' && /position=20\./.test(r.request().postData() || ''),
    { timeout: 90000 });
    await page.waitForFunction(() => {
      const v = document.querySelector('#player video');
      return v.paused && v.currentTime >= 20;
    }, null, { timeout: 90000, polling: 250 });
    assert.equal((await saved).status(), 204);
    // Ten-second saves were made while it played.
    await page.goto(`${env.server.url}/`);

    // Positions of a few more titles, for a row that looks lived in.
    for (const [id, , duration, position] of FRIENDS) {
      const r = await page.context().request.post(`${env.server.url}/api/progress`,
        { form: { id, position: String(position), duration: String(duration) } });
      assert.equal(r.status(), 204);
    }
    await page.goto(`${env.server.url}/`);
    const row = page.locator('section[data-row="continue"]');
    await row.waitFor();
    const ids = await row.locator('a.resume').evaluateAll((as) => as.map((a) => a.dataset.id));
    assert.deepEqual(ids, ['paper', 'harbour', 'north', 'clip']);
    assert.match(await row.locator('a.resume[data-id="clip"]').innerText(), /Resume from 0:20/);
    assert.equal(await row.locator('a.card').count(), 0);
    await shot(page, 'continue-row-home');

    await row.locator('a.resume[data-id="clip"]').click();
    await page.waitForURL(/\/watch\/clip$/);
    const resume = page.getByRole('button', { name: 'Resume from 0:20' });
    await resume.waitFor();
    assert.equal(await page.getByRole('button', { name: 'Start over' }).isVisible(), true);
    // Held until the viewer picks.
    assert.equal(await page.evaluate(() => document.querySelector('#player video').paused), true);
    await resume.click();
    await page.waitForFunction(playing(20), null, { timeout: 30000 });
    const at = await page.evaluate(() => document.querySelector('#player video').currentTime);
    assert.ok(at >= 20 && at < 30, `playing from ${at}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('the TV home shows the row and the TV player resumes with Enter', async () => {
    const page = await signedInPage('bob', { width: 1920, height: 1080 });
    await page.goto(`${env.server.url}/tv`);
    const row = page.locator('section[data-row="continue"]');
    await row.waitFor();
    assert.equal(await row.locator('a.resume[data-id="clip"]').getAttribute('href'),
      '/tv/watch/clip');
    await shot(page, 'continue-row-tv');
    await page.goto(`${env.server.url}/tv/watch/clip`);
    await page.getByRole('button', { name: /^Resume from 0:2\d$/ }).waitFor();
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    assert.match(focused, /^Resume from 0:2\d$/);
    await shot(page, 'resume-offer-tv');
    await page.keyboard.press('Enter');
    await page.waitForFunction(playing(20), null, { timeout: 30000 });
    await page.context().close();
  });

  test('a TV page signs in with a code confirmed on a signed-in page', async () => {
    const tv = await newPage(env.browser, { width: 1920, height: 1080 });
    await loopbackOnly(tv.context());
    await tv.goto(`${env.server.url}/login`);
    await tv.getByRole('link', { name: 'Sign in with a code from your phone' }).click();
    await tv.waitForURL(/\/tv\/pair$/);
    const code = await tv.locator('.pair-code').getAttribute('data-code');
    assert.match(code, /^[34679ACEFGHJKMNPQRTWXY]{6}$/);
    assert.equal(await tv.locator('svg.qr').isVisible(), true);
    await shot(tv, 'pair-tv-screen');

    const phone = await signedInPage('bob', { width: 390, height: 844 });
    await phone.goto(`${env.server.url}/pair`);
    await phone.getByLabel('Code on the TV').fill(`${code.slice(0, 3).toLowerCase()} ${code.slice(3)}`);
    await phone.getByLabel(/Name this TV/).fill('Living room');
    await phone.getByRole('button', { name: 'Sign in the TV' }).click();
    await phone.locator('.flash.ok').waitFor();
    await shot(phone, 'pair-phone-confirmed');

    await tv.waitForURL((u) => u.pathname === '/tv', { timeout: 30000 });
    assert.equal(await tv.locator('body').getAttribute('data-user'), 'bob');

    await phone.goto(`${env.server.url}/account`);
    const device = phone.locator('li.device', { hasText: 'Living room' });
    await device.waitFor();
    await shot(phone, 'account-devices');
    await device.getByRole('button', { name: 'Sign out' }).click();
    await phone.locator('.flash.ok').waitFor();
    assert.equal(await phone.locator('li.device', { hasText: 'Living room' }).count(), 0);
    await tv.reload();
    assert.equal(await tv.locator('body').getAttribute('data-user'), '');
    assert.deepEqual(tv.problems, []);
    assert.deepEqual(phone.problems, []);
    await tv.context().close();
    await phone.context().close();
  });

  test('a broken source shows up as an error on the quality page', async () => {
    const viewer = await newPage(env.browser);
    await loopbackOnly(viewer.context());
    await viewer.goto(`${env.server.url}/watch/broken`);
    await viewer.waitForFunction(() => document.querySelector('#player video').error !== null,
      null, { timeout: 30000 });
    await viewer.goto(`${env.server.url}/watch/north`);
    await viewer.waitForFunction(playing(0.5), null, { timeout: 30000 });
    await viewer.goto(`${env.server.url}/`);  // leaving ends the second report
    await viewer.context().close();

    const admin = await signedInPage('alice', { width: 1440, height: 900 });
    // Beacons travel on their own: look until both reports have arrived.
    let rows = [];
    for (let i = 0; i < 100; i++) {
      await admin.goto(`${env.server.url}/admin/quality`);
      rows = await admin.locator('tr.quality-row').evaluateAll((trs) => trs.map((tr) => ({
        id: tr.dataset.id, errors: Number(tr.dataset.errors), plays: Number(tr.dataset.plays) })));
      if (rows.some((r) => r.id === 'broken') && rows.some((r) => r.id === 'north')) break;
      await admin.waitForTimeout(200);
    }
    const broken = rows.find((r) => r.id === 'broken');
    assert.ok(broken, JSON.stringify(rows));
    assert.equal(broken.errors, broken.plays);
    assert.equal(rows[0].id, 'broken', 'worst first');
    assert.match(await admin.locator('tr.quality-row[data-id="broken"] .q-last').innerText(),
      /^media:\d$/);
    assert.equal(rows.find((r) => r.id === 'north').errors, 0);
    await shot(admin, 'playback-quality');
    assert.deepEqual(admin.problems, []);
    await admin.context().close();
  });
});
