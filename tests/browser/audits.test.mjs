// Accessibility and quality audits of the pages people land on: home, a watch page, the IPTV
// start page and the TV shelves. axe (injected into the page) must find nothing at laptop and TV
// sizes; Lighthouse runs once per page in one Chromium of its own, on this machine only, and
// each category must reach its floor (100 where the page allows it).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import * as chromeLauncher from 'chrome-launcher';
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';
import { newPage, serverAndBrowser, shot } from './harness.mjs';
import { loopbackOnly, manyTitles, media, seed, title } from './library-fixture.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const env = serverAndBrowser({}, (dir) => {
  const m = media();
  // Every poster here is real: a failing poster is the library's own fallback test, not an audit.
  const { titles, files } = manyTitles(12, m.posters);
  for (const t of titles) {
    if (t.thumb.endsWith('missing.jpg')) t.thumb = '';
    if (t.id === 'v003' || t.id === 'v008') t.shelf = 'series';
  }
  titles.push(title('clipa', {
    title: 'Harbour Lights at Dawn', description: 'A test pattern with a tone.', category: 'Shorts',
    views: 900, src: '/media/encoded/clipa/720.mp4', thumb: '/media/encoded/clipa/poster.jpg',
    created: 1800000000,
  }));
  files.clipa = { '720.mp4': m.mp4, 'poster.jpg': m.posters[0] };
  seed(dir, titles, files);
});

const PAGES = [['home', '/'], ['watch', '/watch/clipa'], ['iptv', '/iptv'], ['tv', '/tv']];
const SIZES = [['laptop', { width: 1366, height: 768 }], ['tv', { width: 1920, height: 1080 }]];

// Where a category cannot reach 100, the floor it holds and the reason stand here.
const FLOORS = {
  // Home's largest paint is a poster of its grid, lazily loaded as every card's is (the grid
  // holds up to 60); the simulated paint time of that poster swings between about 340 and
  // 1,030 ms from run to run on a shared machine, which scores 99 or 100.
  performance: { home: 99 },
  accessibility: {}, 'best-practices': {}, seo: {},
};

test('axe finds no violation on home, watch, IPTV and the TV shelves at laptop and TV sizes', async () => {
  const found = [];
  for (const [size, viewport] of SIZES) {
    const page = await newPage(env.browser, viewport);
    const outside = await loopbackOnly(page.context());
    for (const [name, where] of PAGES) {
      await page.goto(`${env.server.url}${where}`);
      await page.waitForLoadState('load');
      await page.addScriptTag({ content: axeSource });
      const result = await page.evaluate(async () => {
        // eslint-disable-next-line no-undef
        const r = await axe.run(document, { resultTypes: ['violations'] });
        return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      });
      console.log(`# axe ${name} at ${size}: ${result.length} violations`);
      found.push(...result.map((v) => `${name} at ${size}: ${v}`));
      if (name === 'tv') await shot(page, `audit-tv-${size}`);
    }
    assert.deepEqual(outside, []);
    await page.context().close();
  }
  assert.deepEqual(found, []);
});

function audit(chrome, where) {
  return lighthouse(`${env.server.url}${where}`, {
    port: chrome.port, output: 'json', logLevel: 'error', onlyCategories: Object.keys(FLOORS),
  }, desktopConfig);
}

const scoresOf = (run) => Object.fromEntries(Object.entries(run.lhr.categories)
  .map(([id, c]) => [id, Math.round(c.score * 100)]));

test('Lighthouse scores of home, watch, IPTV and the TV shelves', async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-lighthouse-'));
  const chrome = await chromeLauncher.launch({
    chromePath: process.env.CHROMIUM || '/usr/bin/chromium',
    userDataDir: profile,
    chromeFlags: [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-default-apps', '--disable-extensions', '--metrics-recording-only',
    ],
  });
  const low = [];
  try {
    for (const [name, where] of PAGES) {
      const started = Date.now();
      let run = await audit(chrome, where);
      let scores = scoresOf(run);
      // Performance is simulated from timings observed on a shared machine: a page that falls
      // short gets one more run (the first after Chromium starts pays for its start-up).
      if (Object.entries(scores).some(([id, score]) => score < (FLOORS[id][name] ?? 100))) {
        run = await audit(chrome, where);
        scores = scoresOf(run);
      }
      const lcp = Math.round(run.lhr.audits['largest-contentful-paint'].numericValue);
      console.log(`# lighthouse ${name}: ${JSON.stringify(scores)}, LCP ${lcp} ms, in ${Date.now() - started} ms`);
      for (const [id, score] of Object.entries(scores)) {
        const floor = FLOORS[id][name] ?? 100;
        if (score < floor) {
          const failed = run.lhr.categories[id].auditRefs
            .map((ref) => run.lhr.audits[ref.id])
            .filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode !== 'informative')
            .map((a) => a.id);
          low.push(`${name} ${id} ${score} < ${floor}: ${failed.join(', ')}`);
        }
      }
    }
  } finally {
    await chrome.kill();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  assert.deepEqual(low, []);
});
