// The Cinema screens in a real headless Chromium: the Cinema home, the plates picker, the games
// menu (tiles keep their colour and name when the thumbnail host cannot be reached) and a game
// page, whose outside game is replaced by a local page.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { loopbackOnly } from './library-fixture.mjs';

const VIEWPORTS = [['phone', { width: 375, height: 812 }], ['tv', { width: 1920, height: 1080 }]];
const env = serverAndBrowser({ CINEMA: '1', ADMIN_PASS: 'browser-test-admin' });

async function open(path, viewport) {
  const page = await newPage(env.browser, viewport);
  page.outside = await loopbackOnly(page.context());
  const res = await page.goto(`${env.server.url}${path}`);
  assert.equal(res.status(), 200, path);
  return page;
}

describe('games', () => {
  for (const [name, viewport] of VIEWPORTS) {
    test(`the menu shows every tile in its accent colour on a ${name} screen`, async () => {
      const page = await open('/games', viewport);
      assert.equal(await page.locator('a.game').count(), 48);
      await page.evaluate(async () => {
        document.querySelectorAll('img[loading=lazy]').forEach((img) => { img.loading = 'eager'; });
        await Promise.all([...document.images].map((img) => img.decode().catch(() => {})));
      });
      // No thumbnail can load here: each tile shows its name on its own colour.
      const tile = page.locator('a.game[data-id="krunker"]');
      assert.equal(await tile.locator('.tile-fallback').isVisible(), true);
      assert.equal(await tile.locator('.tile-fallback').textContent(), 'Krunker');
      const colour = await tile.locator('.tile-art').evaluate(
        (el) => getComputedStyle(el).getPropertyValue('--tile').trim());
      assert.equal(colour, await tile.getAttribute('data-accent'));
      assert.equal(await tile.locator('img').evaluate((img) => img.classList.contains('broken')), true);
      const overflow = await page.evaluate(
        () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
      await shot(page, `games-${name}`);
      await page.context().close();
    });
  }

  test('a category chip narrows the menu to that category', async () => {
    const page = await open('/games');
    await page.click('.chips a[href="/games?cat=Shooter"]');
    await page.waitForURL(/cat=Shooter/);
    assert.deepEqual(await page.locator('section.arcade-cat').evaluateAll(
      (s) => s.map((x) => x.dataset.cat)), ['Shooter']);
    assert.equal(await page.locator('a.game').count(), 11);
    await page.context().close();
  });

  test('a game plays in its frame (a local page stands in for the game site)', async () => {
    const page = await newPage(env.browser, { width: 1920, height: 1080 });
    await loopbackOnly(page.context());
    await page.goto(`${env.server.url}/games/krunker`);
    const src = await page.locator('iframe.game-frame').getAttribute('src');
    assert.match(src, /^https:\/\//);
    // Routes added later win: the game's own address now answers with a local page.
    await page.context().route(src, (route) => route.fulfill({
      contentType: 'text/html',
      body: '<!doctype html><title>game</title><body style="background:#123"><h1 id="ready">Local game</h1>',
    }));
    await page.reload();
    const frame = page.frameLocator('iframe.game-frame');
    assert.equal(await frame.locator('#ready').textContent(), 'Local game');
    await shot(page, 'game-play-tv');
    await page.context().close();
  });
});

describe('Cinema home', () => {
  for (const [name, viewport] of VIEWPORTS) {
    test(`the TV-style home fits a ${name} screen`, async () => {
      const page = await open('/', viewport);
      assert.equal(await page.locator('h1').first().textContent(), 'Tarvix Cinema');
      assert.equal(await page.locator('body').getAttribute('data-active'), 'tvhome');
      await shot(page, `cinema-home-${name}`);
      await page.context().close();
    });
  }

  test('a plate picked on the plates page becomes the home backdrop', async () => {
    const page = await open('/?plates=1');
    assert.equal(await page.locator('h1').first().textContent(), 'Cinema plates');
    await page.click('button.plate[data-plate="ocean"]');
    assert.equal(await page.locator('button.plate[data-plate="ocean"]').getAttribute('aria-pressed'), 'true');
    await page.goto(`${env.server.url}/?home=1`);
    assert.equal(await page.locator('main.cinema-home').getAttribute('data-plate'), 'ocean');
    await page.context().close();
  });
});
