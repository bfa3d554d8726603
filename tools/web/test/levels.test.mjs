// Deep images in a real browser: a 12-bit ramp in 16-bit samples shown with auto levels is not black,
// manual levels and a colour map change the picture's pixels as asked, the histogram under the
// picture is that of the frame's samples, the minimap moves the view, and the first wheel notch keeps
// the pixel under the cursor. The pictures' pixels are read from screenshots.
//
// Run in a private namespace, like viewer.test.mjs:
//   scripts/in-private-ns.sh sh -c 'cd tools/web/test && BUILD=../../../build node --test levels.test.mjs'
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { assertBuilt, scratch, start, startServer, stopAll, waitFor } from './harness.mjs';
import { ringsPgm } from './pictures.mjs';
import { readoutAt, readoutValues, screenPoint, servedWindow, text, startViewer, waitWindow } from './viewer-page.mjs';

let browser;
let page;
let base;

const W = 320;
const H = 240;
// Left to right 0 to 4095, a little of y added so that rows differ: 12-bit data, as a camera gives.
const deepAt = (x, y) => Math.min(4095, Math.floor((x * 4096) / W) + (y % 8));
const isWhole = (w) => w[0] === 0 && w[1] === 0 && w[2] === W && w[3] === H;

function writeDeepRamp(path) {
  const pixels = Buffer.alloc(W * H * 2);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) pixels.writeUInt16BE(deepAt(x, y), (y * W + x) * 2);
  // maxval 65535: the samples are published as they are, not stretched to 16 bits.
  writeFileSync(path, Buffer.concat([Buffer.from(`P5\n${W} ${H}\n65535\n`), pixels]));
}

before(async () => {
  assertBuilt();
  writeDeepRamp(join(scratch, 'deep.pgm'));
  await startServer();
  await start('teskimgnet-publish', [join(scratch, 'deep.pgm')], /^published /m);
  ({ browser, page, base } = await startViewer());
  await page.goto(base);
  await waitWindow('the whole image', isWhole);
});

after(async () => {
  if (browser) await browser.close();
  await stopAll();
});

// The picture's pixels on screen: {at(x, y) -> [r, g, b]} for image pixel (x, y).
async function screenPixels() {
  const box = await page.locator('#picture').boundingBox();
  const png = PNG.sync.read(await page.screenshot({ clip: box }));
  const [wx, wy, ww, wh] = await servedWindow();
  return {
    png,
    at(x, y) {
      const px = Math.min(png.width - 1, Math.floor(((x - wx + 0.5) / ww) * png.width));
      const py = Math.min(png.height - 1, Math.floor(((y - wy + 0.5) / wh) * png.height));
      const i = (py * png.width + px) * 4;
      return [png.data[i], png.data[i + 1], png.data[i + 2]];
    },
  };
}

// Waits until the frame on screen was rendered with these levels (its X-Levels) and its JPEG shows.
async function waitLevels(lo, hi) {
  await waitFor(`levels ${lo}-${hi} on screen`, async () => {
    const d = await page.locator('#histogram').evaluate((el) => ({ ...el.dataset }));
    return Number(d.lo) === lo && Number(d.hi) === hi;
  });
  await page.waitForTimeout(300);  // the frame after it, decoded
}

const near = (got, want, tol, what) =>
  assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= tol), `${what}: ${got} on screen, ${want} expected`);

test('a 12-bit ramp is shown with auto levels: black to white, not black, and the readout keeps the samples', async () => {
  assert.equal(await page.locator('#levels').inputValue(), 'auto');
  const { png } = await screenPixels();
  const greys = [];
  for (let i = 0; i < png.data.length; i += 4) greys.push(png.data[i]);
  greys.sort((a, b) => a - b);
  const pct = (q) => greys[Math.floor(q * (greys.length - 1))];
  assert.ok(pct(0.05) < 30 && pct(0.95) > 225 && pct(0.5) > 90 && pct(0.5) < 165,
    `grey levels spread: 5 % ${pct(0.05)}, median ${pct(0.5)}, 95 % ${pct(0.95)}`);
  const r = await readoutAt(await screenPoint(250, 33));
  assert.deepEqual(readoutValues(r.text), { value: deepAt(250, 33), bits: 16 });
});

test('the histogram under the picture is that of the frame\'s samples, with the levels chosen', async () => {
  const d = await waitFor('the histogram', async () => {
    const v = await page.locator('#histogram').evaluate((el) => ({ ...el.dataset }));
    return v.frame ? v : null;
  });
  // The histogram.json the page reads, and the samples of its frame at once: the hub holds the last
  // second's frames while frame.bin is asked for, as the readout does.
  assert.equal((await fetch(`${base}frame.bin`)).status, 200);
  const h = await (await fetch(`${base}histogram.json`)).json();
  const res = await fetch(`${base}frame.bin?frame=${h.frame}`);
  assert.equal(res.status, 200);
  const buf = Buffer.from(await res.arrayBuffer());
  const samples = [];
  for (let o = 28; o < buf.length; o += 2) samples.push(buf.readUInt16LE(o));
  assert.equal(Number(d.count), samples.length);
  assert.equal(Number(d.min), Math.min(...samples));
  assert.equal(Number(d.max), Math.max(...samples));
  assert.equal(h.data_bits, 12);
  assert.deepEqual(h.range, [0, 4095]);
  const bins = new Array(h.bins.length).fill(0);
  for (const v of samples) bins[Math.floor(v / h.bin_width)]++;
  assert.deepEqual(h.bins, bins, 'bins of the frame\'s samples (the picture does not move)');
  // Auto: 0.5 % and 99.5 % of the samples.
  const sorted = [...samples].sort((a, b) => a - b);
  assert.ok(Math.abs(h.levels.lo - sorted[Math.ceil(0.005 * sorted.length) - 1]) <= 1, `lo ${h.levels.lo}`);
  assert.ok(Math.abs(h.levels.hi - sorted[Math.ceil(0.995 * sorted.length) - 1]) <= 1, `hi ${h.levels.hi}`);
  assert.match(await text('histogram-text'), /12-bit data in 16-bit samples/);
});

test('manual levels and a colour map change the picture as asked, and the URL says so', async () => {
  await page.selectOption('#levels', 'manual');
  await page.fill('#lo', '1000');
  await page.fill('#hi', '3000');
  await page.locator('#hi').press('Enter');
  await waitLevels(1000, 3000);
  await waitFor('the levels in the URL', () => decodeURIComponent(page.url()).includes('levels=1000,3000'));
  let px = await screenPixels();
  // Below LO black, above HI white, between in proportion (the JPEG within a few levels).
  for (const [x, want] of [[40, 0], [70, 0], [160, Math.round(((deepAt(160, 0) - 1000) * 255) / 2000)], [260, 255], [310, 255]])
    near(px.at(x, 0), [want, want, want], 8, `grey at x ${x} (sample ${deepAt(x, 0)})`);

  await page.selectOption('#cmap', 'viridis');
  await waitFor('the map in the URL', () => page.url().includes('cmap=viridis'));
  await waitFor('a colour picture', async () => {
    const [r, g, b] = (await screenPixels()).at(310, 0);
    return Math.abs(r - 253) < 20 && Math.abs(g - 231) < 20 && b < 90;
  });
  px = await screenPixels();
  // Viridis: dark violet at LO and below, teal at the middle, yellow at HI and above.
  near(px.at(40, 0), [68, 1, 84], 14, 'viridis below LO');
  near(px.at(Math.round((2000 * W) / 4096), 0), [33, 145, 140], 14, 'viridis at the middle');
  near(px.at(310, 0), [253, 231, 37], 14, 'viridis above HI');

  // Dragging the upper limit on the histogram to its middle sets it there.
  const bar = await page.locator('#histogram').boundingBox();
  const hiX = bar.x + (3000 / 4096) * bar.width;
  await page.mouse.move(hiX, bar.y + bar.height / 2);
  await page.mouse.down();
  await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2, { steps: 5 });
  await page.mouse.up();
  const upper = () => decodeURIComponent(page.url()).match(/levels=1000,(\d+)/)?.[1];
  const dragged = await waitFor('the dragged level in the URL', () => upper() !== '3000' && upper());
  assert.ok(Math.abs(Number(dragged) - 2048) < 60, `upper level ${dragged} after the drag to the middle`);

  // Back to auto and grey: the URL loses them again.
  await page.selectOption('#levels', 'auto');
  await page.selectOption('#cmap', 'grey');
  await waitFor('the plain URL', () => !page.url().includes('levels=') && !page.url().includes('cmap='));
});

test('the first wheel notch zooms 1.25x and keeps the pixel under the cursor exactly', async () => {
  await page.keyboard.press('Escape');
  await waitWindow('the whole image', isWhole);
  for (const [x, y] of [[250, 60], [20, 200]]) {
    await page.keyboard.press('Escape');
    await waitWindow('the whole image', isWhole);
    const at = await screenPoint(x, y);
    const before = await readoutAt(at);
    const zoom0 = parseFloat(await text('zoom'));
    await page.mouse.wheel(0, -100);
    await waitWindow('a zoomed window', (w) => !isWhole(w));
    const after = await readoutAt(at);
    assert.deepEqual([after.x, after.y], [before.x, before.y], `the pixel under the cursor at ${x},${y}`);
    const zoom1 = parseFloat(await text('zoom'));
    assert.ok(Math.abs(zoom1 / zoom0 - 1.25) < 0.02, `zoom ${zoom0} to ${zoom1}`);
  }
});

test('zoomed in, the minimap shows the whole image and a click on it moves the view there', async () => {
  await page.keyboard.press('Escape');
  await waitWindow('the whole image', isWhole);
  assert.ok(!(await page.locator('#minimap').isVisible()), 'no minimap for the whole image');
  await page.keyboard.press('+');
  await page.keyboard.press('+');
  const zoomed = await waitWindow('a zoomed window', (w) => w[2] <= W / 3);
  await waitFor('the minimap', () => page.locator('#minimap').isVisible());
  await waitFor('its picture', async () => (await page.locator('#minimap-picture').evaluate((el) => el.naturalWidth)) > 0);
  const map = await page.locator('#minimap').boundingBox();
  // A click near its bottom right corner: the view goes to the image's bottom right.
  await page.mouse.click(map.x + map.width * 0.95, map.y + map.height * 0.95);
  const moved = await waitWindow('the view at the bottom right', (w) => w[0] + w[2] >= W - 1 && w[1] + w[3] >= H - 1);
  assert.ok(moved[0] > zoomed[0] && moved[1] > zoomed[1], `from ${zoomed} to ${moved}`);
  const view = await page.locator('#minimap-view').boundingBox();
  assert.ok(view.x + view.width > map.x + map.width * 0.9, 'the outline follows the view');
  await waitFor('the moved view in the URL', () => decodeURIComponent(page.url()).includes(`window=${moved.join(',')}`));
});

test('paused while zoomed in, the page says so instead of the rate and lets the image server go; the minimap stays', async () => {
  assert.ok(await page.locator('#live-fps').isVisible());
  assert.ok(await page.locator('#minimap').isVisible(), 'zoomed in since the minimap test');
  await page.keyboard.press(' ');
  await waitFor('the pause', async () => /Paused at frame/.test(await text('state')));
  assert.ok(!(await page.locator('#live-fps').isVisible()), 'no rate while paused');
  // Neither the view's stream nor the minimap's, nor the histogram, keeps the image server.
  await waitFor('the image server to be let go', async () => (await (await fetch(base + 'status')).json()).upstream === 'idle', 8000);
  assert.ok((await page.locator('#minimap-picture').evaluate((el) => el.naturalWidth)) > 0, 'the minimap keeps its picture');
  await page.keyboard.press(' ');
  await waitFor('the rate again', () => page.locator('#live-fps').isVisible());
});

test('the screenshot of a deep image for the documentation', async () => {
  writeFileSync(join(scratch, 'rings.pgm'), ringsPgm(640, 480));
  await start('teskimgnet-publish', ['--replace', join(scratch, 'rings.pgm')], /^published /m);
  await page.goto(base + '?cmap=inferno');
  await waitFor('the rings', async () => (await text('image')).startsWith('640 × 480'));
  await page.setViewportSize({ width: 1000, height: 640 });
  const at = await screenPoint(330, 250);
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, -100);
  await waitWindow('a zoomed window', (w) => !isWhole(w));
  await readoutAt(at);
  await page.waitForTimeout(1500);  // the histogram of the zoomed view
  await page.screenshot({ path: join(process.env.SCREENSHOTS || scratch, 'viewer-deep.png') });
});
