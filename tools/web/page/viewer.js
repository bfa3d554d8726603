// The viewer page: reads the MJPEG stream itself (fetch), so that each frame's headers tell the served
// window, the image size and the frame rate; draws a dragged rectangle and asks for that window.
'use strict';

const $ = (id) => document.getElementById(id);
const picture = $('picture');
const stage = $('stage');
const rubber = $('rubber');
const banner = $('banner');

// The view asked for: window null is the whole image. Taken from the page's own URL at first, so a
// view can be bookmarked; window, step and quality mean the same as in the stream's URL.
const view = { window: null, step: '1', quality: null };
let served = null;        // the window of the frame on show: {x, y, w, h, sx, sy, xcnt, ycnt, stacked}
let streamError = '';     // why the last stream was refused or ended
let controller = null;    // aborts the running stream
let generation = 0;       // bumps on every view change; an older stream loop stops
let shownUrl = null;

function readPageQuery() {
  const q = new URLSearchParams(location.search);
  if (q.has('window')) view.window = q.get('window');
  if (q.has('step')) view.step = q.get('step');
  if (q.has('quality')) view.quality = q.get('quality');
  const choice = $('step');
  if (![...choice.options].some((o) => o.value === view.step)) choice.add(new Option(view.step, view.step));
  choice.value = view.step;
}

function viewQuery(withQuality) {
  const q = new URLSearchParams();
  if (view.window) q.set('window', view.window);
  if (view.step !== '1') q.set('step', view.step);
  if (withQuality && view.quality) q.set('quality', view.quality);
  return q.toString();
}

function showBanner() {
  banner.textContent = upstreamProblem || streamError;
  banner.hidden = banner.textContent === '';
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

function concat(a, b) {
  if (a.length === 0) return b;
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}

let lastFrame = 0;        // X-Frame of the newest frame shown; a repeated frame has the same

function showFrame(headers, jpeg) {
  // A frame not seen before has just come from the image server: it is there, whatever the last look
  // at the status said.
  const seq = Number(headers['x-frame'] || 0);
  if (seq > lastFrame && upstreamProblem) {
    upstreamProblem = '';
    showBanner();
  }
  lastFrame = Math.max(lastFrame, seq);
  picture.hidden = false;
  const url = URL.createObjectURL(new Blob([jpeg], { type: 'image/jpeg' }));
  const old = shownUrl;
  shownUrl = url;
  picture.onload = () => { if (old) URL.revokeObjectURL(old); };
  picture.src = url;

  const [x, y, w, h] = (headers['x-window'] || '0,0,0,0').split(',').map(Number);
  const [sx, sy] = (headers['x-step'] || '1,1').split(',').map(Number);
  // Three planes are shown as colour, one or two as grey, two one below the other.
  const planes = Number((headers['x-image'] || '').match(/^(\d+) plane/)?.[1] ?? 1);
  served = { x, y, w, h, sx, sy, xcnt: Math.floor(w / sx), ycnt: Math.floor(h / sy), stacked: planes === 2 ? 2 : 1 };
  $('window').textContent = `${x},${y} ${w} × ${h}, step ${sx === sy ? sx : sx + ',' + sy}`;
  const size = (headers['x-image-size'] || '').replace('x', ' × ');
  const kind = headers['x-image'] || '';
  $('image').textContent = kind === 'placeholder'
    ? `${size}: no producer attached, the server's placeholder picture`
    : `${size}, ${kind}`;
  $('fps').textContent = headers['x-fps'] || '–';
}

async function readStream(body, mine) {
  const reader = body.getReader();
  const text = new TextDecoder();
  let buf = new Uint8Array(0);
  for (;;) {
    let end;
    while ((end = indexOf(buf, CRLF2, 0)) < 0) {
      const { value, done } = await reader.read();
      if (done || mine !== generation) return;
      buf = concat(buf, value);
    }
    const headers = {};
    for (const line of text.decode(buf.subarray(0, end)).split('\r\n')) {
      const colon = line.indexOf(':');
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const length = Number(headers['content-length']);
    if (!Number.isFinite(length)) throw new Error('stream part without a Content-Length');
    const need = end + 4 + length;
    while (buf.length < need) {
      const { value, done } = await reader.read();
      if (done || mine !== generation) return;
      buf = concat(buf, value);
    }
    if (mine !== generation) return;
    showFrame(headers, buf.slice(end + 4, need));
    buf = buf.slice(need);
  }
}

async function runStream(mine) {
  while (mine === generation) {
    const q = viewQuery(true);
    controller = new AbortController();
    try {
      const res = await fetch('stream.mjpg' + (q ? '?' + q : ''), { signal: controller.signal, cache: 'no-store' });
      if (!res.ok) {
        streamError = (await res.text()).trim();
        // A window the image cannot hold (the image changed, or a bad URL) gives way to the whole image.
        if (res.status === 400 && view.window) {
          view.window = null;
          updateLinks();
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

function restart() {
  generation++;
  if (controller) controller.abort();
  updateLinks();
  runStream(generation);
}

function updateLinks() {
  const q = viewQuery(false);
  $('snapshot').href = 'snapshot.png' + (q ? '?' + q : '');
  const page = viewQuery(true);
  history.replaceState(null, '', location.pathname + (page ? '?' + page : ''));
}

// ---- the image server's state ----

let upstreamProblem = '';

async function pollStatus() {
  try {
    const res = await fetch('status', { cache: 'no-store' });
    const s = await res.json();
    upstreamProblem = (s.upstream === 'down' || (s.upstream === 'connecting' && s.message))
      ? `The image server at ${s.server} is away (${s.message}); trying again…`
      : '';
  } catch (e) {
    upstreamProblem = 'teskimgnet-web does not answer';
  }
  showBanner();
}

// ---- zoom by dragging ----

let dragStart = null;

function stagePoint(ev) {
  const r = picture.getBoundingClientRect();
  return {
    x: Math.min(Math.max(ev.clientX - r.left, 0), r.width),
    y: Math.min(Math.max(ev.clientY - r.top, 0), r.height),
  };
}

function rubberRect(a, b) {
  return { left: Math.min(a.x, b.x), top: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

stage.addEventListener('pointerdown', (ev) => {
  if (ev.button !== 0 || !served) return;
  dragStart = stagePoint(ev);
  stage.setPointerCapture(ev.pointerId);
  ev.preventDefault();
});

stage.addEventListener('pointermove', (ev) => {
  if (!dragStart) return;
  const r = rubberRect(dragStart, stagePoint(ev));
  Object.assign(rubber.style, { left: r.left + 'px', top: r.top + 'px', width: r.width + 'px', height: r.height + 'px' });
  rubber.hidden = false;
});

stage.addEventListener('pointerup', (ev) => {
  if (!dragStart) return;
  const r = rubberRect(dragStart, stagePoint(ev));
  dragStart = null;
  rubber.hidden = true;
  if (r.width < 4 || r.height < 4 || !served) return;  // a click, not a rectangle
  // Screen pixels to image pixels: the picture shows xcnt samples spaced sx apart from the served corner,
  // and ycnt rows of each plane; of planes shown one below the other, a rectangle is taken within the
  // plane where it begins.
  const shown = picture.getBoundingClientRect();
  const spanX = served.xcnt * served.sx;
  const spanY = served.ycnt * served.sy;
  const planeHeight = shown.height / served.stacked;
  const x = served.x + Math.floor((r.left / shown.width) * spanX);
  const y = served.y + Math.floor(((r.top % planeHeight) / planeHeight) * spanY);
  // At least one whole step, and no further than the served window reaches.
  const w = Math.min(Math.max(Math.round((r.width / shown.width) * spanX), served.sx), served.x + spanX - x);
  const h = Math.min(Math.max(Math.round((r.height / planeHeight) * spanY), served.sy), served.y + spanY - y);
  view.window = `${x},${y},${w},${h}`;
  restart();
});

$('whole').addEventListener('click', () => {
  view.window = null;
  restart();
});

$('step').addEventListener('change', (ev) => {
  view.step = ev.target.value;
  restart();
});

// Nobody watches a page left for another (it may live on in the back-forward cache, its stream too),
// nor one in a hidden tab or a minimized window; its stream would hold the image server from every
// other client. Stop the stream then, and start it again when the page is shown.
function stopStream() {
  generation++;
  if (controller) controller.abort();
}
window.addEventListener('pagehide', stopStream);
window.addEventListener('pageshow', (ev) => {
  if (ev.persisted && !document.hidden) restart();
});
document.addEventListener('visibilitychange', () => {
  if (document.hidden) stopStream();
  else restart();
});

readPageQuery();
if (document.hidden) updateLinks();
else restart();
pollStatus();
setInterval(pollStatus, 1000);
