// The Apps page in headless Chromium: a member chooses playlists and a channel, puts them in
// order, copies the playlist address and sees its QR code; the playlist at that address lists
// the channels in that order, and new addresses replace the old ones.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { newPage, serverAndBrowser, shot } from './harness.mjs';

function seed(dir) {
  const channel = (id, list, name) => ({
    id, playlist_id: list, name, group: 'G', logo: '', url: `http://127.0.0.1:9/${id}.ts`, kind: 'live',
  });
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'store.json'), JSON.stringify({
    users: { mia: { username: 'mia', password: 'pw-mia', name: 'Mia', role: '' } },
    iptv_playlists: [
      { id: 'lista', name: 'List A', source: 'upload', kind: 'live', count: 2, owner: 'mia', created: 2 },
      { id: 'listb', name: 'List B', source: 'upload', kind: 'live', count: 1, owner: 'mia', created: 1 },
    ],
    iptv_channels: [
      channel('a1', 'lista', 'Alpha One'), channel('a2', 'lista', 'Alpha Two'),
      channel('b1', 'listb', 'Bravo One'),
    ],
  }));
}

const env = serverAndBrowser({}, seed);

async function channelsAt(url) {
  const res = await fetch(url);
  if (res.status !== 200) return res.status;
  return (await res.text()).split('\n').filter((l) => l.startsWith('#EXTINF')).map((l) => l.slice(l.lastIndexOf(',') + 1));
}

describe('Apps page', () => {
  test('choose, order, copy and renew', async () => {
    const page = await newPage(env.browser);
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.url });
    await page.goto(`${env.server.url}/login?next=/iptv/apps`);
    await page.getByLabel('User name').fill('mia');
    await page.getByLabel('Password').fill('pw-mia');
    await Promise.all([page.waitForURL('**/iptv/apps'), page.getByRole('button', { name: 'Sign in' }).click()]);

    const add = async (item) => {
      await Promise.all([page.waitForLoadState('load'),
        page.locator(`[data-apps-offer="${item}"] button`).click()]);
    };
    await add('p:listb');
    await add('p:lista');
    await page.getByLabel('Find a channel').fill('alpha two');
    await Promise.all([page.waitForLoadState('load'), page.getByRole('button', { name: 'Find' }).click()]);
    await add('c:a2');
    // List A first.
    await Promise.all([page.waitForLoadState('load'),
      page.locator('[data-apps-item="p:lista"]').getByRole('button', { name: 'Move up' }).click()]);
    assert.deepEqual(await page.locator('[data-apps-item]').evaluateAll((els) => els.map((e) => e.dataset.appsItem)),
      ['p:lista', 'p:listb', 'c:a2']);

    const m3u = await page.locator('[data-apps-m3u]').inputValue();
    assert.match(m3u, /\/iptv\/out\/[0-9a-f]{32}\.m3u$/);
    assert.ok(await page.locator('[data-apps-qr] svg.qr').isVisible());
    await page.locator('[data-copy="apps-m3u"]').click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), m3u);
    assert.deepEqual(await channelsAt(m3u), ['Alpha One', 'Alpha Two', 'Bravo One']);
    await shot(page, 'iptv-apps');

    await Promise.all([page.waitForLoadState('load'),
      page.getByRole('button', { name: 'Make new addresses' }).click()]);
    const renewed = await page.locator('[data-apps-m3u]').inputValue();
    assert.notEqual(renewed, m3u);
    assert.equal(await channelsAt(m3u), 404);
    assert.deepEqual(await channelsAt(renewed), ['Alpha One', 'Alpha Two', 'Bravo One']);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
