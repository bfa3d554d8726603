#!/usr/bin/python3
"""The end-to-end tests' independent TIFF reader and writer: Debian's tifffile, which shares no code
with libtiff nor with the project's own reader.

  tiff_pages.py read FILE DIR     one line per page on stdout, "WIDTH HEIGHT SAMPLES BITS PHOTOMETRIC
                                  PLANAR TIME_US ATTACHED X0 Y0 DX DY STAMP", the last seven from the
                                  description's JSON (-1 where it has none), and the page's samples in
                                  DIR/page-N.raw as a reply lays them out: planes of rows, little-endian
                                  (with DIR "-", the lines alone: the samples are not even decoded)
  tiff_pages.py write KIND FILE RAW   a TIFF of another make (KIND: tiled16, separate-rgb, float32,
                                  rgb16) and, in RAW, the samples a replay of it must serve
"""
import json
import os
import sys

import numpy as np
import tifffile


def read(path, out_dir):
    with tifffile.TiffFile(path) as tif:
        for i, page in enumerate(tif.pages):
            spp = page.samplesperpixel
            if out_dir != "-":
                a = page.asarray()
                if spp > 1 and page.planarconfig == tifffile.PLANARCONFIG.CONTIG:
                    a = np.moveaxis(a, -1, 0)
                a = np.ascontiguousarray(a.astype(a.dtype.newbyteorder("<")))
                with open(os.path.join(out_dir, "page-%d.raw" % i), "wb") as f:
                    f.write(a.tobytes())
            try:
                d = json.loads(page.description)
            except ValueError:
                d = {}
            window = d.get("window", [-1] * 4)
            print(page.imagewidth, page.imagelength, spp, page.bitspersample, int(page.photometric),
                  int(page.planarconfig), d.get("time_us", -1), int(d.get("attached", -1)), *window,
                  d.get("stamp", {}).get("frame", -1))


def write(kind, path, raw):
    y, x = np.mgrid[0:30, 0:41]
    if kind == "tiled16":
        a = ((x * 523 + y * 7919 + 0x0102) & 0xFFFF).astype(np.uint16)
        tifffile.imwrite(path, a, tile=(16, 16), photometric="minisblack")
        planes = a[np.newaxis]
    elif kind == "separate-rgb":
        planes = np.stack([(x * 5 + 1) & 0xFF, (y * 6 + 2) & 0xFF, ((x * 3) ^ (y * 7)) & 0xFF]).astype(np.uint8)
        tifffile.imwrite(path, planes, photometric="rgb", planarconfig="separate", rowsperstrip=7)
    elif kind == "float32":
        planes = (x * 0.5 + y).astype(np.float32)[np.newaxis]
        tifffile.imwrite(path, planes[0], photometric="minisblack")
    elif kind == "rgb16":
        planes = np.stack([x, y, x + y]).astype(np.uint16)
        tifffile.imwrite(path, np.moveaxis(planes, 0, -1), photometric="rgb")
    else:
        sys.exit("unknown kind " + kind)
    with open(raw, "wb") as f:
        f.write(np.ascontiguousarray(planes.astype(planes.dtype.newbyteorder("<"))).tobytes())


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3])
    else:
        write(sys.argv[2], sys.argv[3], sys.argv[4])
