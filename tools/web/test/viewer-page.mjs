// What the viewer's tests share: teskimgnet-web and chromium started with the page the functions here
// read: the info bar, the served window, where an image pixel is on screen, the readout under the
// cursor.
import { chromium } from 'playwright-core';
import { start, startChromium, waitFor } from './harness.mjs';

let page;

// teskimgnet-web on a free port and a browser with one 1000 x 700 page: {browser, page, base}.
export async function startViewer() {
  const web = await start('teskimgnet-web', ['--listen', '127.0.0.1:0'], /http:\/\/127\.0\.0\.1:(\d+)\//);
  const browser = await chromium.connectOverCDP(await startChromium());
  const context = browser.contexts()[0];
  page = context.pages()[0] ?? await context.newPage();
  await page.setViewportSize({ width: 1000, height: 700 });
  return { browser, page, base: `http://127.0.0.1:${web.match[1]}/` };
}

export const text = (id) => page.locator('#' + id).textContent();
export const frameShown = async () => Number(await text('frame'));

// The served window from the info bar: [x, y, w, h].
export async function servedWindow() {
  const m = (await text('window')).match(/^(\d+),(\d+) (\d+) × (\d+)/);
  return m ? m.slice(1).map(Number) : null;
}

export async function waitWindow(what, check) {
  return waitFor(what, async () => {
    const w = await servedWindow();
    return w && check(w) ? w : null;
  });
}

// The screen point of the middle of image pixel (x, y) in the picture on show.
export async function screenPoint(x, y) {
  const [wx, wy, ww, wh] = await servedWindow();
  const box = await page.locator('#picture').boundingBox();
  return { x: box.x + ((x - wx + 0.5) / ww) * box.width, y: box.y + ((y - wy + 0.5) / wh) * box.height };
}

// The readout once the mouse is at p and the values of the frame on screen are in.
export async function readoutAt(p) {
  await page.mouse.move(p.x + 7, p.y + 5);
  await page.mouse.move(p.x, p.y);
  return waitFor('the readout', async () => {
    const d = await page.locator('#readout').evaluate((el) => (el.hidden ? null : { ...el.dataset, text: el.textContent }));
    return d && d.frame ? { x: Number(d.x), y: Number(d.y), text: d.text } : null;
  });
}

// The values a readout shows: "R 12  G 34  B 56  8-bit" gives {R: 12, G: 34, B: 56, bits: 8}.
export function readoutValues(t) {
  const out = {};
  for (const [, name, v] of t.matchAll(/(R|G|B|value|plane \d) (\d+)/g)) out[name] = Number(v);
  out.bits = Number(t.match(/(\d+)-bit/)[1]);
  return out;
}
