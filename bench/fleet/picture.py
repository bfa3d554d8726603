#!/usr/bin/python3
"""The picture of simulated device number N: a 400 x 300 colour image that says its number twice, in
large digits for a person and as eight black or white cells along the bottom for a test (bit 7 on
the left). Written as PNG (zlib and struct only, so it needs nothing beyond Debian's python3).

The cells are the checked part: a 50 x 60 cell stays readable at any step up to 8 and through JPEG.

  picture.py N OUT.png           one picture
  picture.py --cells             the cell layout as JSON (for the checkers)
"""
import json
import struct
import sys
import zlib

W, H = 400, 300
CELL_W, CELL_TOP = 50, 240  # eight cells of 50 x 60 at the bottom
DIGITS = {  # 3 x 5 font
    "0": "111101101101111", "1": "010110010010111", "2": "111001111100111", "3": "111001111001111",
    "4": "101101111001001", "5": "111100111001111", "6": "111100111101111", "7": "111001001001001",
    "8": "111101111101111", "9": "111101111001111",
}
SCALE = 24


def background(n):
    # Distinct, not too bright hues, so the white digits stand out.
    return ((n * 97) % 160 + 40, (n * 57) % 160 + 40, (n * 23) % 160 + 40)


def pixels(n):
    bg = background(n)
    rows = [[bg] * W for _ in range(H)]
    text = str(n)
    x0 = (W - len(text) * 4 * SCALE + SCALE) // 2
    y0 = (CELL_TOP - 5 * SCALE) // 2
    for i, ch in enumerate(text):
        for k, bit in enumerate(DIGITS[ch]):
            if bit == "1":
                cx, cy = x0 + (i * 4 + k % 3) * SCALE, y0 + (k // 3) * SCALE
                for y in range(cy, cy + SCALE):
                    rows[y][cx:cx + SCALE] = [(255, 255, 255)] * SCALE
    for b in range(8):
        colour = (255, 255, 255) if (n >> (7 - b)) & 1 else (0, 0, 0)
        for y in range(CELL_TOP, H):
            rows[y][b * CELL_W:(b + 1) * CELL_W] = [colour] * CELL_W
    return rows


def png(rows):
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def main(argv):
    if argv[1:] == ["--cells"]:
        print(json.dumps({"width": W, "height": H, "cellWidth": CELL_W, "cellTop": CELL_TOP, "cells": 8}))
        return 0
    if len(argv) != 3 or not argv[1].isdigit() or not 0 <= int(argv[1]) <= 255:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[2], "wb") as f:
        f.write(png(pixels(int(argv[1]))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
