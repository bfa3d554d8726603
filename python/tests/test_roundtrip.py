"""A numpy array published through SharedImage comes back exactly through Client.grab."""

from __future__ import annotations

import gc
import os

import numpy as np
import pytest

import teskimgnet
from teskimgnet import Client, Header, Probe, SharedImage

from conftest import wait_for

WIDTH, HEIGHT = 100, 80

# Image types by what they exercise: one, two and three 8-bit planes, 16- and 32-bit samples.
TYPES = {
    "grey8": (0, np.uint8, 1),
    "two_planes": (8, np.uint8, 2),
    "rgb8": (2, np.uint8, 3),
    "grey16": (9, np.uint16, 1),
    "grey32": (7, np.uint32, 1),
}

# (window asked for, step, window the server serves after its clip at the right and bottom edges)
WINDOWS = {
    "whole": (None, (1, 1), (0, 0, WIDTH, HEIGHT)),
    "inside_step_1": ((10, 5, 30, 20), (1, 1), (10, 5, 30, 20)),
    "inside_uneven_steps": ((3, 7, 17, 11), (2, 3), (3, 7, 17, 11)),
    "clipped_at_the_corner": ((90, 70, 20, 20), (1, 1), (90, 70, 10, 10)),
    "clipped_with_steps": ((41, 33, 500, 500), (4, 5), (41, 33, 59, 47)),
    "one_pixel": ((99, 79, 1, 1), (1, 1), (99, 79, 1, 1)),
    "whole_every_third": (None, (3, 3), (0, 0, WIDTH, HEIGHT)),
}


def fill(img: SharedImage, dtype, seed: int = 1) -> list[np.ndarray]:
    """Random samples over the whole width of every plane; returns the pictures as written."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    pictures = []
    for plane in img.planes:
        pic = rng.integers(0, top, size=(img.height, img.width), dtype=dtype, endpoint=True)
        plane[:] = pic
        pictures.append(pic)
    return pictures


def first_frame(frames, predicate, limit: int = 100) -> np.ndarray:
    for _, frame in zip(range(limit), frames):
        if predicate(frame):
            return frame
    raise AssertionError(f"no such frame among the next {limit}")


def expected(pictures: list[np.ndarray], served, step) -> np.ndarray:
    x0, y0, dx, dy = served
    sx, sy = step
    cols, rows = dx // sx, dy // sy   # whole steps only
    return np.stack([p[y0:y0 + rows * sy:sy, x0:x0 + cols * sx:sx] for p in pictures])


@pytest.mark.parametrize("kind", TYPES)
@pytest.mark.parametrize("case", WINDOWS)
def test_published_array_comes_back_exactly(server, shm_name, kind, case):
    type_, dtype, planes = TYPES[kind]
    window, step, served = WINDOWS[case]
    with SharedImage(shm_name, type_, WIDTH, HEIGHT) as img:
        pictures = fill(img, dtype)
        img.announce()
        with Client() as c:
            assert c.probe() == Probe(True, WIDTH, HEIGHT, planes, 8 * np.dtype(dtype).itemsize)
            got, header = c.grab_with_header(window, step)
    want = expected(pictures, served, step)
    assert got.dtype == dtype
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    x0, y0, dx, dy = served
    assert header == Header(28 + want.nbytes, x0, y0, dx, dy * planes, *step)


@pytest.mark.parametrize("kind", ["rgb8", "grey16"])
def test_writes_into_the_planes_are_served_without_announcing_again(server, shm_name, kind):
    type_, dtype, _ = TYPES[kind]
    with SharedImage(shm_name, type_, WIDTH, HEIGHT) as img, Client() as c:
        pictures = fill(img, dtype, seed=1)
        img.announce()
        # The connection was open before the record came: it is taken before a later request.
        wait_for(lambda: c.probe().attached, what="the image")
        np.testing.assert_array_equal(c.grab(), np.stack(pictures))
        pictures = fill(img, dtype, seed=2)
        np.testing.assert_array_equal(c.grab(), np.stack(pictures))


@pytest.mark.parametrize("kind", ["rgb8", "grey16"])
def test_hwc_layout_is_rows_columns_planes_for_image_libraries(server, shm_name, kind):
    type_, dtype, planes = TYPES[kind]
    with SharedImage(shm_name, type_, WIDTH, HEIGHT) as img:
        pictures = fill(img, dtype, seed=3)
        img.announce()
        with Client() as c:
            got = c.grab((10, 20, 50, 40), step=(1, 2), layout="hwc")
            got_too, header = c.grab_with_header(layout="hwc")
            with pytest.raises(ValueError, match="chw"):
                c.grab(layout="cwh")
    want = np.stack([p[20:60:2, 10:60] for p in pictures], axis=-1)
    assert got.shape == (20, 50, planes) and got.flags.c_contiguous
    np.testing.assert_array_equal(got, want)
    assert got_too.shape == (HEIGHT, WIDTH, planes) and header.dy == HEIGHT * planes
    np.testing.assert_array_equal(got_too, np.stack(pictures, axis=-1))


def test_a_pitch_wider_than_the_image_keeps_the_spare_columns_out(server, shm_name):
    with SharedImage(shm_name, 0, 30, 20, pitch=64) as img:
        assert img.planes[0].shape == (20, 30) and img.rows[0].shape == (20, 64)
        img.rows[0][:] = 255            # the spare columns too
        img.planes[0][:] = 7
        img.announce()
        with Client() as c:
            got = c.grab()
    assert got.shape == (1, 20, 30)
    assert (got == 7).all()


def test_grab_follows_a_producer_that_arrives_and_leaves(server, shm_name):
    with Client() as c:
        wait_for(lambda: c.probe().placeholder, what="the detach")
        with SharedImage(shm_name, 2, WIDTH, HEIGHT) as img:
            pictures = fill(img, np.uint8)
            img.announce()
            frames = c.frames()
            frame = first_frame(frames, lambda f: f.shape[0] == 3)
            np.testing.assert_array_equal(frame, np.stack(pictures))
        # Withdrawn: the server sees the closed descriptor before the next request.
        assert first_frame(frames, lambda f: f.shape == (1, 480, 640)).dtype == np.uint8
        assert c.probe() == Probe(False, 640, 480, 1, 8)


def test_withdraw_detaches_while_views_are_still_in_use(server, shm_name):
    img = SharedImage(shm_name, 0, WIDTH, HEIGHT)
    plane = img.planes[0]
    plane[:] = 9
    img.announce()
    with Client() as c:
        assert c.probe().attached
        img.withdraw()
        assert not os.path.exists("/dev/shm" + shm_name)
        wait_for(lambda: c.probe().placeholder, what="the detach")
    # The view still points at live memory: the mapping goes with the last array.
    del img
    gc.collect()
    plane[:, :] += 1
    assert (plane == 10).all()


def test_the_planes_keep_the_image_alive(server, shm_name):
    img = SharedImage(shm_name, 9, WIDTH, HEIGHT)
    planes = img.planes
    img.announce()
    del img
    gc.collect()
    planes[0][:] = 0xBEEF
    with Client() as c:
        assert (c.grab() == 0xBEEF).all()


def test_a_second_client_is_served_after_the_first_closed(server, shm_name):
    with SharedImage(shm_name, 0, WIDTH, HEIGHT) as img:
        img.planes[0][:] = 3
        img.announce()
        for _ in range(2):
            # Each must end its connection in order, or the next one would wait for ever.
            with Client(timeout=5) as c:
                assert (c.grab((0, 0, 8, 8)) == 3).all()
            assert c.closed
