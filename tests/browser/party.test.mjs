// Watch together in headless Chromium: two pages in one room follow each other's play, pause and
// seek over the WebSocket, then by polling once the WebSocket is cut; the TV-only site plays
// without joining.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, startServer } from './harness.mjs';
import { loopbackOnly, media, seed, title } from './library-fixture.mjs';

const prepare = (dir) => {
  const m = media();
  seed(dir, [title('clipa', { src: '/media/encoded/clipa/720.mp4' })],
    { clipa: { '720.mp4': m.mp4 } });
};
const env = serverAndBrowser({}, prepare);

async function member(url) {
  const page = await newPage(env.browser);
  page.outside = await loopbackOnly(page.context());
  await page.goto(url);
  await page.waitForFunction(() => window.tarvixSync && window.tarvixSync.mode() !== 'connecting',
    null, { timeout: 10000 });
  await page.waitForFunction(() => document.querySelector('#player video').readyState >= 1,
    null, { timeout: 10000 });
  return page;
}

const state = (page) => page.evaluate(() => {
  const v = document.querySelector('#player video');
  return { paused: v.paused, t: v.currentTime };
});

// Acts on `a` and waits for `b` to be in the same state. The time it took is printed (a loaded
// machine can take longer than a viewer would notice; the ceiling only keeps a hang short).
async function follows(a, b, act, check) {
  const started = Date.now();
  await a.evaluate(act);
  await b.waitForFunction(check, null, { timeout: 20000, polling: 20 });
  console.log(`followed in ${Date.now() - started} ms`);
}

describe('watch together', () => {
  test('two pages stay in step over the WebSocket, then by polling', async () => {
    const url = `${env.server.url}/watch/clipa?room=sofa`;
    const a = await member(url);
    const b = await member(url);
    assert.equal(await a.evaluate(() => window.tarvixSync.mode()), 'ws');
    for (const p of [a, b]) await p.evaluate(() => { document.querySelector('#player video').muted = true; });

    const pause = () => document.querySelector('#player video').pause();
    const isPaused = () => document.querySelector('#player video').paused;
    const seek = () => { document.querySelector('#player video').currentTime = 2; };
    const atTwo = () => Math.abs(document.querySelector('#player video').currentTime - 2) < 0.3;
    const play = () => document.querySelector('#player video').play();
    const isPlaying = () => !document.querySelector('#player video').paused;

    await follows(a, b, pause, isPaused);
    await follows(a, b, seek, atTwo);
    await follows(b, a, play, isPlaying);
    await follows(b, a, pause, isPaused);

    for (const p of [a, b]) await p.evaluate(() => window.tarvixSync.cutSocket());
    for (const p of [a, b]) {
      await p.waitForFunction(() => window.tarvixSync.mode() === 'poll', null, { timeout: 10000 });
    }
    await a.evaluate(() => {
      const v = document.querySelector('#player video');
      v.pause();
      v.currentTime = 1;
    });
    await b.waitForFunction(() => Math.abs(document.querySelector('#player video').currentTime - 1) < 0.3,
      null, { timeout: 20000, polling: 20 });
    await follows(b, a, play, isPlaying);
    assert.deepEqual(a.problems, []);
    assert.deepEqual(b.problems, []);
    assert.ok((await state(a)).t >= 1);
    await a.context().close();
    await b.context().close();
  });

  test('the TV-only site plays a room link alone, with no error shown', async () => {
    const server = await startServer({ TV_ONLY: '1' }, prepare);
    try {
      const page = await newPage(env.browser);
      page.outside = await loopbackOnly(page.context());
      await page.goto(`${server.url}/tv/watch/clipa?room=sofa`);
      await page.waitForFunction(() => window.tarvixSync && window.tarvixSync.mode() === 'off',
        null, { timeout: 10000 });
      // The missing sync routes are the only failures: nothing is shown, nothing is thrown.
      const others = page.problems.filter((p) => !/\/(ws|api)\/sync/.test(p) && !/WebSocket/.test(p));
      assert.deepEqual(others, []);
      assert.equal(await page.locator('.error, [role=alert]').count(), 0);
      await page.context().close();
    } finally {
      await server.stop();
    }
  });
});
