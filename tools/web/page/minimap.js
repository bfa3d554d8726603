// The minimap: while zoomed in, the whole image small at the top right with the part on screen
// outlined; a click or a drag on it moves the view there. Its picture is an MJPEG stream of its own
// (the whole image at a step that makes it about MINIMAP_SIZE pixels across, two frames a second, with
// the view's levels and map), shown by the browser itself; paused, hidden or zoomed out the stream
// goes and the last picture stays as a still, so the minimap never holds the image server longer
// than the view's own stream does.
//
// Loaded before viewer.js, whose camera (cam, image, ...) these functions use when called.
'use strict';

const MINIMAP_SIZE = 180;
const MINIMAP_FPS = 2;

let minimapFeed = '';   // the URL of the minimap's stream, '' while none runs
let minimapDrag = false;

function minimapShown() {
  return Boolean(image && served && !picture.hidden && visibleWindow() !== null);
}

// Fits the minimap's box to the image's proportions.
function minimapBox() {
  const k = MINIMAP_SIZE / Math.max(image.w, image.h * stacked());
  return { w: Math.max(8, Math.round(image.w * k)), h: Math.max(8, Math.round(image.h * stacked() * k)), k };
}

// Starts, changes or stops the minimap's stream to what the page needs now.
function refreshMinimap() {
  const img = document.getElementById('minimap-picture');
  let want = '';
  if (minimapShown() && !paused && !document.hidden && !left) {
    const step = Math.max(1, Math.ceil(Math.max(image.w, image.h) / MINIMAP_SIZE));
    const q = new URLSearchParams({ step: String(step), quality: '70', fps: String(MINIMAP_FPS) });
    addLevelsQuery(q);
    want = 'stream.mjpg?' + q.toString();
  }
  if (want === minimapFeed) return;
  if (want) {
    img.src = want;
  } else if (img.naturalWidth > 0) {
    // The frame on show as a still: a new src ends the stream.
    const still = document.createElement('canvas');
    still.width = img.naturalWidth;
    still.height = img.naturalHeight;
    still.getContext('2d').drawImage(img, 0, 0);
    img.src = still.toDataURL('image/jpeg', 0.85);
  } else {
    img.removeAttribute('src');
  }
  minimapFeed = want;
}

// Places the minimap and its outline of what the stage shows.
function drawMinimap() {
  const box = document.getElementById('minimap');
  box.hidden = !minimapShown();
  refreshMinimap();
  if (box.hidden) return;
  const m = minimapBox();
  Object.assign(box.style, { width: m.w + 'px', height: m.h + 'px' });
  const s = stageSize();
  const x0 = Math.max(0, cam.ox);
  const y0 = Math.max(0, cam.oy);
  const x1 = Math.min(image.w, cam.ox + s.w / cam.scale);
  const y1 = Math.min(image.h * stacked(), cam.oy + s.h / cam.scale);
  Object.assign(document.getElementById('minimap-view').style, {
    left: x0 * m.k + 'px', top: y0 * m.k + 'px', width: Math.max(4, (x1 - x0) * m.k) + 'px',
    height: Math.max(4, (y1 - y0) * m.k) + 'px',
  });
}

// Centres the view on the image point under the pointer on the minimap.
function minimapMove(ev) {
  const r = document.getElementById('minimap').getBoundingClientRect();
  const m = minimapBox();
  const s = stageSize();
  cam.ox = (ev.clientX - r.left) / m.k - s.w / (2 * cam.scale);
  cam.oy = (ev.clientY - r.top) / m.k - s.h / (2 * cam.scale * stacked());
  cam.fit = null;
  cam.oneToOne = false;
  clampCamera();
  drawPicture();
  requestView(false);
}

function installMinimap() {
  const box = document.getElementById('minimap');
  box.addEventListener('pointerdown', (ev) => {
    if (ev.button !== 0) return;
    ev.stopPropagation();
    ev.preventDefault();
    minimapDrag = true;
    box.setPointerCapture(ev.pointerId);
    minimapMove(ev);
  });
  box.addEventListener('pointermove', (ev) => {
    ev.stopPropagation();
    if (minimapDrag) minimapMove(ev);
  });
  box.addEventListener('pointerup', (ev) => {
    ev.stopPropagation();
    if (!minimapDrag) return;
    minimapDrag = false;
    requestView(true);
    commit();
  });
  for (const type of ['wheel', 'dblclick']) box.addEventListener(type, (ev) => ev.stopPropagation());
}
