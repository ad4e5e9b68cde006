// A library for the browser tests: short clips, an HLS rendition and posters made with ffmpeg on
// the spot, and titles written into data/store.json before the server starts. Nothing comes from
// outside the machine.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf';

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: 'inherit' });
}

// Poster backdrops: fractal and pattern sources look like artwork at a glance.
const POSTER_SOURCES = [
  'mandelbrot=s=640x360:start_x=-0.743643887037151:start_y=0.13182590420533:start_scale=0.002',
  'mandelbrot=s=640x360:start_x=-0.7454:start_y=0.1130:start_scale=0.0008:outer=normalized_iteration_count',
  'life=s=640x360:mold=10:ratio=0.15:death_color=#1d2b53:life_color=#ff77a8',
  'mandelbrot=s=640x360:start_x=-1.25066:start_y=0.02012:start_scale=0.0004',
  'cellauto=s=640x360:rule=110',
  'mandelbrot=s=640x360:start_x=-0.16:start_y=1.0405:start_scale=0.02:outer=normalized_iteration_count',
];

let made = null;

// Builds the media once per test process: { dir, mp4, mp4b, hls (folder), posters: [...] }.
export function media() {
  if (made) return made;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-media-'));
  const src = ['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine'];
  const enc = ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-preset', 'veryfast', '-c:a', 'aac'];
  ffmpeg([...src, '-t', '3', ...enc, '-movflags', '+faststart', path.join(dir, 'a.mp4')]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-f', 'lavfi', '-i',
    'sine=frequency=660', '-t', '3', ...enc, '-movflags', '+faststart', path.join(dir, 'b.mp4')]);
  const hls = path.join(dir, 'hls');
  fs.mkdirSync(hls);
  ffmpeg([...src, '-t', '3', ...enc, '-f', 'hls', '-hls_time', '1', '-hls_playlist_type', 'vod',
    '-hls_segment_filename', path.join(hls, 'seg%d.ts'), path.join(hls, 'index.m3u8')]);
  const posters = POSTER_SOURCES.map((source, i) => {
    const file = path.join(dir, `poster${i}.jpg`);
    ffmpeg(['-f', 'lavfi', '-i', source, '-frames:v', '1', '-q:v', '4', file]);
    return file;
  });
  made = { dir, mp4: path.join(dir, 'a.mp4'), mp4b: path.join(dir, 'b.mp4'), hls, posters };
  return made;
}

// A title record as data/store.json holds it.
export function title(id, fields = {}) {
  return {
    id, title: `Title ${id}`, description: '', channel: 'Tarvix Studio', category: 'Animation',
    duration: '0:03', views: 0, thumb: '', src: '', shelf: '', created: 1700000000, ...fields,
  };
}

// Writes data/store.json with the titles, after copying each title's files into
// data/encoded/<id>/ as given by `files` ({ id: { '720.mp4': source, ... } }).
export function seed(dir, titles, files = {}) {
  const data = path.join(dir, 'data');
  for (const [id, entries] of Object.entries(files)) {
    const folder = path.join(data, 'encoded', id);
    fs.mkdirSync(folder, { recursive: true });
    for (const [name, from] of Object.entries(entries)) {
      fs.cpSync(from, path.join(folder, name), { recursive: true });
    }
  }
  fs.mkdirSync(data, { recursive: true });
  const videos = Object.fromEntries(titles.map((t) => [t.id, t]));
  fs.writeFileSync(path.join(data, 'store.json'), JSON.stringify({ videos }));
}

const WORDS = ['Northern', 'Lights', 'Harbour', 'Tides', 'Paper', 'Moons', 'Glass', 'City',
  'Quiet', 'Engines', 'Salt', 'Roads', 'Orbit', 'Garden', 'Copper', 'Rain', 'Signal', 'Bloom'];
const CATEGORIES = ['Animation', 'Trailers', 'Documentary', 'Shorts', 'Music', 'Science',
  'Open Source', 'TV series'];

// n titles with varied names, categories, view counts and posters (one in seven has none and
// one in eleven a poster address that fails, to show the fallback tiles).
export function manyTitles(n, posters) {
  const titles = [];
  const files = {};
  for (let i = 0; i < n; i++) {
    const id = `v${String(i).padStart(3, '0')}`;
    const name = `${WORDS[i % WORDS.length]} ${WORDS[(i * 7 + 3) % WORDS.length]}`;
    let thumb = `/media/encoded/${id}/poster.jpg`;
    if (i % 7 === 6) thumb = '';
    else if (i % 11 === 10) thumb = `/media/encoded/${id}/missing.jpg`;
    else files[id] = { 'poster.jpg': posters[i % posters.length] };
    titles.push(title(id, {
      title: name,
      description: `${name}: a short film from the Tarvix test library.`,
      channel: ['Tarvix Studio', 'Open Reels', 'Night Owl Films'][i % 3],
      category: CATEGORIES[i % CATEGORIES.length],
      duration: `${1 + (i % 40)}:${String((i * 13) % 60).padStart(2, '0')}`,
      views: (i * 37) % 500,
      thumb,
      src: `/media/encoded/${id}/720.mp4`,
      created: 1700000000 + i * 3600,
    }));
  }
  return { titles, files };
}

// Every request that does not go to this machine is aborted, for every page of the context
// (frames included): embeds, game sites and thumbnail hosts are never reached.
export async function loopbackOnly(context) {
  const outside = [];
  await context.route('**', (route) => {
    const host = new URL(route.request().url()).hostname;
    if (host === '127.0.0.1' || host === 'localhost' || host === '[::1]') {
      return route.continue();
    }
    outside.push(route.request().url());
    return route.abort();
  });
  return outside;
}
