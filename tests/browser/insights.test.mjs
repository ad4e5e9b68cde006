// The administration pages in headless Chromium: a real page load's Web Vitals beacon reaches the
// server and shows on the dashboard; screenshots of the dashboard and the analytics page with a
// seeded library and traffic, at 1080p and phone width.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { loopbackOnly, manyTitles, media, seed, title } from './library-fixture.mjs';

const now = Math.floor(Date.now() / 1000);

const env = serverAndBrowser(
  { OPERATOR: '1', ADMIN_USER: 'chief', ADMIN_PASS: 'pw-chief-123' },
  (dir) => {
    const m = media();
    const { titles, files } = manyTitles(40, m.posters);
    // Uploads spread over the last two weeks, and members' titles waiting for approval.
    titles.forEach((t, i) => { t.created = now - (i % 14) * 86400 - 3600 * (i % 5); });
    titles.push(
      title('wait1', { title: 'Member Upload Waiting', status: 'pending', owner: 'alice', created: now - 600 }),
      title('wait2', { title: 'Short', status: 'pending', owner: 'alice', created: now - 1200 }),
      title('priv1', { title: 'Private Cut', status: 'private', owner: 'alice', created: now - 7200 }),
    );
    seed(dir, titles, files);
  });

async function signIn(page) {
  await page.goto(`${env.server.url}/login`);
  await page.getByLabel('User name').fill('chief');
  await page.getByLabel('Password').fill('pw-chief-123');
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/login')),
    page.locator('form button[type="submit"], form input[type="submit"]').first().click()]);
}

describe('administration pages', () => {
  test('a page load reports its Web Vitals and the dashboard shows them', async () => {
    const page = await newPage(env.browser, { width: 1280, height: 800 });
    const outside = await loopbackOnly(page.context());
    await page.goto(`${env.server.url}/`);
    await page.waitForLoadState('load');
    await page.mouse.click(5, 5);
    // Leaving the page hides it: the script sends what it measured.
    await page.goto(`${env.server.url}/guide`);
    await page.waitForFunction(() => true);
    await signIn(page);
    let html = '';
    for (let i = 0; i < 50; i++) {
      html = await (await page.request.get(`${env.server.url}/admin`)).text();
      if (/data-stat="TTFB.Disp">\d+ ms/.test(html) && !/data-stat="Samples">0</.test(html)) break;
      await page.waitForTimeout(100);
    }
    assert.match(html, /data-stat="Samples">[1-9]\d*</, html.slice(html.indexOf('vitals-report'), html.indexOf('vitals-report') + 1500));
    assert.match(html, /data-stat="LCP.Disp">\d+ ms/);
    // The seeded trailer titles show their posters from the video host (blocked here); nothing
    // else of the page may come from outside.
    assert.deepEqual(outside.filter((u) => !/^https:\/\/i\.ytimg\.com\/vi\//.test(u)), []);
    await page.context().close();
  });

  for (const [name, viewport] of [['1080p', { width: 1920, height: 1080 }], ['phone', { width: 375, height: 812 }]]) {
    test(`dashboard and analytics at ${name}`, async () => {
      const page = await newPage(env.browser, viewport);
      await loopbackOnly(page.context());
      // Some traffic for the reports.
      for (const p of ['/', '/guide', '/watch/v001', '/watch/v002', '/nope', '/?q=rain']) {
        await page.request.get(`${env.server.url}${p}`);
      }
      await signIn(page);
      for (const [path, heading] of [['/admin', 'Admin'], ['/admin/analytics', 'Analytics']]) {
        const res = await page.goto(`${env.server.url}${path}`);
        assert.equal(res.status(), 200);
        assert.equal(await page.locator('h1').first().innerText(), heading);
        await shot(page, `${path.slice(1).replace('/', '-')}-${name}`);
        const overflow = await page.evaluate(
          () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${path} is ${overflow}px wider than the screen`);
      }
      assert.equal(await page.locator('.seo-report .score').isVisible(), true);
      await page.context().close();
    });
  }
});
