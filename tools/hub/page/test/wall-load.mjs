// By hand (bench/fleet/run.sh --browsers B): the dashboard open in B browser pages at once, each
// in a window large enough to show every card, for S seconds. Prints per page the thumbnails it
// loaded per second, as JSON. The hub's CPU and memory meanwhile are measured beside it.
//   node wall-load.mjs URL B SECONDS
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startChromium } from './chromium.mjs';

const [url, count, seconds] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
// One browser process carries about five such pages (its network process moves every snapshot of
// its pages); more pages go into more processes, as more people's browsers would.
const PAGES_PER_BROWSER = 5;
const scratch = mkdtempSync(join(tmpdir(), 'teskimgnet-wall-'));
const chromes = [];
try {
  const pages = [];
  for (let b = 0; b * PAGES_PER_BROWSER < count; b++) {
    const chrome = await startChromium(join(scratch, `profile${b}`));
    chromes.push(chrome);
    const browser = await chromium.connectOverCDP(chrome.ws);
    for (let i = b * PAGES_PER_BROWSER; i < Math.min(count, (b + 1) * PAGES_PER_BROWSER); i++) {
      const context = await browser.newContext({ viewport: { width: 1920, height: 1500 } });
      const page = await context.newPage();
      await page.goto(url, { waitUntil: 'domcontentloaded', timeout: 60000 });
      pages.push(page);
    }
  }
  const loaded = () => Promise.all(pages.map((p) => p.evaluate(() =>
    [...document.querySelectorAll('#wall .card')].reduce((n, a) => n + Number(a.dataset.snapshots || 0), 0))));
  await new Promise((r) => setTimeout(r, 3000));
  const before = await loaded();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const after = await loaded();
  const cards = await pages[0].evaluate(() => document.querySelectorAll('#wall .card').length);
  const rates = after.map((n, i) => (n - before[i]) / seconds / cards);
  console.log(JSON.stringify({ pages: count, browsers: chromes.length, cards,
                               thumbnails_per_card_per_s_min: Math.min(...rates).toFixed(2),
                               thumbnails_per_card_per_s_mean: (rates.reduce((a, b) => a + b, 0) / count).toFixed(2) }));
} finally {
  for (const c of chromes) await c.stop();
  rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
