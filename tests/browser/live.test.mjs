// A live channel fed over RTMP by a second ffmpeg (a generated clip in real time, as OBS would
// send it), added through the real form and watched in headless Chromium: the restream plays.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { after, describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';

const store = {
  users: { mia: { username: 'mia', password: 'pw-mia', name: 'Mia', role: '' } },
};

const env = serverAndBrowser({}, (dir) => {
  fs.mkdirSync(`${dir}/data`, { recursive: true });
  fs.writeFileSync(`${dir}/data/store.json`, JSON.stringify(store));
});

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// Whether something listens on 127.0.0.1:port, read from /proc: a probing connection would be
// taken as the one client a listening ffmpeg serves.
function listening(port) {
  const want = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n')
    .some((line) => { const f = line.trim().split(/\s+/); return f[1] === want && f[3] === '0A'; });
}

async function until(what, check, seconds = 90) {
  for (let i = 0; i < seconds * 10; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`gave up waiting: ${what}`);
}

let source = null;
after(() => { if (source && source.exitCode === null) source.kill('SIGTERM'); });

async function startSource() {
  const port = await freePort();
  const url = `rtmp://127.0.0.1:${port}/live/x`;
  source = spawn('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-nostdin', '-re',
    '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '25',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-listen', '1', '-f', 'flv', url,
  ], { stdio: ['ignore', 'ignore', 'inherit'] });
  await until('the RTMP source listens', () => listening(port), 30);
  return url;
}

async function signIn(page) {
  await page.goto(`${env.server.url}/login`);
  await page.getByLabel('User name').fill('mia');
  await page.getByLabel('Password').fill('pw-mia');
  await Promise.all([page.waitForNavigation(), page.locator('main form button[type="submit"]').first().click()]);
}

describe('live channels', () => {
  test('an RTMP channel added through the form plays in the browser', async () => {
    const url = await startSource();
    const page = await newPage(env.browser);
    await signIn(page);
    await page.goto(`${env.server.url}/live/new`);
    await page.getByLabel('Title').fill('Studio camera');
    await page.getByLabel('Playback URL').fill(`  ${url}  `);
    await Promise.all([page.waitForNavigation(), page.locator('main form button[type="submit"]').click()]);
    assert.match(page.url(), /\/live\?new=1$/);
    assert.equal(await page.locator('p.flash.ok').textContent(),
      'Channel saved. Start OBS and open the channel to watch.');
    const link = page.locator('a.stream', { hasText: 'Studio camera' });
    assert.equal(await link.getAttribute('data-kind'), 'rtmp');
    await shot(page, 'live-list');

    await Promise.all([page.waitForNavigation(), link.click()]);
    const player = page.locator('#player');
    assert.match(await player.getAttribute('data-src'), /^\/livehls\/[0-9a-f]{10}\/index\.m3u8$/);
    // The playlist appears a few seconds after the channel was added; the page waits for it.
    const time = () => page.evaluate(() => document.querySelector('#player video').currentTime);
    await until('the restream starts playing', async () => (await time()) > 0.5);
    const started = await time();
    await until('playback advances', async () => (await time()) > started + 2);
    await shot(page, 'live-watch');
    // Missing playlists while the restream warms up are expected; nothing else may fail.
    const problems = page.problems.filter((p) => !/^404 .*\/livehls\/.*index\.m3u8$/.test(p));
    assert.deepEqual(problems, []);
    await page.context().close();
  });
});
