// The home page of a library with nothing in it yet, and the first step it offers each visitor:
// the first account (which becomes the administrator), then the first title, else nothing to do.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { signUp } from './signup.mjs';

const env = serverAndBrowser();

const SIZES = [
  ['phone', { width: 390, height: 844 }],
  ['laptop', { width: 1366, height: 768 }],
  ['tv', { width: 1920, height: 1080 }],
];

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

// The visible first steps of the empty home page, by their markers.
async function firstSteps(page) {
  await page.goto(`${env.server.url}/`);
  return page.locator('.empty-state [data-first-step]').evaluateAll((els) =>
    els.filter((el) => el.offsetParent !== null).map((el) => el.dataset.firstStep));
}

test('a fresh server invites the first account, which becomes the administrator', async () => {
  for (const [name, viewport] of SIZES) {
    const page = await newPage(env.browser, viewport);
    assert.deepEqual(await firstSteps(page), ['register']);
    await shot(page, `home-empty-first-account-${name}`);
    await page.locator('[data-first-step="register"] a').click();
    await page.waitForURL('**/register');
    assert.match(await page.locator('[data-first-account="admin"]').innerText(),
      /becomes its administrator/);
    await shot(page, `register-first-account-${name}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }

  const page = await newPage(env.browser, SIZES[1][1]);
  await page.goto(`${env.server.url}/register`);
  await signUp(page, 'owner');
  assert.equal(await page.evaluate(() => document.body.dataset.user), 'owner');
  assert.equal(await page.evaluate(() => document.body.dataset.admin), '1');
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    assert.deepEqual(await firstSteps(page), ['upload']);
    await shot(page, `home-empty-add-title-${name}`);
  }
  await page.locator('[data-first-step="upload"] a').click();
  await page.waitForURL('**/upload');
  assert.deepEqual(page.problems, []);
  await page.context().close();

  // Somebody else, signed out, once the site has its administrator.
  const other = await newPage(env.browser, SIZES[0][1]);
  for (const [name, viewport] of SIZES) {
    await other.setViewportSize(viewport);
    assert.deepEqual(await firstSteps(other), ['none']);
    await shot(other, `home-empty-signed-out-${name}`);
  }
  await other.goto(`${env.server.url}/register`);
  assert.equal(await other.locator('[data-first-account]').count(), 0);
  assert.deepEqual(other.problems, []);
  await other.context().close();
});
