// A remote-only walk: from the first item of a page, the four arrows alone reach every link and
// button of the page (nothing is skipped), the theme buttons of the footer are reached only where
// nothing of the page lies that way (a walk through the content never lands on a theme), and
// Back, Escape and Backspace go back one screen. Home, the TV shelves, an IPTV channel list and
// its programme guide, and the live channels with a channel's page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { manyTitles, media, seed } from './library-fixture.mjs';

// A programme guide of 8 channels, one programme an hour around now, served on loopback.
const GUIDE_CHANNELS = 8;
const GUIDE_LIST = '0a1b2c3d4e';
function guideXML() {
  const at = (s) => new Date(s * 1000).toISOString().replace(/[-:T]/g, '').slice(0, 14) + ' +0000';
  const hour = Math.floor(Date.now() / 3600000) * 3600;
  let xml = '<?xml version="1.0" encoding="UTF-8"?><tv>';
  for (let i = 0; i < GUIDE_CHANNELS; i++) {
    xml += `<channel id="g${i}"><display-name>G ${i}</display-name></channel>`;
  }
  for (let i = 0; i < GUIDE_CHANNELS; i++) {
    for (let h = -1; h < 6; h++) {
      xml += `<programme channel="g${i}" start="${at(hour + h * 3600)}"`
        + ` stop="${at(hour + (h + 1) * 3600)}"><title>Show ${i}.${h}</title></programme>`;
    }
  }
  return xml + '</tv>';
}
const guideOrigin = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/xml' });
  res.end(guideXML());
});
await new Promise((r) => guideOrigin.listen(0, '127.0.0.1', r));
after(() => new Promise((r) => guideOrigin.close(r)));

// The guide's origin and the live channels' addresses are on loopback.
const env = serverAndBrowser({ TARVIX_ALLOW_PRIVATE_UPSTREAMS: '127.0.0.1' }, (dir) => {
  const m = media();
  const { titles, files } = manyTitles(14, m.posters);
  titles.forEach((t, i) => { t.shelf = i % 2 ? 'series' : ''; });
  seed(dir, titles, files);
  const store = JSON.parse(fs.readFileSync(path.join(dir, 'data', 'store.json'), 'utf8'));
  store.users = { mia: { username: 'mia', password: 'pw-mia', name: 'Mia', role: '' } };
  store.iptv_playlists = [{ id: GUIDE_LIST, name: 'Guide', source: 'file:guide.m3u',
    epg: `http://127.0.0.1:${guideOrigin.address().port}/guide.xml`, kind: 'live',
    count: GUIDE_CHANNELS, owner: 'mia', created: 1700000000 }];
  store.iptv_channels = Array.from({ length: GUIDE_CHANNELS }, (_, i) => ({
    id: `${GUIDE_LIST}-${i}`, playlist_id: GUIDE_LIST, name: `G ${i}`, group: 'All', logo: '',
    url: `http://127.0.0.1:9/g${i}.ts`, kind: 'ts', tvg_id: `g${i}` }));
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

// Which channel row of the guide grid has the focus, or null when the focus is not in a row.
const focusedRow = (page) => page.evaluate(() => {
  const row = document.activeElement.closest('.gg-row');
  return row ? Number(row.dataset.row) : null;
});

test('the arrows reach every row of the programme guide, and Back leaves it', async () => {
  const page = await newPage(env.browser, SIZES[2][1]);
  await signIn(page);
  // The server fetches the guide at start; the page shows the grid once it is in.
  for (let i = 0; ; i++) {
    const doc = await (await fetch(`${env.server.url}/iptv/epg.json?ch=${GUIDE_LIST}-0`)).json();
    if (doc.now) break;
    assert.ok(i < 600, 'the guide did not load');
    await new Promise((r) => setTimeout(r, 50));
  }
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await page.goto(`${env.server.url}/iptv/${GUIDE_LIST}`);
    await page.goto(`${env.server.url}/iptv/guide/${GUIDE_LIST}`);
    await page.waitForSelector('#guide-grid[data-ready="1"]');
    // From the link above the grid, Down enters it; Down then goes through every row.
    await page.locator('.iptv-head a').first().focus();
    const rows = new Set();
    for (let i = 0; i < GUIDE_CHANNELS + 3; i++) {
      await page.keyboard.press('ArrowDown');
      const row = await focusedRow(page);
      if (row !== null) rows.add(row);
    }
    assert.deepEqual([...rows].sort((a, b) => a - b), [...Array(GUIDE_CHANNELS).keys()],
      `guide at ${name}: rows reached`);
    // Up goes back through the rows and out of the grid to the link above.
    for (let i = 0; i < GUIDE_CHANNELS; i++) await page.keyboard.press('ArrowUp');
    await page.waitForFunction(() => document.activeElement.closest('.gg-row') === null, null,
      { timeout: 10000 }).catch(() => {});
    assert.equal(await focusedRow(page), null, `guide at ${name}: Up did not leave the grid`);
    await shot(page, `walk-guide-${name}`);
    // Back from a programme leaves the guide for the page before it.
    await page.locator('.iptv-head a').first().focus();
    await page.keyboard.press('ArrowDown');
    // The grid may move the focus on the next frame.
    await page.waitForFunction(() => document.activeElement.closest('.gg-row') !== null, null,
      { timeout: 10000 });
    const key = name === 'phone' ? 'Backspace' : 'Escape';
    await Promise.all([page.waitForURL((u) => u.pathname === `/iptv/${GUIDE_LIST}`),
      page.keyboard.press(key)]);
  }
  assert.deepEqual(unexpected(page.problems), []);
  await page.context().close();
});

test('the arrows reach everything on the live list and a channel page; Back returns', async () => {
  const page = await newPage(env.browser, SIZES[2][1]);
  await signIn(page);
  for (const title of ['Camera one', 'Camera two']) {
    await page.goto(`${env.server.url}/live/new`);
    await page.getByLabel('Title').fill(title);
    await page.getByLabel('Playback URL').fill(`http://127.0.0.1:9/${title.replace(' ', '-')}.m3u8`);
    await Promise.all([page.waitForNavigation(),
      page.locator('main form button[type="submit"]').click()]);
  }
  await page.goto(`${env.server.url}/live`);
  const channel = await page.locator('main a.stream').first().getAttribute('href');
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    for (const [where, start] of [['/live', 'main a.stream'], [channel, 'main .watch-actions a']]) {
      await page.goto(`${env.server.url}${where}`);
      const { missed, intoFooter } = await walk(page, start);
      assert.deepEqual(missed, [], `${where} at ${name}: not reached`);
      assert.deepEqual(intoFooter, [], `${where} at ${name}: into the footer with the page ahead`);
      await shot(page, `walk-${where === '/live' ? 'live' : 'live-channel'}-${name}`);
    }
    // Each channel opened from the list with the remote's OK, and Back to the list.
    await page.goto(`${env.server.url}/live`);
    for (const [i, key] of [[0, 'Escape'], [1, 'Backspace']]) {
      await page.locator('main a.stream').nth(i).focus();
      await Promise.all([page.waitForURL(/\/live\/[0-9a-f]{10}$/), page.keyboard.press('Enter')]);
      await Promise.all([page.waitForURL((u) => u.pathname === '/live'), page.keyboard.press(key)]);
    }
  }
  // The channels' addresses answer nothing: their failed loads are expected, nothing else.
  const problems = page.problems.filter(
    (p) => !/127\.0\.0\.1:9\/|^502 |^console: Failed to load|CORS policy/.test(p));
  assert.deepEqual(unexpected(problems), []);
  await page.context().close();
});
