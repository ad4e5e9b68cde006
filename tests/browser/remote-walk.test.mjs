// A remote-only walk: from the first item of a page, the four arrows alone reach every link and
// button of the page (nothing is skipped), the theme buttons of the footer are reached only where
// nothing of the page lies that way (a walk through the content never lands on a theme), and
// Back, Escape and Backspace go back one screen. Home, the TV shelves and an IPTV channel list.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { manyTitles, media, seed } from './library-fixture.mjs';

const env = serverAndBrowser({}, (dir) => {
  const m = media();
  const { titles, files } = manyTitles(14, m.posters);
  titles.forEach((t, i) => { t.shelf = i % 2 ? 'series' : ''; });
  seed(dir, titles, files);
  const store = JSON.parse(fs.readFileSync(path.join(dir, 'data', 'store.json'), 'utf8'));
  store.users = { mia: { username: 'mia', password: 'pw-mia', name: 'Mia', role: '' } };
  fs.writeFileSync(path.join(dir, 'data', 'store.json'), JSON.stringify(store));
});

const SIZES = [
  ['phone', { width: 390, height: 844 }],
  ['laptop', { width: 1366, height: 768 }],
  ['tv', { width: 1920, height: 1080 }],
];
// The fixture's titles have posters but no video files, and one in eleven a poster address that
// fails on purpose.
const unexpected = (problems) => problems.filter((p) => !/\/(missing\.jpg|720\.mp4)$/.test(p));
const ARROWS = ['ArrowDown', 'ArrowRight', 'ArrowUp', 'ArrowLeft'];
const FOCUSABLE = "a[href], button:not([disabled]), input:not([type=hidden]), select, [tabindex='0']";

// Numbers every visible focusable element; the walk's graph: for each element and arrow, where
// the focus went (itself when it stayed). Footer steps are checked as they are found.
async function walk(page, startSelector) {
  const total = await page.evaluate((sel) => {
    const all = [...document.querySelectorAll(sel)].filter((el) => {
      if (el.closest('[inert], [hidden]')) return false;
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
    });
    all.forEach((el, i) => { el.dataset.walk = String(i); });
    return all.length;
  }, FOCUSABLE);
  const start = await page.locator(startSelector).first().getAttribute('data-walk');
  const seen = new Set([start]);
  const queue = [start];
  const intoFooter = [];
  while (queue.length) {
    const at = queue.shift();
    for (const key of ARROWS) {
      await page.evaluate((i) => document.querySelector(`[data-walk="${i}"]`).focus(), at);
      // Whether anything outside the footer lies that way, by the centres of the boxes.
      const pageAhead = await page.evaluate(([i, k]) => {
        const from = document.querySelector(`[data-walk="${i}"]`);
        if (from.closest('.site-footer')) return false; // moves within the footer
        const c = (r) => [r.left + r.width / 2, r.top + r.height / 2];
        const [ax, ay] = c(from.getBoundingClientRect());
        const d = { ArrowDown: [0, 1], ArrowUp: [0, -1], ArrowRight: [1, 0], ArrowLeft: [-1, 0] }[k];
        return [...document.querySelectorAll('[data-walk]')].some((el) => {
          if (el === from || el.closest('.site-footer')) return false;
          const [bx, by] = c(el.getBoundingClientRect());
          return (bx - ax) * d[0] + (by - ay) * d[1] > 1;
        });
      }, [at, key]);
      await page.keyboard.press(key);
      const to = await page.evaluate(() => ({
        id: document.activeElement.dataset.walk ?? null,
        footer: !!document.activeElement.closest('.site-footer'),
      }));
      if (to.id === null) continue;
      if (to.footer && pageAhead) intoFooter.push(`${at} ${key} -> ${to.id}`);
      if (!seen.has(to.id)) {
        seen.add(to.id);
        queue.push(to.id);
      }
    }
  }
  const missed = await page.evaluate((ids) => [...document.querySelectorAll('[data-walk]')]
    .filter((el) => !ids.includes(el.dataset.walk))
    .map((el) => el.outerHTML.slice(0, 120)), [...seen]);
  return { total, missed, intoFooter };
}

async function signIn(page) {
  await page.goto(`${env.server.url}/login`);
  await page.getByLabel('User name').fill('mia');
  await page.getByLabel('Password').fill('pw-mia');
  await Promise.all([page.waitForNavigation(), page.locator('main form button[type="submit"]').first().click()]);
}

// An IPTV list of 12 channels in 3 groups, imported as a file through the form.
async function importList(page) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-walk-')), 'walk.m3u');
  let m3u = '#EXTM3U\n';
  for (let i = 0; i < 12; i++) {
    m3u += `#EXTINF:-1 group-title="Group ${i % 3}",Channel ${i}\nhttp://127.0.0.1:9/c${i}.m3u8\n`;
  }
  fs.writeFileSync(file, m3u);
  await page.goto(`${env.server.url}/iptv/import`);
  await page.locator('#file').setInputFiles(file);
  await page.getByLabel('I have the right to use this playlist.').check();
  await Promise.all([page.waitForURL(/\/iptv\/[0-9a-f]{10}$/),
    page.getByRole('button', { name: 'Add playlist' }).click()]);
  return new URL(page.url()).pathname;
}

test('the arrows alone reach everything on home, the TV shelves and a channel list', async () => {
  const page = await newPage(env.browser, SIZES[2][1]);
  await signIn(page);
  const list = await importList(page);
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    for (const [where, start] of [['/', 'main a.card'], ['/tv', 'main a.card'], [list, 'main a.channel']]) {
      await page.goto(`${env.server.url}${where}`);
      const themeBefore = await page.evaluate(() => document.documentElement.dataset.theme);
      const { total, missed, intoFooter } = await walk(page, start);
      assert.ok(total > 10, `${where} at ${name}: only ${total} items`);
      assert.deepEqual(missed, [], `${where} at ${name}: not reached`);
      assert.deepEqual(intoFooter, [], `${where} at ${name}: into the footer with the page ahead`);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), themeBefore);
      await shot(page, `walk-${where === '/' ? 'home' : where.split('/')[1]}-${name}`);
    }
  }
  assert.deepEqual(unexpected(page.problems), []);
  await page.context().close();
});

test('Back, Escape and Backspace go back one screen, but not out of a form field', async () => {
  const page = await newPage(env.browser, SIZES[2][1]);
  await page.goto(`${env.server.url}/tv`);
  for (const key of ['Escape', 'Backspace']) {
    await page.locator('main a.card').first().focus();
    await Promise.all([page.waitForURL('**/tv/watch/**'), page.keyboard.press('Enter')]);
    await Promise.all([page.waitForURL((u) => u.pathname === '/tv'), page.keyboard.press(key)]);
  }
  await page.goto(`${env.server.url}/`);
  const search = page.locator('input[name="q"]').first();
  await search.fill('abc');
  await search.press('Backspace');
  assert.equal(await search.inputValue(), 'ab');
  await search.press('Escape'); // a search field empties itself
  assert.equal(new URL(page.url()).pathname, '/');
  assert.deepEqual(unexpected(page.problems), []);
  await page.context().close();
});
