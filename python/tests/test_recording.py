"""read_recording gives back what teskimgnet-record and Client.record kept: every type's samples
exact, planes first, and the capture times; a TIFF whose samples fit no type is refused with what
it holds."""

from __future__ import annotations

import os
import subprocess

import numpy as np
import pytest

import teskimgnet
from teskimgnet import SharedImage

RECORD = os.path.join(os.environ.get("TESKIMGNET_BUILD_DIR", "build"), "teskimgnet-record")

try:
    from teskimgnet import _recording  # noqa: F401  (built only with libtiff)
except ImportError:
    pytestmark = pytest.mark.skip(reason="built without libtiff: no recordings")

TYPES = {  # (type, dtype, planes)
    "grey8": (0, np.uint8, 1),
    "two_planes": (8, np.uint8, 2),
    "rgb8": (2, np.uint8, 3),
    "grey16": (9, np.uint16, 1),
    "grey32": (7, np.uint32, 1),
}


def record_by_program(out):
    done = subprocess.run([RECORD, "--frames", "3", "-o", str(out)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def record_by_client(out):
    with teskimgnet.Client() as c:
        assert c.record(out, 3) == 3


@pytest.mark.parametrize("record", [record_by_program, record_by_client], ids=["program", "client"])
@pytest.mark.parametrize("kind", TYPES)
def test_a_recording_reads_back_exactly_with_its_capture_times(server, shm_name, tmp_path, kind, record):
    type_, dtype, planes = TYPES[kind]
    rng = np.random.default_rng(3)
    with SharedImage(shm_name, type_, 45, 31) as img:
        pictures = []
        for plane in img.planes:
            plane[:] = rng.integers(0, np.iinfo(dtype).max, size=(31, 45), dtype=dtype, endpoint=True)
            pictures.append(plane.copy())
        img.announce()
        out = tmp_path / "rec.tiff"
        record(out)
    rec = teskimgnet.read_recording(out)
    assert rec.frames.shape == (3, planes, 31, 45) and rec.frames.dtype == dtype
    for frame in rec.frames:
        np.testing.assert_array_equal(frame, np.stack(pictures))
    assert np.all(np.diff(rec.times) > 0)
    assert [p["index"] for p in rec.pages] == [0, 1, 2]
    assert rec.pages[0]["attached"] and rec.pages[0]["image"] == [45, 31]
    assert rec.pages[0]["window"] == [0, 0, 45, 31] and rec.pages[0]["step"] == [1, 1]


def test_a_file_that_fits_no_type_is_refused_naming_what_it_holds(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    path = tmp_path / "float.tiff"
    tifffile.imwrite(path, np.zeros((4, 5), dtype=np.float32))
    with pytest.raises(teskimgnet.Error, match="32-bit floating-point"):
        teskimgnet.read_recording(path)


def test_a_missing_file_is_an_error(tmp_path):
    with pytest.raises(teskimgnet.Error, match="cannot read"):
        teskimgnet.read_recording(tmp_path / "none.tiff")


def test_client_record_takes_a_window_at_steps_and_a_standard_reader_reads_it(server, shm_name, tmp_path):
    tifffile = pytest.importorskip("tifffile")
    with SharedImage(shm_name, "gray16", 30, 20) as img:
        img.planes[0][:] = np.arange(600, dtype=np.uint16).reshape(20, 30) * 97
        img.announce()
        out = tmp_path / "window.tiff"
        with teskimgnet.Client() as c:
            assert c.record(out, 2, (3, 2, 40, 15), (2, 3), compress="deflate") == 2
            want = c.grab((3, 2, 40, 15), (2, 3))[0]
    assert want.shape == (5, 13) and want[1, 2] == (5 * 30 + 7) * 97  # row 2 + 3, column 3 + 2 * 2
    pages = teskimgnet.read_recording(out).pages
    assert pages[1]["index"] == 1 and pages[1]["window"] == [3, 2, 27, 15] and pages[1]["step"] == [2, 3]
    with tifffile.TiffFile(out) as tif:
        assert len(tif.pages) == 2
        for page in tif.pages:
            np.testing.assert_array_equal(page.asarray(), want)


def test_client_record_refuses_an_unknown_compression(server, tmp_path):
    with teskimgnet.Client() as c, pytest.raises(ValueError, match="none, deflate or zstd"):
        c.record(tmp_path / "x.tiff", 1, compress="lzw")
