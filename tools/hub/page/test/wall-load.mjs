// By hand (bench/fleet/run.sh --browsers B): the dashboard open in B browser contexts at once, each
// in a window large enough to show every card, for S seconds. Prints per page the thumbnails it
// loaded per second, as JSON. The hub's CPU and memory meanwhile are measured beside it.
//   node wall-load.mjs URL B SECONDS
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startChromium } from './chromium.mjs';

const [url, count, seconds] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const scratch = mkdtempSync(join(tmpdir(), 'teskimgnet-wall-'));
const chrome = await startChromium(join(scratch, 'profile'));
try {
  const browser = await chromium.connectOverCDP(chrome.ws);
  const pages = [];
  for (let i = 0; i < count; i++) {
    const context = await browser.newContext({ viewport: { width: 1920, height: 1500 } });
    const page = await context.newPage();
    await page.goto(url);
    pages.push(page);
  }
  const loaded = () => Promise.all(pages.map((p) => p.evaluate(() =>
    [...document.querySelectorAll('#wall .card')].reduce((n, a) => n + Number(a.dataset.snapshots || 0), 0))));
  await new Promise((r) => setTimeout(r, 3000));
  const before = await loaded();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const after = await loaded();
  const cards = await pages[0].evaluate(() => document.querySelectorAll('#wall .card').length);
  const rates = after.map((n, i) => (n - before[i]) / seconds / cards);
  console.log(JSON.stringify({ pages: count, cards, thumbnails_per_card_per_s_min: Math.min(...rates).toFixed(2),
                               thumbnails_per_card_per_s_mean: (rates.reduce((a, b) => a + b, 0) / count).toFixed(2) }));
  await browser.close();
} finally {
  await chrome.stop();
  rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
