// Steps the IPTV browser tests share: signing in through the form and importing a playlist.

// Signs in at the server `url` as `user`.
export async function signIn(page, url, user, password) {
  await page.goto(`${url}/login`);
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/login')),
    page.getByRole('button', { name: 'Sign in' }).click()]);
}

// Imports the playlist at `address` through the form of the server `url`; gives the playlist
// page's address.
export async function importPlaylist(page, url, name, address) {
  await page.goto(`${url}/iptv/import`);
  await page.locator('#name').fill(name);
  await page.getByLabel('Playlist address').fill(address);
  await page.getByLabel('I have the right to use this playlist.').check();
  await Promise.all([page.waitForURL(/\/iptv\/[0-9a-f]{10}$/),
    page.getByRole('button', { name: 'Add playlist' }).click()]);
  return page.url();
}
