// Pages in a real headless Chromium: layout at phone and TV sizes, themes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';

const env = serverAndBrowser();

describe('guide page', () => {
  for (const [name, viewport] of [
    ['phone', { width: 375, height: 812 }],
    ['tv', { width: 1920, height: 1080 }],
  ]) {
    test(`fits a ${name} screen without horizontal scrolling or errors`, async () => {
      const page = await newPage(env.browser, viewport);
      const res = await page.goto(`${env.server.url}/guide`);
      assert.equal(res.status(), 200);
      await shot(page, `guide-${name}`);
      const overflow = await page.evaluate(
        () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
      assert.equal(await page.locator('h1').first().isVisible(), true);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }

  test('can be walked with the keyboard', async () => {
    const page = await newPage(env.browser);
    await page.goto(`${env.server.url}/guide`);
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => document.activeElement?.tagName);
    assert.equal(focused, 'A');
    await page.context().close();
  });
});

describe('themes', () => {
  test('picking a theme changes the colours and is remembered', async () => {
    const page = await newPage(env.browser);
    await page.goto(`${env.server.url}/guide`);
    const background = () =>
      page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const before = await background();
    const current = await page.evaluate(() => document.documentElement.dataset.theme);
    const next = current === 'amber' ? 'sky' : 'amber';
    await page.locator(`a[href*="/theme?t=${next}"]`).first().click();
    await page.waitForLoadState('load');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), next);
    assert.notEqual(await background(), before);
    await shot(page, `theme-${next}`);
    await page.goto(`${env.server.url}/guide`);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), next);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
