"""Client against the real server: the placeholder, refused requests and failing connections."""

from __future__ import annotations

import re
import time

import numpy as np
import pytest

import teskimgnet
from teskimgnet import Client, Header, Probe, SharedImage

from conftest import wait_for

HATCH, MARKER, BAR = 200, 255, 64


def test_probe_tells_the_placeholder_is_served(server):
    with Client() as c:
        p = c.probe()
        # The placeholder's size: the size a whole grab has.
        assert p == Probe(False, *teskimgnet.PLACEHOLDER_SIZE, 1, 8)
        assert c.grab().shape == (1, p.height, p.width)
    assert p.placeholder


# (window, step, placeholder size drawn, box columns, box rows) as the server lays the picture out
PLACEHOLDERS = {
    "whole_640x480": (None, (1, 1), (640, 480), (96, 543), (250, 265)),
    "320x240": ((0, 0, 320, 240), (1, 1), (320, 240), (0, 319), (130, 145)),
    "offset_and_steps": ((5, 9, 64, 48), (2, 2), (32, 24), (0, 31), (22, 23)),
    "uneven_steps": ((0, 0, 1000, 90), (2, 3), (500, 30), (26, 473), (25, 29)),
}


@pytest.mark.parametrize("case", PLACEHOLDERS)
def test_placeholder_is_the_hatch_with_the_bar(server, case):
    window, step, (w, h), (bx0, bx1), (by0, by1) = PLACEHOLDERS[case]
    with Client() as c:
        got, header = c.grab_with_header(window, step)
    asked = window or (0, 0, 640, 480)
    assert header == Header(28 + w * h, *asked, *step)   # echoed unchanged without a producer
    assert got.shape == (1, h, w) and got.dtype == np.uint8
    pic = got[0]
    box = np.zeros_like(pic, dtype=bool)
    box[by0:by1 + 1, bx0:bx1 + 1] = True
    assert set(np.unique(pic[box])) <= {BAR, MARKER}
    y, x = np.indices(pic.shape)
    assert (pic[~box & ((x + y) % 5 == 4)] == HATCH).all()
    assert (pic[~box & ((x + y) % 5 != 4)] == 0).all()


def test_the_marker_moves_from_grab_to_grab(server):
    window = (0, 0, 448, 1)            # the whole picture is the bar: 2 columns per step
    with Client() as c:
        first = [np.flatnonzero(f[0] == MARKER) for f in c.frames(window, count=4)]
    starts = [m[0] for m in first if m.size]
    assert len(starts) >= 3
    assert np.all(np.diff(starts) == 2)


def test_iterating_yields_whole_images(server):
    with Client() as c:
        frames = [f for _, f in zip(range(3), c)]
    assert [f.shape for f in frames] == [(1, 480, 640)] * 3


def test_context_manager_ends_the_connection_in_order(server):
    with Client(timeout=5) as c:
        c.grab((0, 0, 4, 4))
    assert c.closed
    c.close()  # again: nothing happens
    # The server turned to the next client; a connection left hanging would starve this one.
    with Client(timeout=5) as d:
        assert d.grab((0, 0, 4, 4)).shape == (1, 4, 4)
    assert "closed" in repr(c)


# Requests the server would answer by ending itself, and arguments that are no request at all.
# (window, step, exception, part of the message)
REFUSED_WITHOUT_PRODUCER = {
    "step_zero": ((0, 0, 10, 10), (0, 1), teskimgnet.RequestError, "steps must be at least 1"),
    "step_negative": ((0, 0, 10, 10), (1, -2), teskimgnet.RequestError, "steps must be at least 1"),
    "negative_offset": ((-1, 0, 10, 10), (1, 1), teskimgnet.RequestError, "must not be negative"),
    "width_zero": ((0, 0, 0, 10), (1, 1), teskimgnet.RequestError, "at least 1 x 1"),
    "height_below_step": ((0, 0, 10, 2), (1, 3), teskimgnet.RequestError, "no whole step"),
    "beyond_32_bits": ((2**31 - 5, 0, 10, 10), (1, 1), teskimgnet.RequestError, "beyond 32-bit"),
    "placeholder_too_large": ((0, 0, 10000, 10000), (1, 1), teskimgnet.RequestError, "above the server's limit"),
    "offset_too_wide": ((2**31, 0, 1, 1), (1, 1), teskimgnet.RequestError, "is outside"),
    "window_of_three": ((0, 0, 10), (1, 1), teskimgnet.RequestError, "window is (x0, y0, width, height)"),
    "step_of_one": ((0, 0, 10, 10), (1,), teskimgnet.RequestError, "step is (horizontal, vertical)"),
    "float_width": ((0, 0, 10.5, 10), (1, 1), TypeError, "integer"),
    "string_step": ((0, 0, 10, 10), ("1", 1), TypeError, "integer"),
}


@pytest.mark.parametrize("case", REFUSED_WITHOUT_PRODUCER)
def test_requests_the_server_cannot_serve_are_refused_before_sending(server, case):
    window, step, exc, message = REFUSED_WITHOUT_PRODUCER[case]
    with Client(timeout=5) as c:
        with pytest.raises(exc, match=re.escape(message)):
            c.grab(window, step)
        # Nothing was sent: the connection is in step and the server still serves.
        assert not c.closed
        assert c.grab((0, 0, 8, 8)).shape == (1, 8, 8)
    assert server.running()


# With a 100 x 80 image attached: windows that begin outside it. The server would pull those that
# begin well beyond the edge back to its last column or row and serve that strip: never what was meant.
REFUSED_WITH_PRODUCER = {
    "right_of_the_image": (100, 0, 10, 10),
    "below_the_image": (0, 80, 10, 10),
    "at_the_far_corner": (100, 80, 5, 5),
    "far_right_would_be_pulled_back": (900, 0, 10, 10),
    "far_below_would_be_pulled_back": (0, 5000, 10, 10),
    "far_outside_would_be_pulled_back": (5000, 5000, 10, 10),
}


@pytest.mark.parametrize("case", REFUSED_WITH_PRODUCER)
def test_windows_outside_the_image_are_refused_before_sending(server, shm_name, case):
    with SharedImage(shm_name, 2, 100, 80) as img:
        img.announce()
        with Client(timeout=5) as c:
            with pytest.raises(teskimgnet.RequestError, match="lies outside the 100 x 80 image"):
                c.grab(REFUSED_WITH_PRODUCER[case])
            with pytest.raises(teskimgnet.RequestError, match="lies outside the 100 x 80 image"):
                next(c.frames(REFUSED_WITH_PRODUCER[case]))
            # Nothing was sent: the connection is in step.
            assert c.grab((99, 79, 1, 1)).shape == (3, 1, 1)
    assert server.running()


def test_no_server_is_a_connection_error():
    with pytest.raises(teskimgnet.ConnectionFailed, match="cannot connect to 127.0.0.1:2002"):
        Client()
    with pytest.raises(ConnectionError):   # also the built-in kind
        Client(port=2003)


def test_a_bad_host_or_port_is_refused():
    with pytest.raises(teskimgnet.ConnectionFailed, match="cannot resolve host"):
        Client("no-such-host.invalid")
    with pytest.raises(teskimgnet.RequestError, match="port 0 is not 1 to 65535"):
        Client(port=0)


# Refused before any connection is tried, so no server is needed: (host, timeout, message part)
BAD_ARGUMENTS = {
    "nan_timeout": ("127.0.0.1", float("nan"), "finite number of seconds above 0"),
    "infinite_timeout": ("127.0.0.1", float("inf"), "finite number of seconds above 0"),
    "negative_timeout": ("127.0.0.1", -1.0, "finite number of seconds above 0"),
    "zero_timeout": ("127.0.0.1", 0, "finite number of seconds above 0"),
    "empty_host": ("", 5.0, "host must not be empty"),
    # Cut at the NUL, this host would be 127.0.0.1 and the connection would succeed.
    "host_with_nul": ("127.0.0.1\0.example", 5.0, "NUL"),
}


@pytest.mark.parametrize("case", BAD_ARGUMENTS)
def test_bad_timeouts_and_hosts_are_value_errors(server, case):
    host, timeout, message = BAD_ARGUMENTS[case]
    with pytest.raises(ValueError, match=re.escape(message)):
        Client(host, timeout=timeout)


def test_a_timeout_is_a_number_or_none(server):
    with pytest.raises(TypeError):
        Client(timeout="5")
    with Client(timeout=None) as c:     # waits for ever
        assert c.grab((0, 0, 4, 4)).shape == (1, 4, 4)


def test_a_server_that_went_away_is_a_connection_error_and_closes(server):
    c = Client(timeout=5)
    assert c.grab((0, 0, 4, 4)).shape == (1, 4, 4)
    server.stop()
    with pytest.raises(teskimgnet.ConnectionFailed):
        c.grab((0, 0, 4, 4))
    assert c.closed
    with pytest.raises(teskimgnet.ConnectionFailed, match="not connected"):
        c.probe()


def test_a_restarted_server_is_served_by_a_new_client(server):
    with Client(timeout=5) as c:
        c.probe()
    server.stop()
    server.start()
    with Client(timeout=5) as c:
        assert c.probe().placeholder
        assert c.grab((0, 0, 16, 16)).shape == (1, 16, 16)


def test_a_client_kept_waiting_is_told_once_and_waits_until_its_timeout(server, capsys):
    with Client(timeout=5) as busy:
        busy.probe()
        waiting = Client(timeout=3.5)
        started = time.monotonic()
        with pytest.raises(teskimgnet.Timeout):
            waiting.probe()
        assert time.monotonic() - started >= 3.4   # the notice does not cut the wait short
    err = capsys.readouterr().err
    assert err.count("\n") == 1, err
    assert err.startswith("teskimgnet: 127.0.0.1:2002 has not answered in 2 s:"), err
    assert "probably serving another client" in err and "teskimgnet-hub" in err


def test_a_client_answered_at_once_says_nothing(server, capsys):
    with Client(timeout=5) as c:
        c.probe()
        c.grab((0, 0, 4, 4))
    assert capsys.readouterr().err == ""


def test_a_server_that_does_not_answer_times_out(server):
    with Client(timeout=5) as busy:        # the server serves one client at a time
        busy.probe()
        waiting = Client(timeout=0.2)
        with pytest.raises(teskimgnet.Timeout, match="timed out"):
            waiting.probe()
        assert waiting.closed
