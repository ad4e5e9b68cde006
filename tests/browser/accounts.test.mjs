// Signing up, out and in through the real forms in headless Chromium, and the sign-in pages'
// layout at phone and TV sizes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { answerTheCheck, waitForFormAge } from './signup.mjs';

const env = serverAndBrowser();

describe('sign-in pages', () => {
  for (const [name, viewport] of [
    ['phone', { width: 375, height: 812 }],
    ['tv', { width: 1920, height: 1080 }],
  ]) {
    for (const path of ['/login', '/register']) {
      test(`${path} fits a ${name} screen without horizontal scrolling or errors`, async () => {
        const page = await newPage(env.browser, viewport);
        const res = await page.goto(`${env.server.url}${path}`);
        assert.equal(res.status(), 200);
        await shot(page, `${path.slice(1)}-${name}`);
        const overflow = await page.evaluate(
          () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
        assert.equal(await page.locator('h1').first().isVisible(), true);
        assert.equal(await page.getByLabel('User name').isVisible(), true);
        assert.equal(await page.getByLabel('Password').isVisible(), true);
        assert.deepEqual(page.problems, []);
        await page.context().close();
      });
    }
  }

  test('the field for scripts is out of sight and out of the tab order', async () => {
    const page = await newPage(env.browser);
    await page.goto(`${env.server.url}/register`);
    // Clipped away: nothing of it can be seen or clicked, wherever its box lies.
    const reachable = await page.evaluate(() => {
      const input = document.querySelector('input[name="website"]');
      const r = input.getBoundingClientRect();
      for (const [fx, fy] of [[0.5, 0.5], [0.1, 0.1], [0.9, 0.9]]) {
        const hit = document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy);
        if (hit === input || hit?.closest('[aria-hidden="true"]')?.contains(input)) return true;
      }
      return false;
    });
    assert.equal(reachable, false);
    await page.getByLabel('User name').focus();
    const order = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement?.name || document.activeElement?.tagName));
    }
    assert.ok(!order.includes('website'), `tab order: ${order.join(', ')}`);
    assert.deepEqual(order.slice(0, 4), ['password', 'name', 'answer', 'BUTTON']);
    await page.context().close();
  });
});

describe('accounts', () => {
  test('sign up, sign out and sign in again through the forms', async () => {
    const page = await newPage(env.browser, { width: 375, height: 812 });
    const user = `viewer${Date.now() % 100000}`;

    await page.goto(`${env.server.url}/register?next=/guide`);
    await page.getByLabel('User name').fill(user);
    await page.getByLabel('Password').fill('correct horse battery');
    await page.getByLabel('Display name').fill('Viewer One');
    await answerTheCheck(page);
    await waitForFormAge(page);
    await Promise.all([page.waitForURL('**/guide'), page.getByRole('button', { name: 'Create account' }).click()]);
    assert.equal(await page.evaluate(() => document.body.dataset.user), user);
    assert.equal(await page.locator('.account-name').innerText(), 'Viewer One');
    await shot(page, 'signed-up-phone');

    await page.getByRole('link', { name: 'Sign out' }).click();
    await page.waitForLoadState('load');
    await page.goto(`${env.server.url}/guide`);
    assert.equal(await page.evaluate(() => document.body.dataset.user), '');

    await page.goto(`${env.server.url}/login?next=/guide`);
    await page.getByLabel('User name').fill(user);
    await page.getByLabel('Password').fill('wrong password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForLoadState('load');
    assert.equal(await page.locator('.flash.error').innerText(), 'Invalid username or password');
    await shot(page, 'login-error-phone');

    await page.getByLabel('User name').fill(user);
    await page.getByLabel('Password').fill('correct horse battery');
    await Promise.all([page.waitForURL('**/guide'), page.getByRole('button', { name: 'Sign in' }).click()]);
    assert.equal(await page.evaluate(() => document.body.dataset.user), user);

    // Signing out lands on the home page, which this build does not serve yet.
    const problems = page.problems.filter((p) => p !== `404 ${env.server.url}/`);
    assert.deepEqual(problems, []);
    await page.context().close();
  });

  test('a wrong sum is explained and a new one asked', async () => {
    const page = await newPage(env.browser, { width: 1920, height: 1080 });
    await page.goto(`${env.server.url}/register`);
    const question = await page.locator('label[for="answer"]').innerText();
    const [, a, b] = question.match(/(\d+)\s*\+\s*(\d+)/);
    await page.getByLabel('User name').fill('sumfail');
    await page.getByLabel('Password').fill('whatever pw');
    await page.getByLabel(question).fill('99');
    await waitForFormAge(page);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.waitForLoadState('load');
    assert.equal(await page.locator('.flash.error').innerText(),
      `Human check failed. ${a} + ${b} is not 99.`);
    assert.equal(await page.locator('label[for="answer"]').isVisible(), true);
    await shot(page, 'register-error-tv');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
