// The viewer page: reads the MJPEG stream itself (fetch), so that each frame's headers tell the served
// window, the image size and the frame rate. The picture is placed by a camera (a scale and the image
// point at the stage's top left corner); zoom and pan move the camera at once and then ask the server
// for the window the stage shows, so only what is seen travels. The samples behind the frame on screen
// come from frame.bin (the exact reply), for the pixel readout and the snapshot.
//
// Only relative URLs and these endpoints: stream.mjpg (also the minimap's, minimap.js), frame.bin,
// status and histogram.json (levels.js), and in a fleet ../../devices.json. The same page is served at
// / by teskimgnet-web and at /d/NAME/ by the hub.
'use strict';

const $ = (id) => document.getElementById(id);
const picture = $('picture');
const stage = $('stage');
const rubber = $('rubber');
const banner = $('banner');
const connecting = $('connecting');
const readout = $('readout');

const ZOOM_STEP = 2;        // +, -, double-click and the buttons
const WHEEL_STEP = 1.25;    // a wheel notch
const MAX_SCALE = 64;       // screen pixels per image pixel at most
const BYTES_EVERY_MS = 500; // frame.bin at most this often while the pointer moves over a live picture

// ---- state ----

// What is asked of the server: window null is the whole image. The page's URL carries it, so a view
// can be bookmarked; window, step and quality mean the same as in the stream's URL.
const view = { window: null, step: '1', quality: null, levels: null, cmap: 'grey' };
// Screen = (image - o) * scale, in CSS pixels from the stage's top left. fit: the window the camera is
// fitted to, refitted when the stage changes size ('whole' follows the image); null once zoomed freely.
const cam = { scale: 1, ox: 0, oy: 0, fit: 'whole', oneToOne: false };
let image = null;         // {w, h, planes, bits} of the newest frame
let served = null;        // the frame on screen: {seq, x, y, w, h, sx, sy, xcnt, ycnt, planes, bits, stacked, query, at}
let held = null;          // the samples of a frame: {seq, query, frame: {x, y, ..., data: DataView at the payload}}
let paused = false;
let streamError = '';     // why the last stream was refused or ended
let upstreamProblem = '';
let status = null;        // the last /status answer
let controller = null;    // aborts the running stream
let generation = 0;       // bumps on every stream change; an older stream loop stops
let streamQuery = null;   // the view query of the running stream, without the quality
let firstPart = null;     // {received, length} while the first frame of a stream arrives
let shownUrl = null;      // the JPEG on screen
let pendingUrl = null;    // the JPEG being decoded to take its place
let lastFrame = 0;        // X-Frame of the newest frame shown; a repeated frame has the same
let pointer = null;       // the last pointer position over the stage, in stage coordinates

// ---- the page's URL and the history ----

function parseWindow(text) {
  const v = (text || '').split(',').map(Number);
  return v.length === 4 && v.every(Number.isInteger) ? { x: v[0], y: v[1], w: v[2], h: v[3] } : null;
}

const windowText = (w) => `${w.x},${w.y},${w.w},${w.h}`;

function readPageQuery() {
  const q = new URLSearchParams(location.search);
  view.window = parseWindow(q.get('window'));
  view.step = q.get('step') || '1';
  view.quality = q.get('quality');
  for (const [id, value, fallback] of [['step', view.step, '1'], ['quality', view.quality, '80']]) {
    const choice = $(id);
    const v = value || fallback;
    if (![...choice.options].some((o) => o.value === v)) choice.add(new Option(v, v));
    choice.value = v;
  }
  readLevelsQuery(q);
  cam.fit = view.window || 'whole';
  cam.oneToOne = false;
}

function viewQuery(withQuality) {
  const q = new URLSearchParams();
  if (view.window) q.set('window', windowText(view.window));
  if (view.step !== '1') q.set('step', view.step);
  if (withQuality && view.quality) q.set('quality', view.quality);
  if (withQuality) addLevelsQuery(q);
  return q.toString();
}

function pageUrl() {
  const q = viewQuery(true);
  return location.pathname + (q ? '?' + q : '');
}

const historyState = () => ({ cam: { ...cam }, stage: stageSize() });

// A zoom or pan that came to rest: a new entry in the history when it changed the URL, so that Back
// undoes it and the URL names the view.
function commit() {
  if (pageUrl() === location.pathname + location.search) history.replaceState(historyState(), '', pageUrl());
  else history.pushState(historyState(), '', pageUrl());
}

window.addEventListener('popstate', (ev) => {
  readPageQuery();
  const s = ev.state;
  const size = stageSize();
  // The camera as it was, when the stage still has that size; otherwise the window fitted anew.
  if (s && s.cam && s.stage && s.stage.w === size.w && s.stage.h === size.h) Object.assign(cam, s.cam);
  placeCamera();
  requestView(true);
});

// ---- the camera ----

function stageSize() {
  return { w: stage.clientWidth || 1, h: stage.clientHeight || 1 };
}

// Two planes are shown one below the other: the picture is twice the window's height.
const stacked = () => (image && image.planes === 2 ? 2 : 1);
const stepOf = () => view.step.split(',').map(Number).concat(Number(view.step.split(',')[0])).slice(0, 2);

function fitScale(r) {
  const s = stageSize();
  return Math.min(s.w / r.w, s.h / (r.h * stacked()));
}

const wholeRect = () => ({ x: 0, y: 0, w: image.w, h: image.h });

function fitTo(r) {
  const s = stageSize();
  cam.scale = fitScale(r);
  cam.ox = r.x - (s.w / cam.scale - r.w) / 2;
  cam.oy = r.y - (s.h / (cam.scale * stacked()) - r.h) / 2;
}

// Keeps the camera on the image: at least the whole image's fit (or one to one, when that is smaller),
// centred where the image is smaller than the stage, never panned past its edges. Given the camera
// before a pan, it only keeps the pan from going further off the image: a picture a zoom left
// off-centre does not jump when it is dragged.
function clampCamera(before) {
  if (!image) return;
  const s = stageSize();
  const [sx] = stepOf();
  const least = Math.min(fitScale(wholeRect()), 1 / (devicePixelRatio * sx));
  cam.scale = Math.min(Math.max(cam.scale, least), MAX_SCALE);
  const axis = (o, view, size, was) => {
    const lo = view >= size ? (size - view) / 2 : 0;
    const hi = view >= size ? lo : size - view;
    if (was === undefined) return Math.min(Math.max(o, lo), hi);
    return Math.min(Math.max(o, Math.min(lo, was)), Math.max(hi, was));
  };
  cam.ox = axis(cam.ox, s.w / cam.scale, image.w, before?.ox);
  cam.oy = axis(cam.oy, s.h / (cam.scale * stacked()), image.h, before?.oy);
}

// The camera for its fit or its one-to-one scale, kept on the image.
function placeCamera() {
  if (!image) return;
  if (cam.fit) {
    fitTo(cam.fit === 'whole' ? wholeRect() : cam.fit);
  } else if (cam.oneToOne) {
    const s = stageSize();
    const [sx] = stepOf();
    const cx = cam.ox + s.w / (2 * cam.scale);
    const cy = cam.oy + s.h / (2 * cam.scale * stacked());
    cam.scale = 1 / (devicePixelRatio * sx);
    cam.ox = cx - s.w / (2 * cam.scale);
    cam.oy = cy - s.h / (2 * cam.scale * stacked());
  }
  clampCamera();
  drawPicture();
}

// The window the stage shows, on the step's grid and inside the image; null for the whole image.
function visibleWindow() {
  const s = stageSize();
  const [sx, sy] = stepOf();
  const span = (o, len, size, step) => {
    // A hair of slack: a camera fitted to a window must give that window back, not one pixel more.
    let a = Math.max(0, Math.floor((o + 1e-6) / step) * step);
    let b = Math.min(size, Math.ceil(o + len - 1e-6));
    if (b - a < step) { b = Math.min(size, a + step); a = Math.max(0, b - step); }
    return [a, b - a];
  };
  const [x, w] = span(cam.ox, s.w / cam.scale, image.w, sx);
  const [y, h] = span(cam.oy, s.h / (cam.scale * stacked()), image.h, sy);
  return x === 0 && y === 0 && w === image.w && h === image.h ? null : { x, y, w, h };
}

// Zooms by factor around a stage point (the stage's centre when none is given). Zooming in keeps the
// image point under it exactly where it is, from the first step on (a picture that still fits is not
// centred again); zooming out comes back to the whole image, centred.
function zoomAt(factor, at) {
  if (!image) return;
  const s = stageSize();
  const p = at || { x: s.w / 2, y: s.h / 2 };
  // A point beside the picture zooms around the picture's nearest edge, so that it stays in sight.
  const ix = Math.min(Math.max(cam.ox + p.x / cam.scale, 0), image.w);
  const iy = Math.min(Math.max(cam.oy + p.y / cam.scale, 0), image.h * stacked());
  // Zooming out stops at the whole image (or where the scale already is, if it is below that).
  const least = Math.min(fitScale(wholeRect()), cam.scale);
  const scale = Math.min(Math.max(cam.scale * factor, least), MAX_SCALE);
  const before = { ox: ix - p.x / scale, oy: iy - p.y / scale };
  const zoomingIn = scale >= cam.scale;
  cam.ox = before.ox;
  cam.oy = before.oy;
  cam.scale = scale;
  cam.fit = null;
  cam.oneToOne = false;
  clampCamera(zoomingIn ? before : undefined);
  drawPicture();
  requestView(false);
}

function showWhole() {
  cam.fit = 'whole';
  cam.oneToOne = false;
  placeCamera();
  requestView(true);
  commit();
}

function oneToOne() {
  cam.fit = null;
  cam.oneToOne = true;
  placeCamera();
  requestView(true);
  commit();
}

// Places the picture of the served window under the camera; until the frame of a new view arrives,
// the one on screen moves and scales with the camera, so zoom and pan answer at once.
function drawPicture() {
  if (!served) return;
  const left = (served.x - cam.ox) * cam.scale;
  const top = (served.y - cam.oy) * cam.scale;
  const width = served.xcnt * served.sx * cam.scale;
  const height = served.ycnt * served.sy * served.stacked * cam.scale;
  Object.assign(picture.style, { left: left + 'px', top: top + 'px', width: width + 'px', height: height + 'px' });
  picture.classList.toggle('magnified', cam.scale * served.sx * devicePixelRatio > 1.5);
  $('zoom').textContent = (cam.scale * devicePixelRatio).toFixed(cam.scale * devicePixelRatio < 10 ? 2 : 1) + '×' +
    (cam.oneToOne ? ' (1:1)' : cam.fit === 'whole' ? ' (whole)' : '');
  drawMinimap();
}

// ---- asking for the view ----

let requestTimer = 0;

// Asks for the window the camera shows: at once, or after a short rest (a wheel turn, a drag) so that
// a burst of changes opens one stream.
function requestView(now) {
  clearTimeout(requestTimer);
  if (!image) return;
  const apply = () => {
    view.window = visibleWindow();
    if (viewQuery(false) !== streamQuery && !paused) restart();
  };
  if (now) apply();
  else requestTimer = setTimeout(apply, 150);
}

let commitTimer = 0;
function commitSoon() {
  clearTimeout(commitTimer);
  commitTimer = setTimeout(() => {
    view.window = visibleWindow();
    commit();
  }, 400);
}

// ---- the stream ----

const CRLF2 = [13, 10, 13, 10];

function indexOf(buf, pattern, from) {
  outer: for (let i = from; i + pattern.length <= buf.length; i++) {
    for (let j = 0; j < pattern.length; j++) if (buf[i + j] !== pattern[j]) continue outer;
    return i;
  }
  return -1;
}

// The stream's bytes not yet taken. Each chunk is copied in once: the buffer grows by doubling and
// is compacted in place, instead of the whole of what was read being copied again with every chunk
// (which at a fast device's rate never caught up with the stream).
class ByteQueue {
  constructor() {
    this.buf = new Uint8Array(1 << 16);
    this.start = 0;
    this.end = 0;
  }
  get length() { return this.end - this.start; }
  push(chunk) {
    if (this.end + chunk.length > this.buf.length) {
      const live = this.end - this.start;
      if (live + chunk.length <= this.buf.length / 2) {
        this.buf.copyWithin(0, this.start, this.end);
      } else {
        const grown = new Uint8Array(Math.max(2 * this.buf.length, live + chunk.length));
        grown.set(this.buf.subarray(this.start, this.end));
        this.buf = grown;
      }
      this.start = 0;
      this.end = live;
    }
    this.buf.set(chunk, this.end);
    this.end += chunk.length;
  }
  // Bytes from..to of what is queued, without a copy (valid until the next push).
  view(from, to) { return this.buf.subarray(this.start + from, this.start + to); }
  drop(n) {
    this.start += n;
    if (this.start === this.end) this.start = this.end = 0;
  }
}

// What a frame's headers say about it (the stream's parts and frame.bin carry the same).
function frameInfo(get, query) {
  const [x, y, w, h] = (get('x-window') || '0,0,0,0').split(',').map(Number);
  const [sx, sy] = (get('x-step') || '1,1').split(',').map(Number);
  const kind = get('x-image') || '';
  const [iw, ih] = (get('x-image-size') || '0x0').split('x').map(Number);
  // "3 planes, 8-bit"; the placeholder is one plane of 8 bits.
  const planes = Number(kind.match(/^(\d+) plane/)?.[1] ?? 1);
  const bits = Number(kind.match(/(\d+)-bit/)?.[1] ?? 8);
  const levels = (get('x-levels') || '').split(',').map(Number);
  return {
    seq: Number(get('x-frame') || 0), x, y, w, h, sx, sy, xcnt: Math.floor(w / sx), ycnt: Math.floor(h / sy),
    planes, bits, stacked: planes === 2 ? 2 : 1, kind, iw, ih, fps: get('x-fps') || '–', query, at: Date.now(),
    levels: levels.length === 2 && levels.every(Number.isInteger) ? levels : null,
  };
}

function showFrame(headers, jpeg) {
  const f = frameInfo((k) => headers[k], streamQuery);
  // A frame not seen before has just come from the image server: it is there, whatever the last look
  // at the status said.
  if (f.seq > lastFrame && upstreamProblem) {
    upstreamProblem = '';
    showBanner();
  }
  lastFrame = Math.max(lastFrame, f.seq);
  firstPart = null;
  const url = URL.createObjectURL(new Blob([jpeg], { type: 'image/jpeg' }));
  // The frame is placed, described and read out once it is the picture on screen: until its JPEG is
  // decoded the element still shows the one before, which must keep its own place.
  if (pendingUrl) URL.revokeObjectURL(pendingUrl);
  pendingUrl = url;
  picture.onload = () => {
    const old = shownUrl;
    shownUrl = url;
    pendingUrl = null;
    if (old) URL.revokeObjectURL(old);
    onScreen(f);
  };
  picture.onerror = () => {
    URL.revokeObjectURL(url);
    if (pendingUrl === url) pendingUrl = null;
  };
  picture.src = url;
}

// Keeps the frame on screen: a frame still being decoded is dropped.
function dropPending() {
  if (!pendingUrl) return;
  picture.onload = null;
  URL.revokeObjectURL(pendingUrl);
  pendingUrl = null;
  if (shownUrl) picture.src = shownUrl;
}

function onScreen(f) {
  const sizeChanged = !image || image.w !== f.iw || image.h !== f.ih || image.planes !== f.planes;
  image = { w: f.iw, h: f.ih, planes: f.planes, bits: f.bits };
  served = f;
  picture.hidden = false;
  showConnecting();
  if (sizeChanged) {
    // A whole-image camera follows the image; a first frame fits the camera to the URL's window, and
    // then the stage's whole view is asked for.
    placeCamera();
    requestView(true);
  }
  drawPicture();
  $('frame').textContent = String(f.seq);
  $('window').textContent = `${f.x},${f.y} ${f.w} × ${f.h}, step ${f.sx === f.sy ? f.sx : f.sx + ',' + f.sy}`;
  const size = `${f.iw} × ${f.ih}`;
  $('image').textContent = f.kind === 'placeholder'
    ? `${size}: no producer attached, the server's placeholder picture`
    : `${size}, ${f.kind}`;
  $('fps').textContent = f.fps;
  if (paused) $('state').textContent = `Paused at frame ${f.seq}`;
  showLive();
  levelsOnScreen(f);
  updateReadout();
  wantBytes();
}

async function readStream(body, mine) {
  const reader = body.getReader();
  const text = new TextDecoder();
  const q = new ByteQueue();
  for (;;) {
    let end;
    let searched = 0;  // the head's end is looked for in new bytes only
    while ((end = indexOf(q.view(0, q.length), CRLF2, searched)) < 0) {
      searched = Math.max(0, q.length - CRLF2.length + 1);
      const { value, done } = await reader.read();
      if (done || mine !== generation) return;
      q.push(value);
    }
    const headers = {};
    for (const line of text.decode(q.view(0, end)).split('\r\n')) {
      const colon = line.indexOf(':');
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const length = Number(headers['content-length']);
    if (!Number.isFinite(length)) throw new Error('stream part without a Content-Length');
    const need = end + 4 + length;
    while (q.length < need) {
      if (!served) {
        firstPart = { received: q.length - end - 4, length };
        showConnecting();
      }
      const { value, done } = await reader.read();
      if (done || mine !== generation) return;
      q.push(value);
    }
    if (mine !== generation) return;
    showFrame(headers, q.view(end + 4, need));  // the Blob made of it is a copy
    q.drop(need);
  }
}

async function runStream(mine) {
  while (mine === generation) {
    const q = viewQuery(true);
    streamQuery = viewQuery(false);
    controller = new AbortController();
    try {
      const res = await fetch('stream.mjpg' + (q ? '?' + q : ''), { signal: controller.signal, cache: 'no-store' });
      if (!res.ok) {
        streamError = (await res.text()).trim();
        // A window the image cannot hold (the image changed, or a bad URL) gives way to the whole image.
        if (res.status === 400 && view.window) {
          view.window = null;
          cam.fit = 'whole';
          streamQuery = null;
          history.replaceState(historyState(), '', pageUrl());
        }
      } else {
        streamError = '';
        showBanner();
        await readStream(res.body, mine);
      }
    } catch (e) {
      if (mine !== generation) return;
      streamError = 'stream interrupted: ' + e.message;
    }
    showBanner();
    await new Promise((r) => setTimeout(r, 1000));
  }
}

// A hidden or left page opens no stream: a view asked for then (a resize, a frame decoded late, a
// level changed) is taken up by the restart that showing the page again makes.
function restart() {
  if (left || document.hidden) return;
  generation++;
  if (controller) controller.abort();
  runStream(generation);
}

function stopStream() {
  generation++;
  if (controller) controller.abort();
  streamQuery = null;
}

// ---- pause ----

function setPaused(p) {
  if (p === paused) return;
  paused = p;
  $('pause').textContent = p ? 'Resume' : 'Pause';
  $('pause').setAttribute('aria-pressed', String(p));
  $('state').textContent = p ? `Paused at frame ${served ? served.seq : '–'}` : '';
  showLive();
  refreshMinimap();
  if (p) {
    // No frame is shown after this one; the stream goes once its samples are here (the server holds
    // a frame only while its view is watched), and with it the hold on the image server.
    generation++;
    dropPending();
    const c = controller;
    const done = () => { if (paused && c) c.abort(); };
    if (served) fetchBytes(served).then(done, done);
    else done();
    streamQuery = null;
  } else {
    view.window = image ? visibleWindow() : view.window;
    restart();
  }
}

// ---- the samples of the frame on screen: frame.bin ----

let bytesInFlight = null;   // {seq, promise}
let bytesAt = 0;            // when the last frame.bin was asked for
let bytesTook = 0;          // and how long it took to come

// The exact reply of frame f: its header, then planes of ycnt rows of xcnt samples, little-endian.
async function fetchBytes(f) {
  if (held && held.seq === f.seq && held.query === f.query) return held;
  if (bytesInFlight && bytesInFlight.seq === f.seq) return bytesInFlight.promise;
  const q = (f.query ? f.query + '&' : '') + 'frame=' + f.seq;
  const promise = (async () => {
    const res = await fetch('frame.bin?' + q, { cache: 'no-store' });
    if (!res.ok) throw new Error(`frame ${f.seq}: ${(await res.text()).trim()}`);
    const info = frameInfo((k) => res.headers.get(k), f.query);
    const buf = await res.arrayBuffer();
    const head = new DataView(buf, 0, Math.min(buf.byteLength, 28));
    if (buf.byteLength < 28 || head.getInt32(0, true) !== buf.byteLength) throw new Error('frame.bin: bad length');
    const samples = info.planes * info.xcnt * info.ycnt;
    const bps = samples > 0 ? (buf.byteLength - 28) / samples : 0;
    if (![1, 2, 4].includes(bps)) throw new Error('frame.bin: the reply does not fit its headers');
    held = { seq: f.seq, query: f.query, frame: { ...info, bps, data: new DataView(buf, 28), reply: buf } };
    return held;
  })();
  bytesInFlight = { seq: f.seq, promise };
  try {
    return await promise;
  } finally {
    if (bytesInFlight && bytesInFlight.promise === promise) bytesInFlight = null;
  }
}

let bytesTimer = 0;
// While the pointer is over the picture, the samples of the frame on screen, at most every
// BYTES_EVERY_MS, and less often when they take long (a frame.bin is as large as the frame's samples).
function wantBytes() {
  if (!served || !pointer || (held && held.seq === served.seq) || bytesInFlight || bytesTimer) return;
  // A large frame over a slow line: at most a fifth of the time spent on frame.bin.
  const wait = Math.max(0, bytesAt + Math.max(BYTES_EVERY_MS, 5 * bytesTook) - Date.now());
  bytesTimer = setTimeout(() => {
    bytesTimer = 0;
    if (!served || !pointer) return;
    bytesAt = Date.now();
    fetchBytes(served).then(updateReadout, () => {}).finally(() => {
      bytesTook = Date.now() - bytesAt;
      wantBytes();
    });
  }, wait);
}

// The sample of plane p at column i, row j of a frame's samples.
function sampleAt(f, p, i, j) {
  const at = ((p * f.ycnt + j) * f.xcnt + i) * f.bps;
  return f.bps === 1 ? f.data.getUint8(at) : f.bps === 2 ? f.data.getUint16(at, true) : f.data.getUint32(at, true);
}

const PLANE_NAMES = { 1: ['value'], 2: ['plane 0', 'plane 1'], 3: ['R', 'G', 'B'] };

// The image pixel under the pointer, from the picture on screen: {x, y, i, j} (i, j the sample).
function pixelUnderPointer() {
  if (!served || !pointer || picture.hidden) return null;
  const left = (served.x - cam.ox) * cam.scale;
  const top = (served.y - cam.oy) * cam.scale;
  const i = Math.floor((pointer.x - left) / (served.sx * cam.scale));
  const row = Math.floor((pointer.y - top) / (served.sy * cam.scale));
  if (i < 0 || i >= served.xcnt || row < 0 || row >= served.ycnt * served.stacked) return null;
  const j = row % served.ycnt;
  return { x: served.x + i * served.sx, y: served.y + j * served.sy, i, j };
}

function updateReadout() {
  const px = pixelUnderPointer();
  if (!px) {
    readout.hidden = true;
    return;
  }
  // The samples of the frame on screen; of a moving image, until they come, those of the view's last
  // frame read, and the readout says which frame that is.
  let values = 'reading…';
  const f = held && held.query === served.query && held.frame;
  if (f && ['x', 'y', 'xcnt', 'ycnt', 'planes', 'bits', 'iw', 'ih'].every((k) => f[k] === served[k])) {
    const names = PLANE_NAMES[f.planes] || [];
    values = names.map((n, p) => `${n} ${sampleAt(f, p, px.i, px.j)}`).join('  ') + `  ${8 * f.bps}-bit` +
      (held.seq === served.seq ? '' : `, frame ${held.seq}`);
    readout.dataset.frame = held.seq;
  } else delete readout.dataset.frame;
  readout.textContent = `x ${px.x}  y ${px.y}   ${values}`;
  readout.dataset.x = px.x;
  readout.dataset.y = px.y;
  readout.hidden = false;
}

// ---- the snapshot: exact samples of the frame on screen, as PNG ----

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const dv = new DataView(out.buffer);
  dv.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  dv.setUint32(8 + data.length, crc32(out.subarray(4, 8 + data.length)));
  return out;
}

// The picture rule of the server's snapshot.png: three planes as RGB, one or two as grey (two one
// below the other), 8-bit samples as 8 bits, wider ones as 16 (32-bit samples by their top 16 bits).
async function encodePng(f) {
  const rgb = f.planes === 3;
  const width = f.xcnt;
  const height = rgb ? f.ycnt : f.ycnt * f.planes;
  const channels = rgb ? 3 : 1;
  const depth = f.bps === 1 ? 8 : 16;
  const rowBytes = width * channels * (depth / 8);
  const raw = new Uint8Array(height * (rowBytes + 1));
  let o = 0;
  for (let row = 0; row < height; row++) {
    raw[o++] = 0;  // no filter
    const p0 = rgb ? 0 : Math.floor(row / f.ycnt);
    const j = rgb ? row : row % f.ycnt;
    for (let i = 0; i < width; i++) {
      for (let c = 0; c < channels; c++) {
        const v = sampleAt(f, p0 + c, i, j);
        if (depth === 8) raw[o++] = v;
        else {
          const top = f.bps === 4 ? v >>> 16 : v;
          raw[o++] = top >>> 8;
          raw[o++] = top & 0xff;
        }
      }
    }
  }
  const zipped = new Uint8Array(await new Response(new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate'))).arrayBuffer());
  const ihdr = new Uint8Array(13);
  const dv = new DataView(ihdr.buffer);
  dv.setUint32(0, width);
  dv.setUint32(4, height);
  ihdr.set([depth, rgb ? 2 : 0, 0, 0, 0], 8);
  const signature = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]);
  return new Blob([signature, pngChunk('IHDR', ihdr), pngChunk('IDAT', zipped), pngChunk('IEND', new Uint8Array(0))],
    { type: 'image/png' });
}

// The device: from the page's path /d/NAME/ (the hub), else what the status names (HOST:PORT).
function deviceLabel() {
  const m = location.pathname.match(/\/d\/([^/]+)\/?/);
  return m ? decodeURIComponent(m[1]) : (status && (status.name || status.device || status.server)) || 'teskimgnet';
}

// The device as a file name takes it: HOST:PORT becomes HOST-PORT.
const deviceName = () => deviceLabel().replace(/[^A-Za-z0-9._-]+/g, '-');

function stamp(ms) {
  return new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z').replace(/[-:]/g, '');
}

// NAME_X-Y-WxH_TIME.png, the window as served, "-stepS" (or SXxSY) when not 1, the time the frame came.
function snapshotName(f) {
  const step = f.sx === 1 && f.sy === 1 ? '' : f.sx === f.sy ? `-step${f.sx}` : `-step${f.sx}x${f.sy}`;
  return `${deviceName()}_${f.x}-${f.y}-${f.w}x${f.h}${step}_${stamp(f.at)}.png`;
}

async function snapshot() {
  const f = served;
  if (!f) return;
  $('state').textContent = 'Saving the snapshot…';
  try {
    const h = await fetchBytes(f);
    const blob = await encodePng(h.frame);
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = snapshotName(f);
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
    $('state').textContent = paused ? `Paused at frame ${f.seq}` : '';
  } catch (e) {
    $('state').textContent = 'No snapshot: ' + e.message;
  }
}

// ---- what the page waits for ----

function showBanner() {
  banner.textContent = served ? (upstreamProblem || streamError) : '';
  banner.hidden = banner.textContent === '';
  showLive();
}

// The frame number and the rate only while frames come: paused and away say so instead.
function showLive() {
  const away = Boolean(upstreamProblem);
  const live = Boolean(served) && !paused && !away;
  $('live-frame').hidden = !live && !paused;
  $('live-fps').hidden = !live;
  if (!paused) $('state').textContent = away && served ? 'Image server away: showing the last frame' : '';
}

const mib = (n) => (n / (1024 * 1024)).toFixed(n < 10 * 1024 * 1024 ? 1 : 0) + ' MiB';

// Over the empty stage until the first picture: the web server, the image server, or the first frame.
function showConnecting() {
  connecting.hidden = !picture.hidden;
  if (connecting.hidden) return;
  let text;
  if (!status) text = 'Waiting for the web server to answer…';
  else if (status.upstream !== 'up') {
    text = `Connecting to the image server at ${status.server}…` +
      (status.message ? `\n(${status.message}; trying again)` : '');
  } else if (firstPart) {
    text = `Receiving the first frame${status.width ? ` of the ${status.width} × ${status.height} image` : ''}: ` +
      `${mib(firstPart.received)} of ${mib(firstPart.length)}`;
  } else if (status.width) {
    const bytes = status.width * status.height * (status.planes || 1) * ((status.bits || 8) / 8);
    text = status.attached === false
      ? 'Waiting for the first frame (no producer attached: the server\'s placeholder picture)…'
      : `Waiting for the first frame of the ${status.width} × ${status.height} image ` +
        `(${status.planes} plane${status.planes === 1 ? '' : 's'} of ${status.bits}-bit samples, ${mib(bytes)})…`;
  } else text = 'Waiting for the first frame…';
  // Why the last stream was refused, unless the line above already says it.
  if (streamError && (!status || status.upstream === 'up')) text += '\n' + streamError;
  connecting.textContent = text;
  connecting.style.whiteSpace = 'pre-line';
}

// ---- the image server's state ----

async function pollStatus() {
  try {
    const res = await fetch('status', { cache: 'no-store' });
    status = await res.json();
    upstreamProblem = (status.upstream === 'down' || (status.upstream === 'connecting' && status.message))
      ? `The image server at ${status.server} is away (${status.message}); trying again…`
      : '';
  } catch (e) {
    status = null;
    upstreamProblem = 'the web server does not answer';
  }
  $('device').textContent = deviceLabel();
  document.title = `${deviceLabel()} · teskimgnet viewer`;
  showBanner();
  showConnecting();
}

// ---- pointer: pan, Shift+drag to zoom to a rectangle, double-click, wheel ----

let drag = null;  // {mode: 'pan' | 'rect', start, last, moved}

function stagePoint(ev) {
  const r = stage.getBoundingClientRect();
  return { x: ev.clientX - r.left, y: ev.clientY - r.top };
}

function rubberRect(a, b) {
  return { left: Math.min(a.x, b.x), top: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

stage.addEventListener('pointerdown', (ev) => {
  if (ev.button !== 0 || !image) return;
  const p = stagePoint(ev);
  drag = { mode: ev.shiftKey ? 'rect' : 'pan', start: p, last: p, moved: false };
  stage.setPointerCapture(ev.pointerId);
  stage.focus({ preventScroll: true });
  ev.preventDefault();
});

stage.addEventListener('pointermove', (ev) => {
  const p = stagePoint(ev);
  pointer = p;
  if (drag) {
    drag.moved ||= Math.abs(p.x - drag.start.x) + Math.abs(p.y - drag.start.y) > 3;
    if (drag.mode === 'rect') {
      const r = rubberRect(drag.start, p);
      Object.assign(rubber.style, { left: r.left + 'px', top: r.top + 'px', width: r.width + 'px', height: r.height + 'px' });
      rubber.hidden = false;
    } else if (drag.moved) {
      stage.classList.add('panning');
      const before = { ox: cam.ox, oy: cam.oy };
      cam.ox -= (p.x - drag.last.x) / cam.scale;
      cam.oy -= (p.y - drag.last.y) / cam.scale;
      cam.fit = null;
      clampCamera(before);
      drawPicture();
      requestView(false);
    }
    drag.last = p;
  }
  updateReadout();
  wantBytes();
});

stage.addEventListener('pointerleave', () => {
  if (drag) return;
  pointer = null;
  readout.hidden = true;
});

stage.addEventListener('pointerup', (ev) => {
  if (!drag) return;
  const d = drag;
  drag = null;
  rubber.hidden = true;
  stage.classList.remove('panning');
  if (!d.moved) return;  // a click, not a drag
  if (d.mode === 'pan') {
    requestView(true);
    commit();
    return;
  }
  const r = rubberRect(d.start, stagePoint(ev));
  if (r.width < 4 || r.height < 4) return;
  // Of two planes shown one below the other, a rectangle is taken within the plane where it begins.
  let top = r.top;
  if (served && served.stacked === 2) {
    const planeTop = (served.y - cam.oy) * cam.scale;
    const planeHeight = served.ycnt * served.sy * cam.scale;
    if (top - planeTop >= planeHeight) top -= planeHeight;
  }
  const rect = { x: cam.ox + r.left / cam.scale, y: cam.oy + top / cam.scale, w: r.width / cam.scale, h: r.height / cam.scale };
  cam.fit = rect;
  cam.oneToOne = false;
  placeCamera();
  cam.fit = null;
  requestView(true);
  commit();
});

stage.addEventListener('dblclick', (ev) => {
  zoomAt(ZOOM_STEP, stagePoint(ev));
  requestView(true);
  commit();
});

// A wheel's notch (a line or page event, or 50 px and more at once; browsers send 53 to 240 px) is one
// WHEEL_STEP per 100 px, at least one; a touchpad's small deltas zoom smoothly by as much.
function wheelNotches(ev) {
  const d = ev.deltaMode === 1 ? ev.deltaY * 33 : ev.deltaMode === 2 ? ev.deltaY * 100 : ev.deltaY;
  if (Math.abs(d) < 50 && ev.deltaMode === 0) return -d / 100;
  return -Math.sign(d) * Math.max(1, Math.round(Math.abs(d) / 100));
}

stage.addEventListener('wheel', (ev) => {
  ev.preventDefault();
  zoomAt(WHEEL_STEP ** wheelNotches(ev), stagePoint(ev));
  commitSoon();
}, { passive: false });

// ---- keys and buttons ----

function toggleFullscreen() {
  if (document.fullscreenElement) document.exitFullscreen();
  else document.documentElement.requestFullscreen().catch(() => {});
}

function zoomStep(factor) {
  zoomAt(factor);
  requestView(true);
  commit();
}

document.addEventListener('keydown', (ev) => {
  if (ev.ctrlKey || ev.metaKey || ev.altKey || ev.target.closest?.('select, input')) return;
  const s = stageSize();
  const pan = (dx, dy) => {
    const before = { ox: cam.ox, oy: cam.oy };
    cam.ox += dx / cam.scale;
    cam.oy += dy / cam.scale;
    cam.fit = null;
    clampCamera(before);
    drawPicture();
    requestView(true);
    commit();
  };
  const keys = {
    Escape: showWhole,
    f: toggleFullscreen,
    F: toggleFullscreen,
    '+': () => zoomStep(ZOOM_STEP),
    '=': () => zoomStep(ZOOM_STEP),
    '-': () => zoomStep(1 / ZOOM_STEP),
    '_': () => zoomStep(1 / ZOOM_STEP),
    '1': oneToOne,
    ' ': () => setPaused(!paused),
    s: snapshot,
    ArrowLeft: () => pan(-s.w / 8, 0),
    ArrowRight: () => pan(s.w / 8, 0),
    ArrowUp: () => pan(0, -s.h / 8),
    ArrowDown: () => pan(0, s.h / 8),
  };
  const act = keys[ev.key];
  if (!act) return;
  ev.preventDefault();
  act();
});

$('whole').addEventListener('click', showWhole);
$('zoomin').addEventListener('click', () => zoomStep(ZOOM_STEP));
$('zoomout').addEventListener('click', () => zoomStep(1 / ZOOM_STEP));
$('actual').addEventListener('click', oneToOne);
$('pause').addEventListener('click', () => setPaused(!paused));
$('fullscreen').addEventListener('click', toggleFullscreen);
$('snapshot').addEventListener('click', snapshot);
// A button keeps no focus: space and Enter are the viewer's keys, not a second click.
for (const b of document.querySelectorAll('#bar button')) b.addEventListener('mouseup', () => b.blur());

$('step').addEventListener('change', (ev) => {
  view.step = ev.target.value;
  ev.target.blur();
  placeCamera();
  requestView(true);
  history.replaceState(historyState(), '', pageUrl());
});

$('quality').addEventListener('change', (ev) => {
  view.quality = ev.target.value === '80' ? null : ev.target.value;
  ev.target.blur();
  history.replaceState(historyState(), '', pageUrl());
  if (!paused) restart();
});

document.addEventListener('fullscreenchange', () => {
  $('fullscreen').setAttribute('aria-pressed', String(Boolean(document.fullscreenElement)));
});

new ResizeObserver(() => {
  placeCamera();
  requestView(false);
}).observe(stage);

// Nobody watches a page left for another (it may live on in the back-forward cache, its stream too),
// nor one in a hidden tab or a minimized window; its stream would hold the image server from every
// other client. Stop the stream then, and start it again when the page is shown.
// A page being left sees a visibilitychange after its pagehide: it must not start a stream again.
let left = false;
window.addEventListener('pagehide', () => {
  left = true;
  stopStream();
  refreshMinimap();
});
window.addEventListener('pageshow', (ev) => {
  left = false;
  if (ev.persisted && !document.hidden && !paused) restart();
});
document.addEventListener('visibilitychange', () => {
  if (document.hidden) stopStream();
  else if (!paused && !left) restart();
  refreshMinimap();
});

// ---- the fleet: a link to the dashboard and a device switcher, when the page is one of several ----

async function showFleet() {
  const m = location.pathname.match(/\/d\/([^/]+)\/$/);
  if (!m) return;
  try {
    const res = await fetch('../../devices.json', { cache: 'no-store' });
    const list = (await res.json()).devices || [];
    if (list.length < 2) return;
    const here = decodeURIComponent(m[1]);
    const choice = $('devices');
    // The device on show by its name alone (the page says the rest), so that the bar stays one line;
    // the others with their address, or why they are away. Idle is not away: nobody watches it yet.
    const label = (d) => (d.name === here ? d.name
      : `${d.name} — ${d.upstream === 'down' ? 'away: ' + (d.message || d.reason) : d.server}`);
    choice.replaceChildren(...list.map((d) => new Option(label(d), d.name, false, d.name === here)));
    choice.hidden = false;
    $('device').hidden = true;
    $('fleet').hidden = false;
  } catch (e) {
    // Not a fleet, or the hub does not say: the page is the device's alone.
  }
}

$('devices').addEventListener('change', (ev) => {
  location.href = '../../d/' + encodeURIComponent(ev.target.value) + '/';
});

installLevelsControls();
installMinimap();
readPageQuery();
history.replaceState(historyState(), '', pageUrl());
showFleet();
if (!document.hidden) restart();
pollStatus();
setInterval(pollStatus, 1000);
