// Removing a title and keeping one private ask first: with script in a dialog, without script on
// a page of its own whose button goes ahead; declining either way changes nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { seed, title } from './library-fixture.mjs';

const env = serverAndBrowser(
  { OPERATOR: '1', ADMIN_USER: 'chief', ADMIN_PASS: 'pw-chief-123' },
  (dir) => seed(dir, [
    title('keep1', { title: 'Harbour Lights' }),
    title('gone1', { title: 'Paper Moons' }),
    title('gone2', { title: 'Copper Rain' }),
    title('wait1', { title: 'Member Upload Waiting', status: 'pending', owner: 'alice' }),
  ]));

const SIZES = [
  ['phone', { width: 390, height: 844 }],
  ['laptop', { width: 1366, height: 768 }],
  ['tv', { width: 1920, height: 1080 }],
];

async function signIn(page) {
  await page.goto(`${env.server.url}/login`);
  await page.getByLabel('User name').fill('chief');
  await page.getByLabel('Password').fill('pw-chief-123');
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/login')),
    page.getByRole('button', { name: 'Sign in' }).click()]);
  await page.goto(`${env.server.url}/admin`);
}

const row = (page, id) => page.locator(`.library tr[data-id="${id}"]`);

test('with script a dialog asks; declining keeps the title, agreeing removes it', async () => {
  const page = await newPage(env.browser, SIZES[1][1]);
  await signIn(page);
  const questions = [];
  let answer = false;
  page.on('dialog', (d) => { questions.push(d.message()); return answer ? d.accept() : d.dismiss(); });

  await row(page, 'gone1').getByRole('button', { name: 'Remove' }).click();
  assert.deepEqual(questions, ['Remove \u201cPaper Moons\u201d from the library?']);
  assert.equal(new URL(page.url()).pathname, '/admin');
  assert.equal(await row(page, 'gone1').count(), 1);

  answer = true;
  await Promise.all([page.waitForURL('**/admin?ok=Removed'),
    row(page, 'gone1').getByRole('button', { name: 'Remove' }).click()]);
  assert.equal(await row(page, 'gone1').count(), 0);

  await Promise.all([page.waitForURL('**/admin?ok=kept-private'),
    row(page, 'wait1').getByRole('button', { name: 'Keep private' }).click()]);
  assert.equal(questions[2], 'Keep \u201cMember Upload Waiting\u201d private?');
  assert.match(await row(page, 'wait1').innerText(), /private/);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('without script a page asks; Cancel keeps the title, its button removes it', async () => {
  const context = await env.browser.newContext({ viewport: SIZES[1][1], javaScriptEnabled: false });
  const page = await context.newPage();
  await signIn(page);

  await row(page, 'keep1').getByRole('button', { name: 'Remove' }).click();
  await page.waitForLoadState('load');
  assert.equal(await page.locator('h1').innerText(), 'Remove \u201cHarbour Lights\u201d?');
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await shot(page, `admin-confirm-remove-${name}`);
  }
  await page.getByRole('link', { name: 'Cancel' }).click();
  await page.waitForURL('**/admin');
  assert.equal(await row(page, 'keep1').count(), 1);

  await row(page, 'gone2').getByRole('button', { name: 'Remove' }).click();
  await page.waitForLoadState('load');
  await Promise.all([page.waitForURL('**/admin?ok=Removed'),
    page.locator('[data-confirm-step] button').click()]);
  assert.equal(await row(page, 'gone2').count(), 0);
  assert.equal(await row(page, 'keep1').count(), 1);
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await shot(page, `admin-after-remove-${name}`);
  }
  await context.close();
});
