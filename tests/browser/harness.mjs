// Starts the real server in a scratch working directory and a headless
// Chromium to drive it. Screenshots go to TARVIX_SCREENSHOTS (printed).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const binary = process.env.TARVIX_BINARY || path.join(root, 'build', 'tarvix');

export const screenshotDir =
  process.env.TARVIX_SCREENSHOTS || fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-shots-'));
fs.mkdirSync(screenshotDir, { recursive: true });

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function waitForPort(port, child) {
  for (let i = 0; i < 250; i++) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 40));
  }
  throw new Error('server did not start');
}

// Starts tarvix with the given extra environment; returns { url, dir, stop }. `prepare(dir)`
// runs in the working directory before the server starts (to seed data/).
export async function startServer(env = {}, prepare = null) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-browser-'));
  fs.cpSync(path.join(root, 'templates'), path.join(dir, 'templates'), { recursive: true });
  fs.cpSync(path.join(root, 'static'), path.join(dir, 'static'), { recursive: true });
  if (prepare) await prepare(dir);
  const port = await freePort();
  const child = spawn(binary, [], {
    cwd: dir,
    env: { PATH: process.env.PATH, HOME: dir, PORT: String(port), ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  await waitForPort(port, child);
  return {
    url: `http://127.0.0.1:${port}`,
    dir,
    stderr: () => stderr,
    stop: async () => {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Playwright gives every launch a fresh, empty profile directory of its own.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

// A page that records console errors and failed requests.
export async function newPage(browser, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (m) => {
    // Failed loads are reported with their address below.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) {
      page.problems.push(`console: ${m.text()}`);
    }
  });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) page.problems.push(`${r.status()} ${r.url()}`); });
  return page;
}

export async function shot(page, name) {
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// One server and one browser for a whole test file: `env.server` and
// `env.browser` are set before the tests run and stopped after them.
export function serverAndBrowser(serverEnv = {}, prepare = null) {
  const env = {};
  before(async () => {
    env.server = await startServer(serverEnv, prepare);
    env.browser = await launchBrowser();
    console.log(`# screenshots: ${screenshotDir}`);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}
