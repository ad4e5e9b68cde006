// The programme guide grid in headless Chromium: two saved playlists (12 channels and 2,000) with
// an XMLTV guide served by a small origin on 127.0.0.1, walked with the keyboard at phone and TV
// sizes (arrows move by programme, Page Down by a screen, Enter on what is on now plays the
// channel), and the 2,000-channel grid keeping only a few rows in the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { loopbackOnly } from './library-fixture.mjs';

const SMALL = 12;
const BIG = 2000;

function xmltvTime(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}${p(d.getUTCMonth() + 1)}${p(d.getUTCDate())}`
    + `${p(d.getUTCHours())}${p(d.getUTCMinutes())}${p(d.getUTCSeconds())} +0000`;
}

// Channel i: a programme on now that began 10 to 40 minutes ago, then programmes of 30, 45, 60
// and 90 minutes in turn until seven hours ahead.
const now = Math.floor(Date.now() / 1000);
function programmes(i) {
  const out = [];
  let start = now - 600 - (i % 4) * 600;
  for (let j = 0; start < now + 7 * 3600; j++) {
    const stop = start + [30, 45, 60, 90][(i + j) % 4] * 60;
    out.push({ title: `Show ${i}.${j}`, start, stop });
    start = stop;
  }
  return out;
}
function guideXML(count) {
  let xml = '<?xml version="1.0" encoding="UTF-8"?><tv>';
  for (let i = 0; i < count; i++) {
    xml += `<channel id="c${i}"><display-name>Channel ${i}</display-name></channel>`;
  }
  for (let i = 0; i < count; i++) {
    for (const p of programmes(i)) {
      xml += `<programme channel="c${i}" start="${xmltvTime(p.start)}" stop="${xmltvTime(p.stop)}">`
        + `<title>${p.title}</title></programme>`;
    }
  }
  return xml + '</tv>';
}

const guides = { '/small.xml': guideXML(SMALL), '/big.xml': guideXML(BIG) };
const origin = http.createServer((req, res) => {
  const body = guides[new URL(req.url, 'http://127.0.0.1').pathname];
  res.writeHead(body ? 200 : 404, { 'Content-Type': 'application/xml' });
  res.end(body || '');
});
await new Promise((r) => origin.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${origin.address().port}`;
after(() => new Promise((r) => origin.close(r)));

function playlist(id, count) {
  return {
    playlist: { id, name: `Guide ${count}`, source: `file:${id}.m3u`, epg: `${base}/${id}.xml`,
      kind: 'live', count, owner: 'mia', created: 1700000000 },
    channels: Array.from({ length: count }, (_, i) => ({
      id: `${id}-${i}`, playlist_id: id, name: `Channel ${i}`, group: 'All', logo: '',
      url: `http://127.0.0.1:9/c${i}.ts`, kind: 'ts', tvg_id: `c${i}` })),
  };
}

const env = serverAndBrowser({ TARVIX_ALLOW_PRIVATE_UPSTREAMS: '127.0.0.1' }, (dir) => {
  const small = playlist('small', SMALL);
  const big = playlist('big', BIG);
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'store.json'), JSON.stringify({
    users: { mia: { username: 'mia', password: 'pw-mia', name: 'Mia' } },
    videos: {},
    iptv_playlists: [small.playlist, big.playlist],
    iptv_channels: [...small.channels, ...big.channels],
  }));
});

// Opens a playlist's guide and waits for its grid.
async function openGrid(viewport, id) {
  const page = await newPage(env.browser, viewport);
  page.outside = await loopbackOnly(page.context());
  const res = await page.goto(`${env.server.url}/iptv/guide/${id}`);
  assert.equal(res.status(), 200);
  await page.waitForSelector('#guide-grid[data-ready="1"]');
  return page;
}

// Where the focus is: { row, col, now, start, id } of the focused cell, or null.
function focused(page) {
  return page.evaluate(() => {
    const c = document.activeElement;
    if (!c || !c.classList.contains('gg-cell')) return null;
    return { row: Number(c.closest('.gg-row').dataset.row), col: Number(c.dataset.col),
      now: c.hasAttribute('data-now'), start: Number(c.dataset.start), id: c.dataset.ch };
  });
}

// Presses `key` until the focused cell is on now or not (`wantNow`); gives that cell.
async function pressUntil(page, key, wantNow) {
  for (let i = 0; i < 20; i++) {
    const f = await focused(page);
    if (f && f.now === wantNow) return f;
    await page.keyboard.press(key);
  }
  throw new Error(`no ${wantNow ? 'current' : 'later'} programme reached with ${key}`);
}

describe('programme guide grid', () => {
  // The server fetches both guides at start; the pages show them once they are in.
  before(async () => {
    for (const ch of ['small-0', 'big-0']) {
      for (let i = 0; ; i++) {
        const doc = await (await fetch(`${env.server.url}/iptv/epg.json?ch=${ch}`)).json();
        if (doc.now) break;
        assert.ok(i < 600, `the guide of ${ch} did not load`);
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  });

  for (const [name, viewport] of [
    ['phone', { width: 390, height: 844 }],
    ['tv', { width: 1920, height: 1080 }],
  ]) {
    test(`is walked with the keyboard on a ${name} screen`, async () => {
      const page = await openGrid(viewport, 'small');
      const grid = page.locator('#guide-grid');
      assert.equal(await grid.getAttribute('data-rows'), String(SMALL));
      assert.equal(await page.locator('#guide-table').isHidden(), true);
      // The Part's table of now and next stays in the page, one row per channel.
      assert.equal(await page.locator('tr.guide-row[data-id]').count(), SMALL);
      // Thirteen or twelve half-hour columns from the current half hour.
      const slots = await page.locator('.gg-slot').count();
      assert.ok(slots === 12 || slots === 13, `${slots} columns`);
      const { start, end } = await grid.evaluate((g) => ({ start: Number(g.dataset.start),
        end: Number(g.dataset.end) }));
      assert.equal(start % 1800, 0);
      assert.ok(start <= now + 5 && end >= now + 6 * 3600 - 5);
      // The now line sits inside the first column.
      const line = await page.locator('[data-now-line]').boundingBox();
      const first = await page.locator('.gg-slot').first().boundingBox();
      assert.ok(line.x >= first.x - 2 && line.x <= first.x + first.width + 2, 'now line');

      // The focus starts on what is on now on the first channel.
      let f = await focused(page);
      assert.deepEqual([f.row, f.col, f.now], [0, 0, true]);
      await shot(page, `iptv-guide-grid-${name}`);

      // Right moves along the channel, Down keeps to the time, Left comes back.
      await page.keyboard.press('ArrowRight');
      f = await focused(page);
      assert.deepEqual([f.row, f.col, f.now], [0, 1, false]);
      const later = f.start;
      await page.keyboard.press('ArrowDown');
      f = await focused(page);
      assert.equal(f.row, 1);
      const cell = await page.evaluate(() => {
        const c = document.activeElement;
        return { start: Number(c.dataset.start), stop: Number(c.dataset.stop) };
      });
      assert.ok(cell.start <= later && later < cell.stop, 'the programme on at the same time');
      // Enter on a programme that has not begun stays on the guide.
      await pressUntil(page, 'ArrowRight', false);
      await page.keyboard.press('Enter');
      assert.match(new URL(page.url()).pathname, /^\/iptv\/guide\//);

      // Page Down moves by a screen of channels, and the focused cell is in view.
      const perScreen = await page.evaluate(() => {
        const s = document.getElementById('gg-scroller');
        const rowH = document.querySelector('.gg-row').getBoundingClientRect().height;
        const headH = document.querySelector('.gg-head').getBoundingClientRect().height;
        return Math.max(1, Math.floor((s.clientHeight - headH) / rowH));
      });
      await page.keyboard.press('PageDown');
      f = await focused(page);
      assert.equal(f.row, Math.min(SMALL - 1, 1 + perScreen));
      assert.equal(await page.locator('.gg-cell:focus').isVisible(), true);
      await page.keyboard.press('PageUp');
      assert.equal((await focused(page)).row, 1);

      // Enter on what is on now plays that channel.
      f = await pressUntil(page, 'ArrowLeft', true);
      assert.equal(f.id, 'small-1');
      assert.deepEqual(page.problems, []);
      assert.deepEqual(page.outside, []);
      await Promise.all([page.waitForURL(/\/iptv\/ch\//), page.keyboard.press('Enter')]);
      assert.equal(new URL(page.url()).pathname, `/iptv/ch/${f.id}`);
      await page.context().close();
    });
  }

  test('a desktop screen shows the grid beside the channel names', async () => {
    const page = await openGrid({ width: 1280, height: 800 }, 'small');
    await shot(page, 'iptv-guide-grid-desktop');
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 1280, `page is ${width}px wide`);
    // The channel names stay in view when the grid scrolls sideways.
    const name = page.locator('.gg-row[data-row="0"] .gg-chan');
    const before = await name.boundingBox();
    await page.locator('#gg-scroller').evaluate((s) => { s.scrollLeft = 600; });
    await page.waitForFunction(() => document.getElementById('gg-scroller').scrollLeft > 0);
    assert.equal((await name.boundingBox()).x, before.x);
    // The page's arrow keys lead into the grid from the button above it, and Up from the first
    // channel leads out again.
    const inGrid = () => page.evaluate(
      () => document.getElementById('gg-scroller').contains(document.activeElement));
    await page.getByRole('link', { name: 'Channels' }).focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await inGrid(), true);
    await page.locator('.gg-row[data-row="0"] .gg-cell').first().focus();
    await page.keyboard.press('ArrowUp');
    assert.equal(await inGrid(), false);
    await page.getByRole('link', { name: 'Set-up guide' }).focus();
    await page.keyboard.press('ArrowUp');
    assert.equal(await inGrid(), true);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a finger scrolls the grid on a phone, which draws the channels it reaches', async () => {
    const context = await env.browser.newContext({ viewport: { width: 390, height: 844 },
      hasTouch: true, isMobile: true });
    const outside = await loopbackOnly(context);
    const page = await context.newPage();
    await page.goto(`${env.server.url}/iptv/guide/big`);
    await page.waitForSelector('#guide-grid[data-ready="1"]');
    const scroller = page.locator('#gg-scroller');
    const box = await scroller.boundingBox();
    const cdp = await context.newCDPSession(page);
    // Swipes up and to the left, as a finger makes them.
    const x = box.x + box.width * 0.8;
    const y = box.y + box.height * 0.8;
    async function swipe(dx, dy) {
      const touch = (type, i) => cdp.send('Input.dispatchTouchEvent', { type,
        touchPoints: type === 'touchEnd' ? [] : [{ x: x + dx * i, y: y + dy * i }] });
      await touch('touchStart', 0);
      for (let i = 1; i <= 20; i++) await touch('touchMove', i / 20);
      await touch('touchEnd', 0);
    }
    await swipe(0, -400);
    await swipe(-200, 0);
    const at = await scroller.evaluate((s) => ({ top: s.scrollTop, left: s.scrollLeft,
      row: document.querySelector('.gg-row').getBoundingClientRect().height }));
    assert.ok(at.top > 300 && at.left > 30, `scrolled to ${at.left}, ${at.top}`);
    const reached = Math.floor(at.top / at.row) + 2;
    await page.waitForSelector(`.gg-row[data-row="${reached}"]`);
    assert.ok(await page.locator('.gg-row').count() < 60);
    await shot(page, 'iptv-guide-grid-phone-scrolled');
    assert.deepEqual(outside, []);
    await context.close();
  });

  for (const [name, viewport] of [
    ['phone', { width: 390, height: 844 }],
    ['tv', { width: 1920, height: 1080 }],
  ]) {
    test(`the IPTV pages link the programme guide on a ${name} screen`, async () => {
      const page = await newPage(env.browser, viewport);
      await loopbackOnly(page.context());
      const guideLink = page.getByRole('link', { name: 'Programme guide' });
      await page.goto(`${env.server.url}/iptv`);
      await shot(page, `iptv-start-guide-links-${name}`);
      // One beside every live playlist.
      assert.equal(await guideLink.count(), await page.locator('.iptv-live a.playlist').count());
      assert.equal(await page.locator('a.playlist-guide[href="/iptv/guide/small"]').count(), 1);
      for (const target of ['/iptv/small', '/iptv/ch/small-3']) {
        await page.goto(`${env.server.url}${target}`);
        await shot(page, `iptv-guide-link-${target.split('/')[2]}-${name}`);
        assert.equal(await guideLink.isVisible(), true, target);
        await Promise.all([page.waitForURL(/\/iptv\/guide\/small$/), guideLink.click()]);
        await page.waitForSelector('#guide-grid[data-ready="1"]');
      }
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `page is ${width}px wide`);
      await page.context().close();
    });
  }

  test('2,000 channels keep only the rows near the screen in the page', async () => {
    const page = await openGrid({ width: 1920, height: 1080 }, 'big');
    assert.equal(await page.locator('#guide-grid').getAttribute('data-rows'), String(BIG));
    const count = () => page.locator('.gg-row').count();
    assert.ok(await count() < 60, `${await count()} rows at the top`);
    // Scrolling to the end draws the last channels, still only a few rows.
    await page.locator('#gg-scroller').evaluate((s) => { s.scrollTop = s.scrollHeight; });
    await page.waitForSelector(`.gg-row[data-row="${BIG - 1}"]`);
    assert.ok(await count() < 60, `${await count()} rows at the end`);
    await shot(page, 'iptv-guide-grid-2000-tv');
    // The remote reaches the end as well, a screen at a time.
    await page.locator('#gg-scroller').evaluate((s) => { s.scrollTop = 0; });
    await page.locator('.gg-row[data-row="0"] .gg-cell').first().focus();
    for (let i = 0; i < 3; i++) await page.keyboard.press('PageDown');
    const f = await focused(page);
    assert.ok(f.row >= 15, `row ${f.row} after three pages`);
    assert.ok(await count() < 60, `${await count()} rows after paging`);
    assert.deepEqual(page.problems, []);
    assert.deepEqual(page.outside, []);
    await page.context().close();
  });
});
