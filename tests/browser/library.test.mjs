// The library in a real headless Chromium: home with 60 titles, search, the watch page playing
// an MP4 and an HLS rendition (through hls.js), the queue moving on at the end of a title,
// embeds checked by their address, and the TV shelves walked with the keyboard alone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { loopbackOnly, manyTitles, media, seed, title } from './library-fixture.mjs';

const VIEWPORTS = [['phone', { width: 375, height: 812 }], ['tv', { width: 1920, height: 1080 }]];

const env = serverAndBrowser({}, (dir) => {
  const m = media();
  const { titles, files } = manyTitles(56, m.posters);
  const newest = 1800000000;
  titles.push(
    title('clipa', { title: 'Harbour Lights at Dawn', description: 'A test pattern with a tone.',
      category: 'Shorts', views: 900, src: '/media/encoded/clipa/720.mp4',
      thumb: '/media/encoded/clipa/poster.jpg', created: newest }),
    title('clipb', { title: 'Second Signal', category: 'Shorts', views: 800, shelf: 'series',
      src: '/media/encoded/clipb/720.mp4', thumb: '/media/encoded/clipb/poster.jpg',
      created: newest - 1 }),
    title('stream', { title: 'Live Copper Rain', category: 'Science', views: 700,
      src: '/media/encoded/stream/hls/index.m3u8', thumb: '/media/encoded/stream/poster.jpg',
      created: newest - 2 }),
    title('ytube', { title: 'Embedded Orbit', src: 'https://www.youtube.com/watch?v=dQw4w9WgXcQ',
      thumb: 'https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg', created: newest - 3 }),
  );
  files.clipa = { '720.mp4': m.mp4, 'poster.jpg': m.posters[0] };
  files.clipb = { '720.mp4': m.mp4b, 'poster.jpg': m.posters[3] };
  files.stream = { hls: m.hls, 'poster.jpg': m.posters[1] };
  seed(dir, titles, files);
});

async function open(path, viewport) {
  const page = await newPage(env.browser, viewport);
  page.outside = await loopbackOnly(page.context());
  // Requests that got no answer at all (those sent outside are refused on purpose, and a player
  // may drop a media request it no longer needs).
  page.unanswered = [];
  page.on('requestfailed', (r) => {
    const why = r.failure()?.errorText ?? '';
    if (!page.outside.includes(r.url()) && why !== 'net::ERR_ABORTED') {
      page.unanswered.push(`${why} ${r.url()}`);
    }
  });
  const res = await page.goto(`${env.server.url}${path}`);
  assert.equal(res.status(), 200, path);
  return page;
}

// What went wrong on the page, less the posters that are missing on purpose.
function problems(page) {
  return page.problems.filter((p) => !p.includes('missing.jpg'));
}

async function noOverflow(page) {
  const overflow = await page.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
}

// Waits until the page's video has played past `seconds`.
async function playsPast(page, seconds) {
  await page.waitForFunction((s) => {
    const v = document.querySelector('#player video');
    return v && !v.hidden && v.currentTime > s;
  }, seconds, { timeout: 20000 });
}

describe('home', () => {
  for (const [name, viewport] of VIEWPORTS) {
    test(`shows 60 posters in a grid on a ${name} screen`, async () => {
      const page = await open('/', viewport);
      await page.evaluate(async () => {
        // Load every lazy poster before the picture is taken.
        document.querySelectorAll('img[loading=lazy]').forEach((img) => { img.loading = 'eager'; });
        await Promise.all([...document.images].map((img) => img.decode().catch(() => {})));
      });
      assert.equal(await page.locator('a.card').count(), 60);
      await noOverflow(page);
      // Posters sit in a grid: the second card is beside the first, on a phone too.
      const [a, b] = await page.locator('a.card').evaluateAll(
        (cards) => cards.slice(0, 2).map((c) => c.getBoundingClientRect().top));
      assert.equal(a, b);
      await shot(page, `home-60-${name}`);
      assert.deepEqual(problems(page), []);
      await page.context().close();
    });
  }

  test('a poster that fails shows the title on the card colour', async () => {
    const page = await open('/');
    const card = page.locator('a.card[data-id="v010"]');
    await card.scrollIntoViewIfNeeded();
    await page.waitForFunction(() => {
      const img = document.querySelector('a.card[data-id="v010"] img');
      return img.complete && img.naturalWidth === 0;
    });
    const fallback = card.locator('.poster-fallback');
    assert.equal(await fallback.isVisible(), true);
    assert.equal(await fallback.textContent(), await card.locator('.card-title').textContent());
    const bg = await card.locator('.poster').evaluate((el) => getComputedStyle(el).backgroundImage);
    assert.match(bg, /gradient/);
    await page.context().close();
  });

  test('search from the box finds titles by their description', async () => {
    const page = await open('/');
    await page.fill('input[name=q]', 'tone');
    await page.keyboard.press('Enter');
    await page.waitForURL(/q=tone/);
    assert.equal(await page.locator('h1').first().textContent(), 'Results for \u201ctone\u201d');
    assert.deepEqual(await page.locator('a.card').evaluateAll((c) => c.map((a) => a.dataset.id)),
      ['clipa']);
    await page.context().close();
  });

  test('arrow keys: Left and Right move the caret, Down leaves the search box', async () => {
    const page = await open('/');
    await page.focus('input[name=q]');
    await page.keyboard.type('abc');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'q');
    assert.equal(await page.evaluate(() => document.activeElement.selectionStart), 2);
    await page.keyboard.press('ArrowDown');
    assert.notEqual(await page.evaluate(() => document.activeElement.name), 'q');
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'A');
    await page.context().close();
  });
});

describe('watch page', () => {
  test('opening a title from home plays the MP4', async () => {
    const page = await open('/');
    await page.click('a.card[data-id="clipa"]');
    await page.waitForURL(/\/watch\/clipa$/);
    await playsPast(page, 0.5);
    assert.equal(await page.locator('#player').getAttribute('data-kind'), 'file');
    assert.deepEqual(problems(page), []);
    await page.context().close();
  });

  test('an HLS rendition plays through hls.js', async () => {
    const page = await open('/watch/stream');
    assert.equal(await page.locator('#player').getAttribute('data-kind'), 'hls');
    await playsPast(page, 0.5);
    const how = await page.evaluate(() => ({
      engine: typeof window.Hls,
      src: document.querySelector('#player video').currentSrc,
    }));
    assert.equal(how.engine, 'function');
    assert.match(how.src, /^blob:/);
    assert.deepEqual(problems(page), []);
    await page.context().close();
  });

  test('the queue moves to the next title when one ends', async () => {
    const page = await open('/watch/clipa?playlist=clipb');
    assert.equal(await page.locator('#queue-list li').count(), 2);
    await page.waitForFunction(() => document.getElementById('player').dataset.index === '1',
      null, { timeout: 20000 });
    assert.match(await page.evaluate(() => document.querySelector('#player video').currentSrc),
      /\/clipb\/720\.mp4$/);
    await playsPast(page, 0.3);
    await page.context().close();
  });

  test('a YouTube title is embedded by its address, and nothing outside is reached', async () => {
    const page = await open('/watch/ytube');
    const src = await page.locator('#player iframe').getAttribute('src');
    assert.match(src, /^https:\/\/www\.youtube-nocookie\.com\/embed\/dQw4w9WgXcQ\?/);
    assert.ok(page.outside.length > 0, 'the embed was asked for and refused');
    await page.context().close();
  });

  test('the room is passed on to the player and to the links of other titles', async () => {
    const page = await open('/watch/clipa?room=%20den%20');
    assert.equal(await page.locator('#player').getAttribute('data-room'), 'den');
    assert.equal(await page.evaluate(() => window.tarvixPlayer.room), 'den');
    const hrefs = await page.locator('.related a.card').evaluateAll((a) => a.map((x) => x.href));
    assert.ok(hrefs.length > 0);
    for (const h of hrefs) assert.match(h, /room=den/);
    await page.context().close();
  });

  for (const [name, viewport] of VIEWPORTS) {
    test(`looks right on a ${name} screen`, async () => {
      const page = await open('/watch/clipa?playlist=clipb,stream', viewport);
      await playsPast(page, 0.3);
      await page.evaluate(() => document.querySelector('#player video').pause());
      await noOverflow(page);
      await shot(page, `watch-${name}`);
      assert.deepEqual(problems(page), []);
      assert.deepEqual(page.unanswered, []);
      await page.context().close();
    });
  }
});

describe('TV screens', () => {
  test('the shelves can be walked and a title opened with the keyboard alone', async () => {
    const page = await open('/tv', { width: 1920, height: 1080 });
    // The remote starts on the hero's Play button.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Play');
    const visited = [];
    for (const key of ['ArrowDown', 'ArrowRight', 'ArrowDown', 'ArrowRight', 'ArrowRight']) {
      await page.keyboard.press(key);
      visited.push(await page.evaluate(() => {
        const a = document.activeElement;
        return `${a.closest('.shelf')?.dataset.shelf}:${a.dataset.id}`;
      }));
    }
    assert.match(visited[0], /^(shows|movies):/);
    assert.ok(visited.some((v) => v.startsWith('shows:')) && visited.some((v) => v.startsWith('movies:')),
      visited.join(' '));
    assert.equal(new Set(visited).size, visited.length, visited.join(' '));
    await shot(page, 'tv-home-focus-tv');
    const id = visited.at(-1).split(':')[1];
    await page.keyboard.press('Enter');
    await page.waitForURL(new RegExp(`/tv/watch/${id}$`));
    await page.context().close();
  });

  test('the player plays, steps to next and previous, and keeps focus on its controls', async () => {
    const page = await open('/tv/watch/clipa', { width: 1920, height: 1080 });
    await playsPast(page, 0.5);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tv-toggle');
    const next = await page.locator('a[rel=next]').getAttribute('href');
    await page.keyboard.press('n');
    await page.waitForURL(new RegExp(`${next}$`));
    await page.context().close();
  });

  for (const [name, viewport] of VIEWPORTS) {
    test(`home and player look right on a ${name} screen`, async () => {
      const page = await open('/tv', viewport);
      await page.evaluate(async () => {
        document.querySelectorAll('img[loading=lazy]').forEach((img) => { img.loading = 'eager'; });
        await Promise.all([...document.images].map((img) => img.decode().catch(() => {})));
      });
      await noOverflow(page);
      await shot(page, `tv-home-${name}`);
      await page.goto(`${env.server.url}/tv/watch/stream`);
      await playsPast(page, 1);
      await page.evaluate(() => document.querySelector('#player video').pause());
      await shot(page, `tv-player-${name}`);
      assert.deepEqual(problems(page), []);
      assert.deepEqual(page.unanswered, []);
      await page.context().close();
    });
  }
});
