// The TV shelves read from across a room and are driven by a remote: no site header or footer,
// a rail of sections on the left (holding the version and store label), type sized for 3 m,
// shelves that scroll sideways as the focus walks them, a focused card that grows, and a hero
// that shows the title's own poster or a tile drawn from its title, never a borrowed picture.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { loopbackOnly, manyTitles, media, seed, title } from './library-fixture.mjs';

const env = serverAndBrowser({}, (dir) => {
  const m = media();
  const { titles, files } = manyTitles(16, m.posters);
  titles.forEach((t, i) => { if (i % 4 === 0) t.shelf = 'series'; });
  // The newest title's picture lives on another site.
  titles.push(title('away', { title: 'Borrowed Picture', description: 'Its poster is elsewhere.',
    thumb: 'https://img.example/away.jpg', src: '/media/encoded/away/720.mp4', created: 1800000000 }));
  seed(dir, titles, files);
});

const SIZES = [
  ['phone', { width: 390, height: 844 }],
  ['laptop', { width: 1366, height: 768 }],
  ['tv', { width: 1920, height: 1080 }],
];

async function open(viewport) {
  const page = await newPage(env.browser, viewport);
  page.outside = await loopbackOnly(page.context());
  await page.goto(`${env.server.url}/tv`);
  return page;
}

// The borrowed picture is refused by loopbackOnly where a shelf card still asks for it.
const unexpected = (problems) => problems.filter((p) => !/(missing\.jpg|away\.jpg)$/.test(p));

for (const [name, viewport] of SIZES) {
  test(`the TV shelves at ${name} size: a rail instead of the site chrome, no borrowed hero`, async () => {
    const page = await open(viewport);
    const look = await page.evaluate(() => ({
      header: !!document.querySelector('.site-header, .site-footer'),
      rail: [...document.querySelectorAll('.tv-rail a')].map((a) => a.textContent.trim()),
      version: document.querySelector('.tv-rail span.version')?.textContent ?? null,
      store: document.querySelector('.tv-rail span.store-label')?.textContent ?? null,
      heroImg: document.querySelectorAll('.tv-hero img').length,
      tile: document.querySelector('.tv-hero-tile')?.textContent ?? null,
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      body: parseFloat(getComputedStyle(document.body).fontSize),
    }));
    assert.equal(look.header, false);
    assert.ok(look.rail.includes('Series') && look.rail.includes('Movies') && look.rail.includes('IPTV'),
      look.rail.join(', '));
    assert.ok(look.version && look.store, JSON.stringify(look));
    assert.equal(look.heroImg, 0);
    assert.equal(look.tile, 'Borrowed Picture');
    assert.ok(look.overflow <= 0, `page is ${look.overflow}px wider than the screen`);
    if (name === 'tv') assert.ok(look.body >= 28, `body text ${look.body}px at 1920 wide`);
    await shot(page, `tenfoot-${name}`);
    assert.deepEqual(unexpected(page.problems), []);
    await page.context().close();
  });
}

test('the remote walks a shelf sideways, the focused card grows, the rail jumps to a shelf', async () => {
  const page = await open({ width: 1920, height: 1080 });
  const movies = page.locator('section[data-shelf="movies"]');
  const cards = movies.locator('a.card');
  const count = await cards.count();
  assert.ok(count > 6, `${count} movies`);
  const first = cards.first();
  const restWidth = (await first.boundingBox()).width;
  await first.focus();
  // The growth is an eased transition: wait for it to settle.
  await page.waitForFunction((w) => {
    const r = document.activeElement.getBoundingClientRect();
    return r.width > w * 1.05;
  }, restWidth);
  for (let i = 1; i < count; i++) await page.keyboard.press('ArrowRight');
  const end = await page.evaluate(() => {
    const a = document.activeElement;
    const r = a.getBoundingClientRect();
    return {
      last: a === [...document.querySelectorAll('section[data-shelf="movies"] a.card')].at(-1),
      scrolled: a.closest('.cards').scrollLeft,
      inView: r.left >= 0 && r.right <= innerWidth,
    };
  });
  assert.deepEqual({ last: end.last, inView: end.inView }, { last: true, inView: true });
  assert.ok(end.scrolled > 0, 'the shelf did not scroll');
  // Left along the shelf back to its first card, then once more into the rail.
  for (let i = 1; i < count; i++) await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.cards').scrollLeft), 0);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => !!document.activeElement.closest('.tv-rail')), true);
  await page.locator('.tv-rail a[data-rail="shows"]').focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.closest('[data-shelf]')?.dataset.shelf), 'shows');
  await shot(page, 'tenfoot-rail-jump-tv');
  assert.deepEqual(unexpected(page.problems), []);
  await page.context().close();
});
