// The viewer page in a real browser: headless chromium loads it while teskimgnet-publish serves a known
// picture; a screenshot must show that picture, and a rectangle dragged with Shift must zoom into it.
// Also: the stream embedded in another page, the page while the image server is away and once it is
// back, leaving the page (the image server is let go), and a zoom on two planes shown stacked.
//
// Starts the image server, the publisher and teskimgnet-web from BUILD (default: build) itself, so run
// it in a private namespace (scripts/in-private-ns.sh): the server takes the fixed port and FIFO path.
//   scripts/in-private-ns.sh sh -c 'cd tools/web/test && BUILD=../../../build npm test'
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { PNG } from 'pngjs';
import { assertBuilt, scratch, start, startChromium, startServer, stop, stopAll, waitFor } from './harness.mjs';

let browser;
let page;
let base;

// The known picture: four quadrants, red, green / blue, white.
const W = 320;
const H = 240;
const QUADRANTS = [
  { name: 'top left', rgb: [255, 0, 0] },
  { name: 'top right', rgb: [0, 255, 0] },
  { name: 'bottom left', rgb: [0, 0, 255] },
  { name: 'bottom right', rgb: [255, 255, 255] },
];

// The same colours turned by half a turn: what the server serves once it is back.
const TURNED = [QUADRANTS[3], QUADRANTS[2], QUADRANTS[1], QUADRANTS[0]];

function quadrantAt(x, y, quadrants = QUADRANTS) {
  return quadrants[(y < H / 2 ? 0 : 2) + (x < W / 2 ? 0 : 1)];
}

function writeKnownPicture(path, quadrants) {
  const header = Buffer.from(`P6\n${W} ${H}\n255\n`);
  const pixels = Buffer.alloc(W * H * 3);
  for (let y = 0; y < H; y++)
    for (let x = 0; x < W; x++) pixels.set(quadrantAt(x, y, quadrants).rgb, (y * W + x) * 3);
  writeFileSync(path, Buffer.concat([header, pixels]));
}

let server;
let publisher;

async function publishPicture(name, quadrants) {
  const picture = join(scratch, name);
  writeKnownPicture(picture, quadrants);
  publisher = (await start('teskimgnet-publish', [picture], /^published /m)).child;
}

before(async () => {
  assertBuilt();
  server = await startServer();
  await publishPicture('known.ppm', QUADRANTS);
  const web = await start('teskimgnet-web', ['--listen', '127.0.0.1:0'], /http:\/\/127\.0\.0\.1:(\d+)\//);
  base = `http://127.0.0.1:${web.match[1]}/`;

  browser = await chromium.connectOverCDP(await startChromium());
  const context = browser.contexts()[0];
  page = context.pages()[0] ?? await context.newPage();
  await page.setViewportSize({ width: 1100, height: 900 });
});

after(async () => {
  if (browser) await browser.close();
  await stopAll();
});

// The screenshot's pixel at a point of the picture element, the point given as fractions of its size.
function pixelAt(png, box, fx, fy) {
  const x = Math.round(box.x + fx * box.width);
  const y = Math.round(box.y + fy * box.height);
  const i = (y * png.width + x) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2]];
}

function near(got, want, tolerance = 40) {
  return got.every((v, i) => Math.abs(v - want[i]) <= tolerance);
}

async function screenshot(name) {
  const buf = await page.screenshot({ path: join(process.env.SCREENSHOTS || scratch, name) });
  return PNG.sync.read(buf);
}

// The four quadrants of the picture on show in the screenshot, against those expected.
async function assertShows(quadrants, name) {
  const box = await page.locator('#picture').boundingBox();
  const png = await screenshot(name);
  for (const [fx, fy] of [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]]) {
    const q = quadrantAt(fx * W, fy * H, quadrants);
    const got = pixelAt(png, box, fx, fy);
    assert.ok(near(got, q.rgb), `${q.name} quadrant shows ${got}, expected ${q.rgb}`);
  }
}

const servedWindow = () => page.locator('#window').textContent();

// The served window must hold the dragged rectangle r, centred on it, and fill the stage in the
// direction that bounds the zoom: the page fits the rectangle and asks for all the stage shows.
function assertFramesRectangle(text, r) {
  const m = text.match(/^(\d+),(\d+) (\d+) × (\d+)/);
  assert.ok(m, `served window reads "${text}"`);
  const [x, y, w, h] = m.slice(1).map(Number);
  assert.ok(x <= r.x + 2 && y <= r.y + 2 && x + w >= r.x + r.w - 2 && y + h >= r.y + r.h - 2, `window ${text} holds ${JSON.stringify(r)}`);
  assert.ok(Math.abs(x + w / 2 - (r.x + r.w / 2)) <= 2 && Math.abs(y + h / 2 - (r.y + r.h / 2)) <= 2, `window ${text} centred on ${JSON.stringify(r)}`);
  assert.ok(Math.abs(w - r.w) <= 3 || Math.abs(h - r.h) <= 3, `window ${text} is the rectangle ${JSON.stringify(r)} in one direction`);
  return [x, y, w, h];
}

test('the page shows the published picture', async () => {
  await page.goto(base);
  await waitFor('the first frame', async () => (await servedWindow()).startsWith('0,0 320 × 240'));
  await waitFor('the picture to be drawn', () => page.evaluate(() => document.getElementById('picture').naturalWidth === 320));
  assert.match(await page.locator('#image').textContent(), /320 × 240, 3 planes, 8-bit/);
  assert.notEqual(await page.locator('#fps').textContent(), '–');
  await assertShows(QUADRANTS, 'whole.png');
});

test('dragging a rectangle with Shift held zooms into that window', async () => {
  const box = await page.locator('#picture').boundingBox();
  // From an eighth to five eighths of the width and height: the rectangle 40,30 160 × 120, whose
  // quadrant corner lies at three quarters of its width and height.
  await page.keyboard.down('Shift');
  await page.mouse.move(box.x + box.width / 8, box.y + box.height / 8);
  await page.mouse.down();
  await page.mouse.move(box.x + (5 * box.width) / 8, box.y + (5 * box.height) / 8, { steps: 5 });
  await page.mouse.up();
  await page.keyboard.up('Shift');

  const text = await waitFor('a new served window', async () => {
    const t = await servedWindow();
    return t.startsWith('0,0 320 × 240') ? null : t;
  });
  const [x, y, w, h] = assertFramesRectangle(text, { x: 40, y: 30, w: 160, h: 120 });
  // The stream's URL carries the window: the page's own URL shows it, for a bookmark.
  assert.match(decodeURIComponent(page.url()), new RegExp(`window=${x},${y},${w},${h}`));

  await waitFor('the zoomed picture', () => page.evaluate((ww) => document.getElementById('picture').naturalWidth === ww, w));
  const zoomed = await page.locator('#picture').boundingBox();
  const png = await screenshot('zoomed.png');
  const corner = [(W / 2 - x) / w, (H / 2 - y) / h];
  for (const [fx, fy] of [[0.4, 0.4], [0.9, 0.4], [0.4, 0.9], [0.9, 0.9]]) {
    const q = QUADRANTS[(fy < corner[1] ? 0 : 2) + (fx < corner[0] ? 0 : 1)];
    const got = pixelAt(png, zoomed, fx, fy);
    assert.ok(near(got, q.rgb), `zoomed picture shows ${got} at ${fx},${fy}, expected ${q.name}: ${q.rgb}`);
  }

  await page.locator('#whole').click();
  await waitFor('the whole picture again', async () => (await servedWindow()).startsWith('0,0 320 × 240'));
});

test('the stream embedded in another page shows the window and step its URL asks for', async () => {
  const other = await browser.contexts()[0].newPage();
  try {
    await other.setViewportSize({ width: 400, height: 300 });
    // The top right quadrant, green, at every second pixel: 80 × 60 pixels drawn at that size.
    await other.setContent(`<body style="margin:0;background:#000">
      <img id="embedded" src="${base}stream.mjpg?window=160,0,160,120&step=2&quality=90"></body>`);
    await waitFor('the embedded stream', () => other.evaluate(() => document.getElementById('embedded').naturalWidth === 80));
    const box = await other.locator('#embedded').boundingBox();
    assert.equal(box.width, 80);
    assert.equal(box.height, 60);
    const png = PNG.sync.read(await other.screenshot());
    for (const [fx, fy] of [[0.2, 0.2], [0.5, 0.5], [0.8, 0.8]]) {
      const got = pixelAt(png, box, fx, fy);
      assert.ok(near(got, QUADRANTS[1].rgb), `embedded stream shows ${got} at ${fx},${fy}, expected green`);
    }
  } finally {
    await other.close();
  }
});

test('the page says so while the image server is away, and shows its image once it is back', async () => {
  await stop(publisher);
  await stop(server);
  await waitFor('the banner', () => page.locator('#banner').isVisible());
  assert.match(await page.locator('#banner').textContent(), /image server at 127\.0\.0\.1:2002 is away/);
  await screenshot('away.png');

  server = await startServer();
  await publishPicture('turned.ppm', TURNED);
  await waitFor('the banner to go', async () => !(await page.locator('#banner').isVisible()));
  // The stream goes on in the same page: the picture turns to the one published now.
  let last;
  await waitFor('the new picture', async () => {
    try {
      await assertShows(TURNED, 'back.png');
      return true;
    } catch (e) {
      last = e;
      return false;
    }
  }).catch((e) => { throw last ?? e; });
});

test('a hidden page lets the image server go, and watches again once shown', async () => {
  const upstream = async () => (await (await fetch(base + 'status')).json()).upstream;
  assert.equal(await upstream(), 'up');
  // As the browser does it when the tab goes to the back or the window is minimized.
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { value: h, configurable: true });
    Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  // The stage resized just before: the view it asks for comes after the page is hidden, and must
  // wait for it to be shown rather than open a stream of its own.
  await page.setViewportSize({ width: 1000, height: 900 });
  await setHidden(true);
  await waitFor('the upstream connection to end', async () => (await upstream()) === 'idle', 5000);
  await page.setViewportSize({ width: 1100, height: 900 });
  await setHidden(false);
  await waitFor('the upstream connection again', async () => (await upstream()) === 'up');
  const seen = Number(await page.evaluate(() => lastFrame));
  await waitFor('new frames', async () => Number(await page.evaluate(() => lastFrame)) > seen);
});

test('leaving the page lets the image server go within seconds; coming back watches again', async () => {
  const upstream = async () => (await (await fetch(base + 'status')).json()).upstream;
  assert.equal(await upstream(), 'up');
  const left = Date.now();
  // Another page in the same tab: the viewer may stay in the back-forward cache, its stream must not.
  await page.goto('about:blank');
  // The linger of 2 s, and at most a second more to see that the browser has gone.
  await waitFor('the upstream connection to end', async () => (await upstream()) === 'idle', 5000);
  console.log(`upstream released ${Date.now() - left} ms after the page was left`);

  // Back from the back-forward cache fires no load event: wait for the navigation only.
  await page.goBack({ waitUntil: 'commit' });
  await waitFor('the upstream connection again', async () => (await upstream()) === 'up');
  await assertShows(TURNED, 'again.png');
});

test('on two planes shown one below the other, a Shift drag in the lower one zooms into that window', async () => {
  await stop(publisher);
  publisher = (await start('teskimgnet-publish', ['--type', '8', '--pattern', '320x240'], /^published /m)).child;
  await waitFor('the two planes', async () => /2 planes/.test(await page.locator('#image').textContent()));
  await page.locator('#whole').click();
  await waitFor('the whole picture', async () => (await servedWindow()).startsWith('0,0 320 × 240'));
  await waitFor('both planes drawn', () => page.evaluate(() => document.getElementById('picture').naturalHeight === 480));
  const box = await page.locator('#picture').boundingBox();
  // From a quarter to three quarters of the width, and from a tenth to four tenths of the lower plane.
  await page.keyboard.down('Shift');
  await page.mouse.move(box.x + box.width / 4, box.y + box.height * 0.55);
  await page.mouse.down();
  await page.mouse.move(box.x + (3 * box.width) / 4, box.y + box.height * 0.7, { steps: 5 });
  await page.mouse.up();
  await page.keyboard.up('Shift');
  const text = await waitFor('the zoomed window', async () => {
    const t = await servedWindow();
    return t.startsWith('0,0 320 × 240') ? null : t;
  });
  assertFramesRectangle(text, { x: 80, y: 24, w: 160, h: 72 });
  await page.locator('#whole').click();
});
