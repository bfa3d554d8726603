"""A published image survives a restart of the server: the helper announces it again."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

import teskimgnet
from teskimgnet import AnnounceState, Client, SharedImage

from conftest import wait_for


def published(shm_name: str, seed: int) -> tuple[SharedImage, np.ndarray]:
    img = SharedImage(shm_name, 2, 64, 48)
    rng = np.random.default_rng(seed)
    for plane in img.planes:
        plane[:, :img.width] = rng.integers(0, 256, (img.height, img.width), dtype=np.uint8)
    return img, np.stack([p[:, :img.width] for p in img.planes]).copy()


def served_by_a_new_client() -> np.ndarray:
    with Client(timeout=5) as c:
        # The server reads a record only while a client is connected, one per request.
        wait_for(lambda: c.probe().attached, what="the image announced again")
        return c.grab()


def test_the_keeper_announces_the_image_to_a_restarted_server(server, shm_name):
    img, picture = published(shm_name, seed=1)
    with img:
        img.announce()
        assert img.keeper_running
        np.testing.assert_array_equal(served_by_a_new_client(), picture)
        for _ in range(2):
            server.stop()
            wait_for(lambda: img.last_state == AnnounceState.NO_SERVER, what="the keeper seeing the server go")
            server.start()
            np.testing.assert_array_equal(served_by_a_new_client(), picture)
        wait_for(lambda: img.last_state == AnnounceState.KEPT, what="the keeper settling")
    assert not img.keeper_running


def test_keep_announced_by_hand(server, shm_name):
    img, picture = published(shm_name, seed=2)
    with img:
        assert img.keep_announced() == AnnounceState.NOT_ANNOUNCED
        img.announce(keep=False)
        assert not img.keeper_running
        assert img.keep_announced() == AnnounceState.KEPT
        server.stop()
        assert img.keep_announced() == AnnounceState.NO_SERVER
        assert img.keep_announced() == AnnounceState.NO_SERVER
        server.start()
        assert img.keep_announced() == AnnounceState.ANNOUNCED_AGAIN
        assert img.keep_announced() == AnnounceState.KEPT
        assert img.last_state == AnnounceState.KEPT
        np.testing.assert_array_equal(served_by_a_new_client(), picture)
        # The keeper can be started later, and stopped without withdrawing.
        img.start_keeper(0.05)
        assert img.keeper_running
        img.stop_keeper()
        assert not img.keeper_running and img.holds_name


def test_the_keeper_refuses_what_it_cannot_do(server, shm_name):
    with SharedImage(shm_name, 0, 4, 4) as img:
        with pytest.raises(teskimgnet.ProducerError, match="announce first"):
            img.start_keeper()
        img.announce(keep=False)
        for interval in (0, -1, float("nan"), 1e9):
            with pytest.raises(teskimgnet.ProducerError, match="is not above 0 and at most 3600"):
                img.start_keeper(interval)
        assert not img.keeper_running


def test_a_bad_interval_is_refused_before_the_record_goes(server, shm_name):
    with SharedImage(shm_name, 0, 4, 4) as img, Client(timeout=5) as c:
        with pytest.raises(teskimgnet.ProducerError, match="is not above 0"):
            img.announce(interval=0)
        assert img.keep_announced() == AnnounceState.NOT_ANNOUNCED   # refused before the record went
        assert c.probe().placeholder


HOLDER = """
import sys
from teskimgnet import SharedImage
img = SharedImage(sys.argv[1], 0, 4, 4)
print("holding", flush=True)
sys.stdin.readline()
print(img.holds_name, flush=True)
"""


def test_a_name_held_by_another_producer_is_refused_unless_replaced(shm_name):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, shm_name], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        with pytest.raises(teskimgnet.ProducerError, match=f"in use by process {holder.pid}"):
            SharedImage(shm_name, 0, 4, 4)
        with SharedImage(shm_name, 0, 8, 8, replace=True) as img:
            assert img.holds_name and img.nbytes == 64
            out, _ = holder.communicate("\n", timeout=10)
            assert out == "False\n"       # the first producer kept its object, without the name
            assert holder.returncode == 0
            assert img.holds_name         # and did not remove the name that is not its own
    finally:
        holder.kill()
        holder.wait()
