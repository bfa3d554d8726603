// The fleet's dashboard: every device of the hub as a live thumbnail with its name, state, image size
// and kind in words; a click opens the device's viewer at d/NAME/. Thumbnails come small, medium or
// large (?size=), each as wide as its column of the grid.
//
// It reads devices.json (relative URLs throughout, so the hub can sit under a path behind a proxy).
// The fields it uses (the hub sends a few more: docs/fleet.md):
//
//   {"devices": [{"name": "cam1",          // as configured; [A-Za-z0-9._-], so safe in a URL path
//                 "state": "up",           // "up" | "away"
//                 "reason": "",            // why not up: "idle" (nobody watches, so not connected:
//                                          // not greyed, the first thumbnail wakes it), "timed out",
//                                          // "connect refused", ...; "" when up
//                 "width": 640, "height": 480,  // the image's size (the placeholder's while no
//                                          // producer is attached); absent before the first frame
//                 "planes": 3, "bits": 8,
//                 "image": "3 planes, 8-bit",   // the words of the X-Image header, or "placeholder"
//                 "last_seen_ms": 1767350000000,  // when its newest frame came (Unix ms)
//                 "fps": 25.0,             // frames the hub fetched per second, lately
//                 "clients": 2}]}          // native clients and HTTP viewers of this device
//
// Cost to the devices: one JPEG snapshot per visible card about once a second, at a step that makes it
// about as wide as its card (140 to 320 px, by the size chosen), so the hub fetches and encodes little
// (deep images come with the hub's auto levels, so they are not black); none while the page is hidden, and for an
// away device one try every few seconds with a short time-out, so it never holds the browser's few
// connections to the hub.
'use strict';

const LIST_PERIOD_MS = 2000;
const THUMB_PERIOD_MS = 1000;
const AWAY_PERIOD_MS = 5000;
const THUMB_TIMEOUT_MS = 4000;
const SIZES = { small: 140, medium: 200, large: 320 };  // the grid's least column width, CSS pixels

let size = new URLSearchParams(location.search).get('size');
if (!SIZES[size]) size = 'medium';

const wall = document.getElementById('wall');
const summary = document.getElementById('summary');
const errorLine = document.getElementById('error');
const cards = new Map(); // name -> card state

// The step that shrinks the image into the thumbnail's box as laid out (the hub samples; the browser
// only shows).
function thumbStep(d, box) {
  if (!(d.width > 0 && d.height > 0)) return 1;
  const w = Math.max(1, (box.clientWidth || SIZES[size]) * devicePixelRatio);
  const h = Math.max(1, (box.clientHeight || (SIZES[size] * 3) / 4) * devicePixelRatio);
  return Math.max(1, Math.ceil(d.width / w), Math.ceil(d.height / h));
}

// The image in words: "RGB, 8-bit", "1 plane, 12-bit data in 16-bit samples" (where the newest
// thumbnail's X-Data-Bits tells), "placeholder (no producer attached)".
function kindWords(d, dataBits) {
  if (d.attached === false) return 'placeholder (no producer attached)';
  if (!(d.bits > 0)) return '';
  const sample = `${d.bits}-bit`;
  if (d.planes === 3) return `RGB, ${sample}`;
  const planes = d.planes === 1 ? '1 plane' : `${d.planes} planes`;
  return dataBits > 8 && dataBits < d.bits ? `${planes}, ${dataBits}-bit data in ${d.bits}-bit samples`
    : `${planes}, ${sample}`;
}

// "12 s ago", "5 min ago", "3 h ago", or the day and time beyond a day.
function ago(ms) {
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return new Date(ms).toLocaleString();
}

function deviceUrl(name, rest) {
  return 'd/' + encodeURIComponent(name) + '/' + rest;
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function makeCard(name) {
  const a = el('a', 'card');
  a.href = deviceUrl(name, '');
  a.dataset.name = name;
  const thumb = el('div', 'thumb');
  const img = el('img');
  img.alt = name;
  img.decoding = 'async';
  const reason = el('div', 'reason');
  thumb.append(img, reason);
  const nameLine = el('div', 'name', name);
  nameLine.title = name;
  const meta = el('div', 'meta');
  const state = el('span', 'state');
  const size = el('span', 'size');
  const fps = el('span', 'fps');
  meta.append(state, size, fps);
  const kind = el('div', 'kind');
  a.append(thumb, nameLine, meta, kind);
  const card = { name, a, thumb, img, reason, state, size, fps, kind, info: null, visible: false, timer: 0,
                 busy: false, objectUrl: '', snapshots: 0, dataBits: 0 };
  observer.observe(a);
  return card;
}

function isAway(d) {
  return d.state !== 'up' && d.reason !== 'idle';
}

function showInfo(card, d) {
  card.info = d;
  const away = isAway(d);
  card.a.classList.toggle('away', away);
  card.a.dataset.state = d.state;
  card.state.textContent = d.state === 'up' || d.reason !== 'idle' ? d.state : 'idle';
  card.reason.textContent = away ? (d.reason || 'away') : '';
  card.size.textContent = d.width > 0 ? d.width + '×' + d.height : '';
  // Away: when it was last seen instead of a rate.
  card.fps.textContent = d.state === 'up' ? (Number(d.fps) || 0).toFixed(1) + ' fps'
    : away ? (d.last_seen_ms > 0 ? 'last seen ' + ago(d.last_seen_ms) : 'not seen yet') : '';
  card.kind.textContent = kindWords(d, card.dataBits);
  card.a.title = d.name + ': ' + card.kind.textContent + (away ? ' — ' + (d.reason || 'away') : '');
}

// One snapshot, then the next a period after this one began; only while the card can be seen.
async function refreshThumb(card) {
  card.timer = 0;
  if (card.busy || !card.visible || document.hidden || !cards.has(card.name)) return;
  card.busy = true;
  const began = performance.now();
  const away = card.info && isAway(card.info);
  const ctrl = new AbortController();
  const timeout = setTimeout(() => ctrl.abort(), away ? THUMB_TIMEOUT_MS / 2 : THUMB_TIMEOUT_MS);
  try {
    const step = card.info ? thumbStep(card.info, card.thumb) : 1;
    const res = await fetch(deviceUrl(card.name, 'snapshot.jpg?step=' + step), { cache: 'no-store', signal: ctrl.signal });
    if (res.ok) {
      card.dataBits = Number(res.headers.get('x-data-bits')) || 0;
      if (card.info) card.kind.textContent = kindWords(card.info, card.dataBits);
      const url = URL.createObjectURL(await res.blob());
      await new Promise((done) => {
        card.img.onload = card.img.onerror = done;
        card.img.src = url;
      });
      if (card.objectUrl) URL.revokeObjectURL(card.objectUrl);
      card.objectUrl = url;
      card.snapshots++;
      card.a.dataset.snapshots = String(card.snapshots);
    }
  } catch (e) {
    // An away device or a slow hub: the last picture stays, greyed by the state from devices.json.
  } finally {
    clearTimeout(timeout);
    card.busy = false;
  }
  const period = card.info && isAway(card.info) ? AWAY_PERIOD_MS : THUMB_PERIOD_MS;
  schedule(card, Math.max(0, period - (performance.now() - began)));
}

function schedule(card, delay) {
  if (!card.timer && !card.busy && card.visible && !document.hidden)
    card.timer = setTimeout(() => refreshThumb(card), delay);
}

function dropCard(card) {
  observer.unobserve(card.a);
  clearTimeout(card.timer);
  if (card.objectUrl) URL.revokeObjectURL(card.objectUrl);
  card.a.remove();
  cards.delete(card.name);
}

const observer = new IntersectionObserver((entries) => {
  for (const e of entries) {
    const card = cards.get(e.target.dataset.name);
    if (!card) continue;
    card.visible = e.isIntersecting;
    if (card.visible) schedule(card, 0);
  }
}, { rootMargin: '200px' });

document.addEventListener('visibilitychange', () => {
  if (!document.hidden) for (const card of cards.values()) schedule(card, 0);
});

// Cards follow the list: new devices added in its order, gone ones removed (the hub re-reads its
// devices file on SIGHUP).
function showList(list) {
  const seen = new Set();
  let up = 0;
  let away = 0;
  let prev = null;
  for (const d of list) {
    if (typeof d.name !== 'string' || seen.has(d.name)) continue;
    seen.add(d.name);
    let card = cards.get(d.name);
    if (!card) {
      card = makeCard(d.name);
      cards.set(d.name, card);
    }
    const want = prev ? prev.a.nextSibling : wall.firstChild;
    if (card.a !== want) wall.insertBefore(card.a, want);
    prev = card;
    showInfo(card, d);
    if (d.state === 'up') up++;
    else if (isAway(d)) away++;
  }
  for (const card of [...cards.values()]) if (!seen.has(card.name)) dropCard(card);
  summary.textContent = seen.size + (seen.size === 1 ? ' device' : ' devices') + ', ' + up + ' up, ' + away + ' away';
}

async function pollList() {
  try {
    const res = await fetch('devices.json', { cache: 'no-store' });
    if (!res.ok) throw new Error('devices.json: HTTP ' + res.status);
    const body = await res.json();
    showList(Array.isArray(body.devices) ? body.devices : []);
    errorLine.hidden = true;
  } catch (e) {
    errorLine.textContent = 'The hub does not answer (' + e.message + '); trying again.';
    errorLine.hidden = false;
  }
  setTimeout(pollList, LIST_PERIOD_MS);
}

function showSize() {
  wall.style.setProperty('--thumb', SIZES[size] + 'px');
  for (const b of document.querySelectorAll('#sizes button')) b.setAttribute('aria-pressed', String(b.dataset.size === size));
}

for (const b of document.querySelectorAll('#sizes button')) {
  b.addEventListener('click', () => {
    size = b.dataset.size;
    const q = new URLSearchParams(location.search);
    if (size === 'medium') q.delete('size');
    else q.set('size', size);
    history.replaceState(null, '', location.pathname + (q.toString() ? '?' + q : ''));
    showSize();
    // The next thumbnails at the step of the new size, at once.
    for (const card of cards.values()) {
      clearTimeout(card.timer);
      card.timer = 0;
      schedule(card, 0);
    }
  });
}

showSize();
pollList();
