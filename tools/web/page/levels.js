// The viewer's levels, colour map and histogram. The hub renders them (the browser gets 8-bit JPEG):
// this part only asks for them in the stream's URL (levels=auto|full|LO,HI, cmap=NAME), shows the
// samples of the view as a histogram (histogram.json, about once a second while live) with the limits
// of the frame on screen (its X-Levels), and lets the limits be dragged. The readout is untouched: it
// reads the true samples from frame.bin.
//
// Loaded before viewer.js, whose state (view, served, paused, ...) these functions use when called.
'use strict';

const HISTOGRAM_EVERY_MS = 1000;

let histogram = null;      // the last histogram.json answer
let histogramAt = 0;       // when it was asked for
let histogramBusy = false;
let limitDrag = null;      // {which: 'lo' | 'hi'} while a limit is dragged
let shownLevels = null;    // [lo, hi] of the frame on screen, or the dragged ones

// The levels a page URL or the controls give: null is the hub's default (auto above 8 bits, else full).
function readLevelsQuery(q) {
  const l = q.get('levels');
  view.levels = l === 'auto' || l === 'full' || /^\d+,\d+$/.test(l || '') ? l : null;
  view.cmap = q.get('cmap') || 'grey';
  const cmap = document.getElementById('cmap');
  if (![...cmap.options].some((o) => o.value === view.cmap)) view.cmap = 'grey';
  cmap.value = view.cmap;
  showLevelsMode();
}

function addLevelsQuery(q) {
  if (view.levels) q.set('levels', view.levels);
  if (view.cmap !== 'grey') q.set('cmap', view.cmap);
}

const deepImage = () => Boolean(image && image.bits > 8);

// The control names what is in force: the default is Auto for deep samples, Full for 8-bit ones.
function showLevelsMode() {
  const mode = view.levels === null ? (deepImage() || !image ? 'auto' : 'full')
    : view.levels.includes(',') ? 'manual' : view.levels;
  document.getElementById('levels').value = mode;
  document.getElementById('manual').hidden = mode !== 'manual';
  if (mode === 'manual') {
    // Not while somebody types a limit: every frame comes through here.
    const [lo, hi] = view.levels.split(',').map(Number);
    for (const [id, v] of [['lo', lo], ['hi', hi]]) {
      const input = document.getElementById(id);
      if (document.activeElement !== input) input.value = v;
    }
  }
}

function applyTone() {
  showLevelsMode();
  history.replaceState(historyState(), '', pageUrl());
  histogramAt = 0;
  if (!paused) restart();
  refreshMinimap();
}

function setManual(lo, hi) {
  const top = image ? 2 ** Math.min(image.bits, 32) - 1 : 65535;
  lo = Math.max(0, Math.min(Math.round(lo), top - 1));
  hi = Math.max(lo + 1, Math.min(Math.round(hi), top));
  view.levels = `${lo},${hi}`;
  shownLevels = [lo, hi];
  applyTone();
}

function installLevelsControls() {
  const select = document.getElementById('levels');
  select.addEventListener('change', () => {
    select.blur();
    if (select.value === 'manual') {
      // Manual starts from the limits on screen.
      const [lo, hi] = shownLevels || [0, image ? 2 ** image.bits - 1 : 255];
      setManual(lo, hi);
      return;
    }
    view.levels = select.value === (deepImage() ? 'auto' : 'full') ? null : select.value;
    applyTone();
  });
  for (const id of ['lo', 'hi']) {
    // Enter takes the value and gives the keys back to the viewer.
    document.getElementById(id).addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') ev.target.blur();
    });
    document.getElementById(id).addEventListener('change', () => {
      const lo = Number(document.getElementById('lo').value);
      const hi = Number(document.getElementById('hi').value);
      if (Number.isFinite(lo) && Number.isFinite(hi)) setManual(lo, hi);
    });
  }
  const cmap = document.getElementById('cmap');
  cmap.addEventListener('change', () => {
    cmap.blur();
    view.cmap = cmap.value;
    applyTone();
  });

  const bar = document.getElementById('histogram');
  const valueAt = (ev) => {
    const r = bar.getBoundingClientRect();
    const range = histogram ? histogram.range[1] + 1 : 2 ** (image ? image.bits : 8);
    return Math.max(0, Math.min(1, (ev.clientX - r.left) / r.width)) * range;
  };
  bar.addEventListener('pointerdown', (ev) => {
    if (ev.button !== 0 || !shownLevels) return;
    const v = valueAt(ev);
    limitDrag = { which: Math.abs(v - shownLevels[0]) <= Math.abs(v - shownLevels[1]) ? 'lo' : 'hi' };
    bar.setPointerCapture(ev.pointerId);
    ev.preventDefault();
  });
  bar.addEventListener('pointermove', (ev) => {
    if (!limitDrag) return;
    const v = Math.round(valueAt(ev));
    if (limitDrag.which === 'lo') shownLevels = [Math.min(v, shownLevels[1] - 1), shownLevels[1]];
    else shownLevels = [shownLevels[0], Math.max(v, shownLevels[0] + 1)];
    drawHistogram();
  });
  bar.addEventListener('pointerup', () => {
    if (!limitDrag) return;
    limitDrag = null;
    setManual(shownLevels[0], shownLevels[1]);
  });
  new ResizeObserver(drawHistogram).observe(bar);
}

// A frame came on screen: its limits, and the histogram of its view now and then.
function levelsOnScreen(f) {
  if (!limitDrag && f.levels) shownLevels = f.levels;
  showLevelsMode();
  drawHistogram();
  wantHistogram();
}

async function wantHistogram() {
  if (histogramBusy || paused || streamQuery === null || Date.now() - histogramAt < HISTOGRAM_EVERY_MS) return;
  histogramBusy = true;
  histogramAt = Date.now();
  const q = new URLSearchParams(streamQuery || '');
  if (view.levels) q.set('levels', view.levels);
  try {
    const res = await fetch('histogram.json?' + q.toString(), { cache: 'no-store' });
    if (res.ok) {
      histogram = await res.json();
      drawHistogram();
    }
  } catch (e) {
    // The stream says what is wrong; the last histogram stays.
  } finally {
    histogramBusy = false;
  }
}

function drawHistogram() {
  const bar = document.getElementById('histogram');
  const canvas = document.getElementById('histogram-bars');
  const text = document.getElementById('histogram-text');
  const width = Math.max(1, Math.round(bar.clientWidth * devicePixelRatio));
  const height = Math.max(1, Math.round(bar.clientHeight * devicePixelRatio));
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, width, height);
  const h = histogram;
  if (!h) {
    text.textContent = '';
    for (const id of ['histogram-lo', 'histogram-hi']) document.getElementById(id).hidden = true;
    return;
  }
  // Counts on a log scale, so that a few bright pixels still show beside a dark background.
  const peak = Math.log1p(Math.max(1, ...h.bins));
  g.fillStyle = '#9aa0a6';
  const bw = width / h.bins.length;
  h.bins.forEach((n, i) => {
    if (n === 0) return;
    const bh = (Math.log1p(n) / peak) * (height - 2);
    g.fillRect(Math.floor(i * bw), height - bh, Math.max(1, Math.ceil(bw)), bh);
  });
  const range = h.range[1] + 1;
  const [lo, hi] = shownLevels || [h.levels.lo, h.levels.hi];
  const place = (id, v) => {
    const e = document.getElementById(id);
    e.hidden = false;
    e.style.left = `${Math.min(100, (100 * v) / range)}%`;
  };
  place('histogram-lo', lo);
  place('histogram-hi', hi);
  const mode = view.levels === null ? (deepImage() ? 'auto' : 'full') : view.levels.includes(',') ? 'manual' : view.levels;
  text.textContent = `min ${h.min}  max ${h.max}  ·  levels ${lo}–${hi} (${mode})  ·  ` +
    (h.data_bits < h.bits ? `${h.data_bits}-bit data in ${h.bits}-bit samples` : `${h.bits}-bit`);
  Object.assign(bar.dataset, { frame: h.frame, count: h.count, min: h.min, max: h.max, lo, hi });
}
