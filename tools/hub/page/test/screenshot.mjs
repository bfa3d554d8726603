// The documentation's dashboard picture, of a real hub in front of a small fleet (screenshots.sh
// starts it):
//   node screenshot.mjs pictures DIR      a photo-like JPEG (drawn by chromium) and a 12-bit PGM
//   node screenshot.mjs wait URL N        until N cards of the dashboard at URL have a thumbnail
//   node screenshot.mjs shoot URL FILE    the dashboard, 1000 x 316, once every up card is live
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startChromium } from './chromium.mjs';
import { ringsPgm } from '../../../web/test/pictures.mjs';

const [mode, arg, out] = process.argv.slice(2);
const scratch = mkdtempSync(join(tmpdir(), 'teskimgnet-shot-'));
const chrome = await startChromium(join(scratch, 'profile'));
const browser = await chromium.connectOverCDP(chrome.ws);

async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

try {
  const page = await browser.newPage({ viewport: { width: 1000, height: mode === 'shoot' ? 316 : 560 } });
  if (mode === 'pictures') {
    // A dock at dusk: sky, water, cranes and lights, 800 x 600, as a camera's JPEG.
    const jpeg = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 800;
      c.height = 600;
      const g = c.getContext('2d');
      const sky = g.createLinearGradient(0, 0, 0, 380);
      sky.addColorStop(0, '#1b2a4a');
      sky.addColorStop(0.7, '#c8705a');
      sky.addColorStop(1, '#f2c27b');
      g.fillStyle = sky;
      g.fillRect(0, 0, 800, 380);
      const sea = g.createLinearGradient(0, 380, 0, 600);
      sea.addColorStop(0, '#3a4a66');
      sea.addColorStop(1, '#0c1424');
      g.fillStyle = sea;
      g.fillRect(0, 380, 800, 220);
      g.fillStyle = '#101418';
      for (const [x, h] of [[90, 230], [300, 280], [560, 250]]) {
        g.fillRect(x, 380 - h, 14, h);
        g.fillRect(x - 40, 380 - h, 170, 10);
        g.fillRect(x + 110, 380 - h, 4, 120);
      }
      g.fillRect(0, 360, 800, 22);
      for (let i = 0; i < 40; i++) {
        g.fillStyle = ['#ffd27a', '#ff9a5a', '#fff3c4'][i % 3];
        g.fillRect(20 * i + 7, 366 + (i % 2) * 6, 4, 4);
        g.globalAlpha = 0.35;
        g.fillRect(20 * i + 6, 390 + (i % 5) * 9, 6, 30);
        g.globalAlpha = 1;
      }
      return c.toDataURL('image/jpeg', 0.9).split(',')[1];
    });
    writeFileSync(join(arg, 'dock.jpg'), Buffer.from(jpeg, 'base64'));
    writeFileSync(join(arg, 'rings12.pgm'), ringsPgm(640, 480));
  } else {
    await page.goto(arg);
    const live = () => page.evaluate(() => [...document.querySelectorAll('#wall .card')]
      .filter((a) => Number(a.dataset.snapshots || 0) > 0).length);
    const want = mode === 'wait' ? Number(out) : 0;
    if (mode === 'wait') await until(`${want} thumbnails`, async () => (await live()) >= want);
    else {
      await until('the up cards live', async () => (await live()) >= 3);
      await page.waitForTimeout(2500);  // a second thumbnail each, and the kinds in words
      await page.screenshot({ path: out });
    }
  }
} finally {
  await browser.close();
  await chrome.stop();
  try {
    rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    // chromium's last writes to its profile: the scratch directory is left to the system.
  }
}
