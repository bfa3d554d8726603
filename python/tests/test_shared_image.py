"""SharedImage: the object and its views, what it refuses, and announcing without a server."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import teskimgnet
from teskimgnet import SharedImage

# (type, width, height, pitch given, planes, dtype, pitch used, object size in bytes)
LAYOUTS = {
    "grey8_pitch_is_the_width": (0, 640, 480, None, 1, np.uint8, 640, 307200),
    "rgb8_spare_column": (2, 640, 480, None, 3, np.uint8, 641, 3 * 480 * 641),
    "two_planes_spare_column": (8, 64, 10, None, 2, np.uint8, 65, 2 * 10 * 65),
    "grey16": (9, 33, 7, None, 1, np.uint16, 33, 2 * 7 * 33),
    "grey32_pitch_given": (10, 5, 3, 8, 1, np.uint32, 8, 4 * 3 * 8),
}


@pytest.mark.parametrize("case", LAYOUTS)
def test_planes_are_views_of_the_object_sized_by_the_servers_rule(shm_name, case):
    type_, w, h, pitch, planes, dtype, used, size = LAYOUTS[case]
    with SharedImage(shm_name, type_, w, h, pitch) as img:
        assert (img.width, img.height, img.pitch, img.nbytes) == (w, h, used, size)
        assert os.path.getsize("/dev/shm" + shm_name) == size
        assert len(img.planes) == planes and len(img.rows) == planes
        itemsize = np.dtype(dtype).itemsize
        for i, (plane, rows) in enumerate(zip(img.planes, img.rows)):
            # The picture without the spare columns, its rows a pitch apart; the whole rows beside it.
            assert plane.shape == (h, w) and plane.strides == (used * itemsize, itemsize)
            assert rows.shape == (h, used) and rows.strides == (used * itemsize, itemsize)
            assert plane.dtype == rows.dtype == dtype and plane.flags.writeable and rows.flags.writeable
            assert np.shares_memory(plane, rows)
            rows[:] = i + 1
        # Written through the views, read back through the file: the same memory, no copy.
        with open("/dev/shm" + shm_name, "rb") as f:
            raw = np.frombuffer(f.read(), dtype=dtype)
        assert raw[0] == 1 and np.count_nonzero(raw == planes) == h * used  # the last plane whole
    assert not os.path.exists("/dev/shm" + shm_name)


def test_further_planes_start_one_sample_before_the_previous_ends(shm_name):
    with SharedImage(shm_name, 2, 4, 3) as img:
        r, g, _ = img.planes
        g[0, 0] = 42
        assert img.rows[0][2, 4] == 42   # the spare column's last sample
        assert not np.shares_memory(r, g)


def test_a_picture_written_through_the_view_leaves_the_spare_column_alone(shm_name):
    with SharedImage(shm_name, 2, 4, 3) as img:
        for rows in img.rows:
            rows[:] = 9
        picture = np.arange(12, dtype=np.uint8).reshape(3, 4)
        img.planes[0][:] = picture
        np.testing.assert_array_equal(img.rows[0][:, :4], picture)
        assert (img.rows[0][:, 4] == 9).all()


# (type as given, number announced): names from the one table of the tools, in any case, and numbers
TYPE_ARGUMENTS = {
    "rgb": ("rgb", 2),
    "upper_case": ("GRAY16", 9),
    "planes2": ("planes2", 8),
    "number_as_text": ("0x80", 0x80),
    "constant": (teskimgnet.GRAY32, 7),
}


@pytest.mark.parametrize("case", TYPE_ARGUMENTS)
def test_types_go_by_name_or_number(shm_name, case):
    given, number = TYPE_ARGUMENTS[case]
    with SharedImage(shm_name, given, 8, 4) as img:
        assert img.type == number


def test_the_type_constants_are_the_tools_names():
    assert teskimgnet.TYPE_NAMES == {"gray8": 0, "rgb": 2, "planar420": 4, "gray32": 7, "planes2": 8,
                                     "gray16": 9, "planar422": 13}
    assert (teskimgnet.GRAY8, teskimgnet.RGB, teskimgnet.GRAY16) == (0, 2, 9)
    with pytest.raises(teskimgnet.ProducerError, match='unknown image type "grey" .names: gray8, rgb'):
        SharedImage("/t", "grey", 4, 4)


def test_the_package_shows_its_public_names_only():
    names = dir(teskimgnet)
    assert {"List", "np", "atexit", "weakref", "enum"}.isdisjoint(names), names
    assert set(teskimgnet.__all__) <= set(names)
    assert {"Client", "SharedImage", "RGB", "GRAY8", "TYPE_NAMES", "__version__"} <= set(names)
    assert all(hasattr(teskimgnet, n) for n in teskimgnet.__all__)
    # The project's version, the one the C++ tools print.
    grab = os.path.join(os.environ.get("TESKIMGNET_BUILD_DIR", "build"), "teskimgnet-grab")
    if os.path.exists(grab):
        shown = subprocess.run([grab, "--version"], capture_output=True, text=True, check=True).stdout
        assert shown == f"teskimgnet-grab {teskimgnet.__version__}\n"
    assert re.fullmatch(r"\d+\.\d+\.\d+", teskimgnet.__version__)


# (name, type, width, height, pitch, part of the message)
REFUSED = {
    "name_without_slash": ("img", 0, 4, 4, None, 'must begin with "/"'),
    "name_with_two_slashes": ("/a/b", 0, 4, 4, None, 'holds a "/" after the first character'),
    "name_empty_after_slash": ("/", 0, 4, 4, None, "is empty after its"),
    "name_too_long": ("/" + "x" * 255, 0, 4, 4, None, "at most 255 fit"),
    "unlisted_type": ("/t", 12, 4, 4, None, "image type 12 is not a known type"),
    "negative_type": ("/t", -1, 4, 4, None, "type -1 is outside 0 to 4294967295"),
    "width_beyond_pitch": ("/t", 0, 10, 4, 8, "bad image dimensions 10x4 pitch 8"),
    "height_zero": ("/t", 0, 4, 0, None, "bad image dimensions 4x0"),
    "beyond_2_gib": ("/t", 2, 40000, 40000, None, "at most 2 GiB"),
    "width_beyond_32_bits": ("/t", 0, 2**31, 1, None, "width 2147483648 is outside"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_bad_images_are_refused_with_the_librarys_message(case):
    name, type_, w, h, pitch, message = REFUSED[case]
    with pytest.raises(teskimgnet.ProducerError, match=re.escape(message)):
        SharedImage(name, type_, w, h, pitch)
    assert not os.path.exists("/dev/shm" + name) or name == "/"


def test_arguments_of_the_wrong_kind_are_type_errors():
    with pytest.raises(TypeError):
        SharedImage("/t", 0, 4.0, 4)
    with pytest.raises(TypeError):
        SharedImage("/t", 2.0, 4, 4)


def test_announce_without_a_server_says_so(shm_name):
    with SharedImage(shm_name, 0, 4, 4) as img:
        with pytest.raises(teskimgnet.ProducerError, match="no server running"):
            img.announce()


def test_a_withdrawn_image_cannot_be_announced(server, shm_name):
    img = SharedImage(shm_name, 0, 4, 4)
    img.withdraw()
    img.withdraw()  # again: nothing happens
    assert img.withdrawn and "withdrawn" in repr(img)
    with pytest.raises(teskimgnet.ProducerError, match="was withdrawn"):
        img.announce()


# A daemon thread still running at exit keeps the module's globals alive, so Python never frees the
# images; they are withdrawn all the same, and no name stays behind in /dev/shm.
AT_EXIT = """
import sys, threading, time
from teskimgnet import SharedImage
img = SharedImage(sys.argv[1] + "-global", 0, 8, 8)
view = SharedImage(sys.argv[1] + "-view", 2, 8, 8).planes[0]
def draw():
    while True:
        view[:] += 1
        time.sleep(0.001)
threading.Thread(target=draw, daemon=True).start()
time.sleep(0.02)
"""


def test_images_left_at_exit_are_withdrawn(shm_name):
    subprocess.run([sys.executable, "-c", AT_EXIT, shm_name], check=True, timeout=30)
    leftovers = sorted(n for n in os.listdir("/dev/shm") if n.startswith(shm_name[1:]))
    for n in leftovers:
        os.unlink("/dev/shm/" + n)
    assert leftovers == []
