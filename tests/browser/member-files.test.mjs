// Files that members supplied, opened in headless Chromium: a page or a drawing with a script
// arrives as a download and its script never runs on the site; their pictures still show.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { serverAndBrowser } from './harness.mjs';

const script = '<script>document.title = "ran"; localStorage.setItem("ran", "yes")</script>';

const env = serverAndBrowser({}, (dir) => {
  const uploads = path.join(dir, 'data', 'uploads');
  fs.mkdirSync(uploads, { recursive: true });
  fs.writeFileSync(path.join(uploads, 'x.html'), `<!doctype html><title>page</title>${script}`);
  fs.writeFileSync(path.join(uploads, 'x.svg'),
    `<svg xmlns="http://www.w3.org/2000/svg">${script}</svg>`);
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=red:s=64x48',
    '-frames:v', '1', path.join(uploads, 'poster.png')]);
  assert.equal(r.status, 0, `ffmpeg: ${r.stderr}`);
});

describe('members\' files', () => {
  test('a page or a drawing is a download, and its script never runs', async () => {
    const context = await env.browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    for (const name of ['x.html', 'x.svg']) {
      const url = `${env.server.url}/media/${name}`;
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: 10000 }),
        page.goto(url).catch(() => null), // a download aborts the navigation
      ]);
      assert.equal(download.url(), url);
      assert.notEqual(page.url(), url, `${name} opened as a page`);
      assert.notEqual(await page.title(), 'ran', `${name} ran its script`);
    }
    // Nothing ran on the site's origin.
    await page.goto(`${env.server.url}/`);
    assert.equal(await page.evaluate(() => localStorage.getItem('ran')), null);
    await context.close();
  });

  test('their pictures still show on the site\'s pages', async () => {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    await page.goto(`${env.server.url}/`);
    const width = await page.evaluate(() => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(-1);
      img.src = '/media/poster.png';
    }));
    assert.equal(width, 64);
    await context.close();
  });
});
