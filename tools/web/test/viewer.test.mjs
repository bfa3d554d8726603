// The viewer's controls in a real browser, on pictures whose every pixel is known: the connecting
// state, the pixel readout at 8, 16 and 32 bits, the keys, the wheel zoom around the cursor, panning,
// double-click, Back and Forward, pause, the snapshot's name and samples, and a fleet's link and device
// menu. Also frame.bin itself.
//
// Run in a private namespace, like browser.test.mjs:
//   scripts/in-private-ns.sh sh -c 'cd tools/web/test && BUILD=../../../build node --test viewer.test.mjs'
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { assertBuilt, scratch, start, startServer, stop, stopAll, waitFor } from './harness.mjs';
import { frameShown, readoutAt, readoutValues, screenPoint, servedWindow, text, startViewer, waitWindow } from './viewer-page.mjs';

let browser;
let page;
let base;
let publisher;
let server;

const W = 320;
const H = 240;
// The 8-bit RGB ramp: every pixel tells where it is.
const rgbAt = (x, y) => [x & 255, y & 255, (x + 2 * y) & 255];
// The 16-bit grey ramp; published as gray32 a sample v becomes v * 0x10001.
const grey16At = (x, y) => (x * 199 + y * 7) & 0xffff;

function writeRgbRamp(path) {
  const pixels = Buffer.alloc(W * H * 3);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) pixels.set(rgbAt(x, y), (y * W + x) * 3);
  writeFileSync(path, Buffer.concat([Buffer.from(`P6\n${W} ${H}\n255\n`), pixels]));
}

function writeGreyRamp16(path) {
  const pixels = Buffer.alloc(W * H * 2);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) pixels.writeUInt16BE(grey16At(x, y), (y * W + x) * 2);
  writeFileSync(path, Buffer.concat([Buffer.from(`P5\n${W} ${H}\n65535\n`), pixels]));
}

async function publish(args) {
  if (publisher) await stop(publisher);
  publisher = (await start('teskimgnet-publish', args, /^published /m)).child;
}

before(async () => {
  assertBuilt();
  writeRgbRamp(join(scratch, 'rgb.ppm'));
  writeGreyRamp16(join(scratch, 'grey16.pgm'));
  // No image server yet: the first test watches the page wait for it.
  ({ browser, page, base } = await startViewer());
});

after(async () => {
  if (browser) await browser.close();
  await stopAll();
});

const isWhole = (w) => w[0] === 0 && w[1] === 0 && w[2] === W && w[3] === H;

test('while the image server is away the page says what it waits for, then shows the first frame', async () => {
  await page.goto(base);
  await waitFor('the connecting state', async () => /Connecting to the image server at 127\.0\.0\.1:2002/.test(await text('connecting')));
  assert.ok(await page.locator('#connecting').isVisible());
  server = await startServer();
  await publish([join(scratch, 'rgb.ppm')]);
  await waitFor('the picture', () => page.locator('#picture').isVisible());
  assert.ok(!(await page.locator('#connecting').isVisible()), 'the connecting state is gone once the picture shows');
  await waitWindow('the whole image', isWhole);
});

test('a large image: the page says it waits for the first frame of that size', async () => {
  await publish(['--type', 'rgb', '--pattern', '2400x1800', '--fps', '2']);
  const other = await browser.contexts()[0].newPage();
  try {
    // A slow line, so that the first frame takes seconds to come.
    const cdp = await other.context().newCDPSession(other);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: 40 * 1024, uploadThroughput: -1 });
    await other.goto(base);
    await waitFor('the wait for the first frame', async () =>
      /first frame of the 2400 × 1800 image/.test(await other.locator('#connecting').textContent()), 15000);
    assert.ok(!(await other.locator('#picture').isVisible()));
  } finally {
    await other.close();
  }
  await publish([join(scratch, 'rgb.ppm')]);
  await waitWindow('the ramp again', isWhole);
});

test('the readout gives the coordinates and the 8-bit values of the pixel under the cursor', async () => {
  for (const [x, y] of [[0, 0], [37, 201], [160, 120], [319, 239], [300, 5]]) {
    const r = await readoutAt(await screenPoint(x, y));
    assert.deepEqual([r.x, r.y], [x, y], `readout "${r.text}"`);
    const [R, G, B] = rgbAt(x, y);
    assert.deepEqual(readoutValues(r.text), { R, G, B, bits: 8 }, `readout "${r.text}" at ${x},${y}`);
  }
});

test('frame.bin is the exact reply of a held frame, and 410 once the frame is gone', async () => {
  const seq = await frameShown();
  const res = await fetch(`${base}frame.bin?frame=${seq}`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('x-frame'), String(seq));
  assert.equal(res.headers.get('x-window'), `0,0,${W},${H}`);
  const buf = Buffer.from(await res.arrayBuffer());
  const header = [0, 1, 2, 3, 4, 5, 6].map((i) => buf.readInt32LE(4 * i));
  assert.deepEqual(header, [28 + 3 * W * H, 0, 0, W, 3 * H, 1, 1]);
  for (const [x, y] of [[0, 0], [5, 7], [319, 239]])
    for (let p = 0; p < 3; p++) assert.equal(buf[28 + p * W * H + y * W + x], rgbAt(x, y)[p], `plane ${p} at ${x},${y}`);
  // A window and step name another view: frames are held per view.
  const zoomed = await fetch(`${base}frame.bin?window=10,20,30,40&step=2`);
  assert.equal(zoomed.status, 200);
  const z = Buffer.from(await zoomed.arrayBuffer());
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6].map((i) => z.readInt32LE(4 * i)), [28 + 3 * 15 * 20, 10, 20, 30, 120, 2, 2]);
  assert.equal(z[28 + 3 * 15 + 4], rgbAt(10 + 8, 20 + 6)[0]);
  // A second and more later the first is gone.
  await new Promise((r) => setTimeout(r, 1500));
  await waitFor('more frames', async () => (await frameShown()) > seq + 30);
  const gone = await fetch(`${base}frame.bin?frame=${seq}`);
  assert.equal(gone.status, 410);
  for (const q of ['frame=0', 'frame=x', 'frame=1&frame=2', 'frame=1&quality=5'])
    assert.equal((await fetch(`${base}frame.bin?${q}`)).status, 400, q);
});

test('the wheel zooms around the cursor, and a drag pans by as much as the mouse moved', async () => {
  await page.keyboard.press('Escape');
  await waitWindow('the whole image', isWhole);
  const at = await screenPoint(100, 80);
  const before = await readoutAt(at);
  await page.mouse.wheel(0, -400);
  const zoomed = await waitWindow('a zoomed window', (w) => w[2] < W * 0.6);
  const after = await readoutAt(at);
  assert.ok(Math.abs(after.x - before.x) <= 1 && Math.abs(after.y - before.y) <= 1,
    `under the cursor ${before.x},${before.y} before the wheel, ${after.x},${after.y} after it`);
  // The URL follows once the wheel has come to rest.
  await waitFor('the zoom in the URL', () => decodeURIComponent(page.url()).includes(`window=${zoomed.join(',')}`));

  // Dragged by (-120, -60) screen pixels: the pixel now under the cursor is the one that was that far
  // right and down of it.
  const box = await page.locator('#picture').boundingBox();
  const scale = box.width / zoomed[2];
  await page.mouse.down();
  await page.mouse.move(at.x - 120, at.y - 60, { steps: 6 });
  await page.mouse.up();
  await waitWindow('the panned window', (w) => w[0] > zoomed[0]);
  const far = { x: at.x - 120, y: at.y - 60 };
  const panned = await readoutAt(far);
  assert.ok(Math.abs(panned.x - before.x) <= 1 && Math.abs(panned.y - before.y) <= 1,
    `the pixel dragged to ${far.x},${far.y} is ${panned.x},${panned.y}, expected ${before.x},${before.y} (scale ${scale})`);
  const [R, G, B] = rgbAt(panned.x, panned.y);
  assert.deepEqual(readoutValues(panned.text), { R, G, B, bits: 8 });
});

test('double-click zooms in around the cursor; +, - and Esc zoom by steps and back to the whole image', async () => {
  await page.keyboard.press('Escape');
  await waitWindow('the whole image', isWhole);
  const at = await screenPoint(240, 60);
  await page.mouse.dblclick(at.x, at.y);
  const once = await waitWindow('the double-clicked zoom', (w) => Math.abs(w[2] - W / 2) <= 2 || Math.abs(w[3] - H / 2) <= 2);
  const under = await readoutAt(at);
  assert.ok(Math.abs(under.x - 240) <= 1 && Math.abs(under.y - 60) <= 1, `double-click kept 240,60 under the cursor: ${under.x},${under.y}`);
  await page.keyboard.press('+');
  const twice = await waitWindow('one step further', (w) => w[2] <= once[2] / 2 + 2 && w[2] < once[2]);
  await page.keyboard.press('-');
  await waitWindow('one step back', (w) => Math.abs(w[2] - once[2]) <= 2 && w[2] > twice[2]);
  await page.keyboard.press('-');
  await waitWindow('the whole image after zooming out', isWhole);
  await page.keyboard.press('+');
  await waitWindow('zoomed by a key', (w) => !isWhole(w));
  await page.keyboard.press('Escape');
  await waitWindow('the whole image on Esc', isWhole);
  assert.doesNotMatch(page.url(), /window=/);
});

test('Back and Forward step through the zooms, and a zoomed URL loads that view', async () => {
  const whole = page.url();
  await page.keyboard.press('+');
  const first = await waitWindow('the first zoom', (w) => !isWhole(w));
  const firstUrl = page.url();
  await page.keyboard.press('+');
  const second = await waitWindow('the second zoom', (w) => w[2] < first[2]);
  assert.notEqual(page.url(), firstUrl);
  await page.goBack();
  assert.equal(page.url(), firstUrl);
  await waitWindow('the first zoom again', (w) => w.join() === first.join());
  await page.goBack();
  assert.equal(page.url(), whole);
  await waitWindow('the whole image again', isWhole);
  await page.goForward();
  await waitWindow('the first zoom once more', (w) => w.join() === first.join());
  await page.goForward();
  await waitWindow('the second zoom once more', (w) => w.join() === second.join());
  // A bookmark of the zoom: a fresh load shows (at least) that window.
  const bookmark = page.url();
  await page.goto('about:blank');
  await page.goto(bookmark);
  await waitWindow('the bookmarked view', (w) => w[0] <= second[0] && w[1] <= second[1] &&
    w[0] + w[2] >= second[0] + second[2] && w[1] + w[3] >= second[1] + second[3] && w[2] < W);
  await page.keyboard.press('Escape');
  await waitWindow('the whole image', isWhole);
});

test('f toggles fullscreen, 1 shows one sample per screen pixel', async () => {
  await page.keyboard.press('f');
  await waitFor('fullscreen', () => page.evaluate(() => document.fullscreenElement !== null));
  await page.keyboard.press('f');
  await waitFor('fullscreen to end', () => page.evaluate(() => document.fullscreenElement === null));
  await page.keyboard.press('1');
  await waitFor('one to one', async () => {
    const box = await page.locator('#picture').boundingBox();
    return Math.abs(box.width - W) < 0.5 && Math.abs(box.height - H) < 0.5;
  });
  assert.match(await text('zoom'), /^1\.00× \(1:1\)/);
  await page.keyboard.press('Escape');
  await waitWindow('the whole image', isWhole);
});

// The snapshot the page saves, through the browser's download.
async function takeSnapshot() {
  const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('s')]);
  const path = join(scratch, 'download.png');
  await download.saveAs(path);
  return { name: download.suggestedFilename(), png: PNG.sync.read(readFileSync(path), { skipRescale: true }) };
}

test('space pauses and resumes; the snapshot is the frame on screen with exact samples, named after it', async () => {
  await page.keyboard.press(' ');
  await waitFor('the pause', async () => /Paused at frame/.test(await text('state')));
  const frozen = await frameShown();
  // Paused, the stream goes: the image server is let go, and no frame follows.
  await waitFor('the image server to be let go', async () => (await (await fetch(base + 'status')).json()).upstream === 'idle', 8000);
  assert.equal(await frameShown(), frozen);
  const r = await readoutAt(await screenPoint(33, 44));
  assert.equal(Number((await page.locator('#readout').getAttribute('data-frame'))), frozen);
  assert.deepEqual(readoutValues(r.text), { R: 33, G: 44, B: (33 + 88) & 255, bits: 8 });

  const t0 = new Date();
  const { name, png } = await takeSnapshot();
  const m = name.match(/^127\.0\.0\.1-2002_0-0-320x240_(\d{8}T\d{6}Z)\.png$/);
  assert.ok(m, `snapshot named ${name}`);
  const stampOf = (d) => d.toISOString().replace(/\.\d+Z$/, 'Z').replace(/[-:]/g, '');
  assert.ok(m[1] <= stampOf(t0), `named after the time the frame came (${m[1]}), not a later one (${stampOf(t0)})`);
  assert.deepEqual([png.width, png.height, png.depth], [W, H, 8]);
  for (let y = 0; y < H; y++)
    for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 4;
      const want = rgbAt(x, y);
      if (png.data[i] !== want[0] || png.data[i + 1] !== want[1] || png.data[i + 2] !== want[2])
        assert.fail(`snapshot pixel ${x},${y} is ${[...png.data.subarray(i, i + 3)]}, expected ${want}`);
    }

  await page.keyboard.press(' ');
  await waitFor('frames again', async () => (await frameShown()) > frozen);
  assert.equal(await text('state'), '');
});

test('16- and 32-bit images: the readout and the snapshot keep the samples at their depth', async () => {
  for (const [type, at] of [['gray16', (x, y) => grey16At(x, y)], ['gray32', (x, y) => grey16At(x, y) * 0x10001]]) {
    await publish(['--type', type, join(scratch, 'grey16.pgm')]);
    const bits = type === 'gray16' ? 16 : 32;
    await waitFor(`the ${type} image`, async () => (await text('image')).includes(`${bits}-bit`));
    for (const [x, y] of [[1, 2], [250, 190]]) {
      const r = await readoutAt(await screenPoint(x, y));
      assert.deepEqual([r.x, r.y], [x, y]);
      assert.deepEqual(readoutValues(r.text), { value: at(x, y), bits }, `${type} readout "${r.text}"`);
    }
    // Zoomed in, the snapshot holds the window on screen, and the name says which.
    await page.keyboard.press('+');
    const w = await waitWindow('a zoomed window', (v) => !isWhole(v));
    await waitFor('its frame', async () => (await page.locator('#picture').evaluate((el) => el.naturalWidth)) === w[2]);
    const { name, png } = await takeSnapshot();
    assert.match(name, new RegExp(`^127\\.0\\.0\\.1-2002_${w[0]}-${w[1]}-${w[2]}x${w[3]}_\\d{8}T\\d{6}Z\\.png$`));
    assert.deepEqual([png.width, png.height, png.depth], [w[2], w[3], 16]);
    for (const [x, y] of [[0, 0], [w[2] - 1, w[3] - 1], [3, 4]]) {
      // 32-bit samples keep their top 16 bits, as the server's snapshot.png does.
      const want = bits === 16 ? at(w[0] + x, w[1] + y) : at(w[0] + x, w[1] + y) >>> 16;
      assert.equal(png.data[(y * png.width + x) * 4], want, `${type} snapshot at ${x},${y}`);
    }
    await page.keyboard.press('Escape');
    await waitWindow('the whole image', isWhole);
  }
});

test('the screenshot for the documentation', async () => {
  await publish(['--type', 'rgb', '--pattern', '640x480', '--fps', '10']);
  await waitFor('the pattern', async () => (await text('image')).startsWith('640 × 480'));
  await page.setViewportSize({ width: 1000, height: 640 });
  const at = await screenPoint(400, 150);
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, -250);
  await waitWindow('a zoomed window', (w) => w[2] < 640);
  await readoutAt(at);
  // The minimap's stream has its first frame a moment after the zoom.
  await waitFor('the minimap\'s picture', async () => (await page.locator('#minimap-picture').evaluate((el) => el.naturalWidth)) > 0);
  await page.screenshot({ path: join(process.env.SCREENSHOTS || scratch, 'viewer.png') });
});

// The tests above run at pause 40; a server at pause 0 answers thousands of replies a second. The
// page shows its first frame as soon as it comes, and the readout finds the frame on screen.
test('at pause 0 the page shows the picture and the readout reads the frame on screen', async () => {
  await stop(server);
  server = await startServer('0');
  await publish([join(scratch, 'rgb.ppm')]);
  const t0 = Date.now();
  await page.goto(base);
  await waitFor('the picture', () => page.locator('#picture').isVisible());
  console.log(`# pause 0: the first frame on screen ${Date.now() - t0} ms after the page was asked for`);
  await page.setViewportSize({ width: 1000, height: 700 });
  await waitWindow('the whole image', isWhole);
  for (const [x, y] of [[0, 0], [160, 120], [319, 239]]) {
    const r = await readoutAt(await screenPoint(x, y));
    const [R, G, B] = rgbAt(x, y);
    assert.deepEqual(readoutValues(r.text), { R, G, B, bits: 8 }, `readout "${r.text}" at ${x},${y}`);
  }
  assert.equal((await fetch(`${base}frame.bin?frame=${await frameShown()}`)).status, 200, 'the frame on screen is held');
});

// A fleet's viewer: the hub with two devices, the image server here and one nobody listens for (the
// native ports are this namespace's).
test('in a fleet, the page links back to the dashboard and its device menu opens another device', async () => {
  const hub = await start('teskimgnet-hub', ['--device', 'line=127.0.0.1:2002,listen=127.0.0.1:2013',
    '--device', 'gone=127.0.0.1:1,listen=127.0.0.1:2014', '--http', '127.0.0.1:0'], /http:\/\/127\.0\.0\.1:(\d+)\//);
  const fleet = `http://127.0.0.1:${hub.match[1]}/`;
  // The dashboard's thumbnails try every device: the one nobody listens for is seen away.
  await page.goto(fleet);
  await waitFor('the away device', async () => {
    const list = (await (await fetch(fleet + 'devices.json')).json()).devices;
    return list.find((d) => d.name === 'gone')?.upstream === 'down';
  });
  await page.goto(fleet + 'd/line/');
  const menu = page.locator('#devices');
  await waitFor('the device menu', () => menu.isVisible());
  const options = await menu.locator('option').evaluateAll((os) => os.map((o) => [o.value, o.textContent, o.selected]));
  assert.deepEqual(options.map(([v, , s]) => [v, s]), [['line', true], ['gone', false]]);
  assert.equal(options[0][1], 'line', 'the device on show by its name');
  assert.match(options[1][1], /^gone — away: .+/);
  const bar = await page.locator('#bar').boundingBox();
  const snapshot = await page.locator('#snapshot').boundingBox();
  assert.ok(snapshot.y + snapshot.height <= bar.y + bar.height && snapshot.y < bar.y + 10, 'the bar is one line');
  await menu.selectOption('gone');
  await page.waitForURL(fleet + 'd/gone/');
  // Never seen: the page says whom it tries to reach, and why that fails.
  await waitFor('why it waits', async () => /image server at 127\.0\.0\.1:1…\n\(.+; trying again\)/.test(await text('connecting')));
  await page.locator('#fleet').click();
  await page.waitForURL(fleet);
  await waitFor('the dashboard', () => page.locator('#wall .card').first().isVisible());
  await stop(hub.child);
});
