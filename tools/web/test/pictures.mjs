// Pictures the browser tests and the documentation's screenshots publish (no packages needed, so the
// dashboard's screenshot script takes them from here too).

// A 12-bit picture in 16-bit samples as binary PGM (maxval 65535, so publish keeps the values): rings
// fading from the middle over a slope, 0..4095, a picture that shows what levels and a map do.
export function ringsPgm(w, h) {
  const pixels = Buffer.alloc(w * h * 2);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const r = Math.hypot(x - w * 0.45, y - h * 0.55);
      const v = 1400 + 3 * x + 1300 * Math.cos(r / 9) * Math.exp(-r / 260);
      pixels.writeUInt16BE(Math.max(0, Math.min(4095, Math.round(v))), (y * w + x) * 2);
    }
  return Buffer.concat([Buffer.from(`P5\n${w} ${h}\n65535\n`), pixels]);
}
