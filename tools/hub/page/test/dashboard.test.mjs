// The fleet dashboard in a real browser (Debian's chromium, headless, through playwright-core) at 50
// devices. Each device's picture (bench/fleet/picture.py) carries its number in eight black or white
// cells; the test reads them back out of every thumbnail, so a card showing another device's picture
// fails.
//
// Two modes:
//   - no HUB_URL: against a small fake of the hub (devices.json, snapshots, a viewer stub) that this
//     test serves itself, so the page is tested while the hub is not there; the fake also counts the
//     snapshot requests (the page's cost to the devices) and changes its list (SIGHUP, a device away).
//   - HUB_URL=http://127.0.0.1:8080/ FLEET_N=50: against a running hub whose devices are named dev1..devN
//     and publish picture N (bench/fleet/run.sh starts them and runs this test beside the hub).
// SCREENSHOT=FILE saves the wall as PNG (docs/dashboard.png).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startChromium } from './chromium.mjs';
import { PNG } from 'pngjs';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = resolve(here, '..');
const pictureTool = resolve(here, '../../../../bench/fleet/picture.py');
const hubUrl = process.env.HUB_URL || '';
const real = hubUrl !== '';
const N = Number(process.env.FLEET_N || 50);
const CELLS = JSON.parse(execFileSync('python3', [pictureTool, '--cells'], { encoding: 'utf8' }));
const scratch = mkdtempSync(join(tmpdir(), 'teskimgnet-dashboard-'));

let browser;
let chrome;
let base;
let fake;

// ---- the fake hub ---------------------------------------------------------------------------------

function picturePng(n) {
  const path = join(scratch, `p${n}.png`);
  execFileSync('python3', [pictureTool, String(n), path]);
  return PNG.sync.read(readFileSync(path));
}

// The picture sampled at a step, as the hub's snapshot at ?step=S would be.
function stepped(png, step) {
  const w = Math.ceil(png.width / step);
  const h = Math.ceil(png.height / step);
  const out = new PNG({ width: w, height: h });
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const s = ((y * step) * png.width + x * step) * 4;
      png.data.copy(out.data, (y * w + x) * 4, s, s + 4);
    }
  return PNG.sync.write(out);
}

function fakeDevice(n) {
  return { name: `dev${n}`, state: 'up', reason: '', width: CELLS.width, height: CELLS.height, image: '3 planes, 8-bit',
           planes: 3, bits: 8, fps: 25, clients: 1 };
}

function startFake(count) {
  const state = { devices: [], pictures: new Map(), requests: [] };
  for (let n = 1; n <= count + 1; n++) state.pictures.set(`dev${n}`, picturePng(n));
  for (let n = 1; n <= count; n++) state.devices.push(fakeDevice(n));
  for (const n of [7, 23])
    Object.assign(state.devices[n - 1], { state: 'away', reason: 'timed out', fps: 0, clients: 0, last_seen_ms: Date.now() - 150000 });
  // A 12-bit camera in 16-bit samples: the hub's snapshot says so in X-Data-Bits.
  Object.assign(state.devices[4], { planes: 1, bits: 16, image: '1 plane, 16-bit', dataBits: 12 });
  // Not connected because nobody watched it yet: shown normally, and the thumbnails wake it.
  Object.assign(state.devices[10], { state: 'away', reason: 'idle', fps: 0, clients: 0 });
  const files = { '/': 'dashboard.html', '/dashboard.js': 'dashboard.js', '/dashboard.css': 'dashboard.css' };
  const types = { html: 'text/html; charset=utf-8', js: 'text/javascript', css: 'text/css' };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://fake');
    if (files[url.pathname]) {
      const f = files[url.pathname];
      res.writeHead(200, { 'Content-Type': types[f.split('.').pop()] });
      res.end(readFileSync(join(pageDir, f)));
      return;
    }
    if (url.pathname === '/devices.json') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(JSON.stringify({ devices: state.devices }));
      return;
    }
    const m = url.pathname.match(/^\/d\/([A-Za-z0-9._-]+)\/(snapshot\.jpg)?$/);
    const dev = m && state.devices.find((d) => d.name === m[1]);
    if (m && dev && !m[2]) {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><title>viewer ${dev.name}</title>`);
      return;
    }
    if (m && dev) {
      const step = Number(url.searchParams.get('step') || 1);
      state.requests.push({ name: dev.name, step, at: Date.now() });
      if (dev.state !== 'up' && dev.reason !== 'idle') {
        res.writeHead(503, { 'Content-Type': 'text/plain' });
        res.end('image server unavailable\n');
        return;
      }
      // The fake serves PNG bytes under the JPEG name: the page only hands them to an <img>.
      res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store',
                           ...(dev.dataBits ? { 'X-Data-Bits': String(dev.dataBits) } : {}) });
      res.end(stepped(state.pictures.get(dev.name), step));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, state, port: server.address().port })));
}

// ---- the browser's side ---------------------------------------------------------------------------


async function newPage(width, height) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  await page.goto(base);
  return page;
}

async function waitFor(what, check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Per card: its name, state, the reason shown, the size line, and the number its thumbnail's cells
// spell (null while it has no picture).
function readWall(page, cells) {
  return page.evaluate((C) => {
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    return [...document.querySelectorAll('#wall .card')].map((a) => {
      const img = a.querySelector('img');
      let number = null;
      if (img.complete && img.naturalWidth > 0) {
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        ctx.drawImage(img, 0, 0);
        number = 0;
        const y = Math.floor(((C.cellTop + C.height) / 2 / C.height) * img.naturalHeight);
        for (let b = 0; b < C.cells; b++) {
          const x = Math.floor((((b + 0.5) * C.cellWidth) / C.width) * img.naturalWidth);
          const [r, g, bl] = ctx.getImageData(x, y, 1, 1).data;
          number = number * 2 + ((r + g + bl) / 3 > 128 ? 1 : 0);
        }
      }
      return {
        name: a.dataset.name,
        href: a.getAttribute('href'),
        state: a.querySelector('.state').textContent,
        reason: getComputedStyle(a.querySelector('.reason')).display === 'none' ? '' : a.querySelector('.reason').textContent,
        greyed: getComputedStyle(img).filter.includes('grayscale'),
        size: a.querySelector('.size').textContent,
        kind: a.querySelector('.kind').textContent,
        seen: a.querySelector('.fps').textContent,
        boxWidth: a.querySelector('.thumb').clientWidth,
        imgWidth: img.naturalWidth,
        number,
      };
    });
  }, cells);
}

before(async () => {
  if (!real) {
    fake = await startFake(N);
    base = `http://127.0.0.1:${fake.port}/`;
  } else {
    base = hubUrl;
  }
  chrome = await startChromium(join(scratch, 'profile'));
  browser = await chromium.connectOverCDP(chrome.ws);
});

after(async () => {
  if (browser) await browser.close();
  if (chrome) await chrome.stop();
  if (fake) fake.server.close();
  rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

test(`every one of ${N} devices shows its own picture, name, state and size`, async () => {
  const page = await newPage(2400, 1400);
  const awayNames = real ? [] : ['dev7', 'dev23'];
  const wall = await waitFor('every thumbnail', async () => {
    const w = await readWall(page, CELLS);
    const done = w.length === N && w.every((c) => awayNames.includes(c.name) || c.number !== null);
    return done ? w : null;
  }, 30000);
  assert.equal(wall.length, N);
  const byName = new Map(wall.map((c) => [c.name, c]));
  for (let n = 1; n <= N; n++) {
    const c = byName.get(`dev${n}`);
    assert.ok(c, `dev${n} has a card`);
    assert.equal(c.href, `d/dev${n}/`);
    assert.equal(c.size, `${CELLS.width}×${CELLS.height}`);
    if (!real) assert.equal(c.kind, n === 5 ? '1 plane, 12-bit data in 16-bit samples' : 'RGB, 8-bit', c.name);
    if (awayNames.includes(c.name)) {
      assert.deepEqual([c.state, c.reason, c.greyed, c.seen], ['away', 'timed out', true, 'last seen 2 min ago'], c.name);
    } else if (!real && c.name === 'dev11') {
      assert.deepEqual([c.state, c.reason, c.greyed, c.number], ['idle', '', false, n], c.name);
    } else {
      assert.deepEqual([c.state, c.reason, c.greyed, c.number], ['up', '', false, n], c.name);
      assert.ok(c.imgWidth <= 200, `${c.name}: a thumbnail of ${c.imgWidth} px was fetched`);
    }
  }
  const summary = await page.textContent('#summary');
  const idle = real ? 0 : 1;
  assert.equal(summary, `${N} devices, ${N - awayNames.length - idle} up, ${awayNames.length} away`);
  if (process.env.SCREENSHOT) {
    await page.setViewportSize({ width: 1200, height: 760 });
    await new Promise((r) => setTimeout(r, 1500));
    await page.screenshot({ path: process.env.SCREENSHOT });
  }
  await page.context().close();
});

test('a click on a card opens the device viewer', async () => {
  const page = await newPage(1280, 800);
  await page.waitForSelector('#wall .card[data-name="dev2"]');
  await Promise.all([page.waitForURL(/\/d\/dev2\/$/), page.click('#wall .card[data-name="dev2"]')]);
  const res = await page.evaluate(async () => (await fetch(location.href)).status);
  assert.equal(res, 200);
  await page.context().close();
});

test('the wall costs the devices about one small snapshot a second, and only for cards in sight', { skip: real && 'fake only' }, async () => {
  const page = await newPage(1280, 800);
  await waitFor('the first thumbnails', async () => (await readWall(page, CELLS)).some((c) => c.number !== null));
  await new Promise((r) => setTimeout(r, 1000));
  const from = Date.now();
  await new Promise((r) => setTimeout(r, 5000));
  const counts = new Map();
  for (const r of fake.state.requests.filter((q) => q.at >= from)) {
    counts.set(r.name, (counts.get(r.name) || 0) + 1);
    assert.equal(r.step, 2, `${r.name} asked at step ${r.step}: a 400-pixel-wide image at step 2 fits 200 px`);
  }
  fake.state.requests.length = 0;
  const inSight = await page.evaluate(() => [...document.querySelectorAll('#wall .card')]
    .filter((a) => a.getBoundingClientRect().top < innerHeight).map((a) => a.dataset.name));
  for (const name of inSight) {
    const n = counts.get(name) || 0;
    if (name === 'dev7' || name === 'dev23') assert.ok(n <= 2, `away ${name}: ${n} snapshots in 5 s`);
    else assert.ok(n >= 3 && n <= 7, `${name}: ${n} snapshots in 5 s, not about 5`);
  }
  const farAway = `dev${N}`;
  assert.ok(!inSight.includes(farAway));
  assert.ok(!counts.has(farAway), `${farAway} is far out of sight yet was fetched ${counts.get(farAway)} times`);
  await page.context().close();
});

test('thumbnails come small, medium or large, each as wide as its column, fetched at a step to match', { skip: real && 'fake only' }, async () => {
  const page = await newPage(1280, 800);
  await waitFor('the first thumbnails', async () => (await readWall(page, CELLS)).some((c) => c.number !== null));
  const widths = {};
  for (const size of ['small', 'large', 'medium']) {
    await page.click(`#sizes button[data-size="${size}"]`);
    assert.equal(new URL(page.url()).searchParams.get('size'), size === 'medium' ? null : size);
    const from = Date.now();
    await waitFor(`${size} thumbnails`, () => fake.state.requests.some((r) => r.at >= from && r.name === 'dev1'));
    const card = (await readWall(page, CELLS)).find((c) => c.name === 'dev1');
    widths[size] = card.boxWidth;
    const step = fake.state.requests.filter((r) => r.at >= from && r.name === 'dev1').pop().step;
    assert.equal(step, Math.ceil(CELLS.width / card.boxWidth), `${size}: step ${step} for a ${card.boxWidth} px box`);
  }
  assert.ok(widths.small < widths.medium && widths.medium < widths.large, `box widths ${JSON.stringify(widths)}`);
  assert.ok(widths.large >= 320 && widths.small >= 140, `box widths ${JSON.stringify(widths)}`);
  await page.context().close();
});

test('the wall follows the list: a device going away, one removed, one added', { skip: real && 'fake only' }, async () => {
  const page = await newPage(2400, 1400);
  await waitFor('dev3 up', async () => (await readWall(page, CELLS)).find((c) => c.name === 'dev3')?.number === 3);
  Object.assign(fake.state.devices[2], { state: 'away', reason: 'connect refused', fps: 0 });
  fake.state.devices.splice(N - 1, 1);
  fake.state.devices.push(fakeDevice(N + 1));
  const wall = await waitFor('the new list', async () => {
    const w = await readWall(page, CELLS);
    const added = w.find((c) => c.name === `dev${N + 1}`);
    return added && added.number === N + 1 && w.find((c) => c.name === 'dev3').greyed ? w : null;
  });
  const dev3 = wall.find((c) => c.name === 'dev3');
  assert.deepEqual([dev3.state, dev3.reason, dev3.number], ['away', 'connect refused', 3], 'the last picture stays, greyed');
  assert.equal(wall.length, N);
  assert.ok(!wall.some((c) => c.name === `dev${N}`));
  assert.equal(wall[wall.length - 1].name, `dev${N + 1}`, 'cards keep the order of the list');
  await page.context().close();
});
