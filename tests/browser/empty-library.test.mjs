// The home page of a library with nothing in it yet.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';

const env = serverAndBrowser();

for (const [name, viewport] of [
  ['phone', { width: 375, height: 812 }],
  ['tv', { width: 1920, height: 1080 }],
]) {
  test(`an empty library says so on a ${name} screen`, async () => {
    const page = await newPage(env.browser, viewport);
    const res = await page.goto(`${env.server.url}/`);
    assert.equal(res.status(), 200);
    assert.equal(await page.locator('a.card').count(), 0);
    assert.equal(await page.locator('.empty-state').isVisible(), true);
    assert.equal(await page.locator('h1').first().textContent(), 'Videos');
    await shot(page, `home-empty-${name}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}
