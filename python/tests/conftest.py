"""The tests run against the real teskimgnetsrv in a private namespace (see harness.py), entered by
the whole pytest process before the first test."""

from __future__ import annotations

import os
import signal
import time

import pytest

from harness import FIFO, Server, isolate

_isolation_error: str | None = None


def pytest_configure(config: pytest.Config) -> None:
    global _isolation_error
    try:
        isolate()
    except OSError as e:
        _isolation_error = f"cannot enter a private namespace (run as root, or allow user namespaces): {e}"


@pytest.fixture(autouse=True)
def _isolated() -> None:
    if _isolation_error:
        pytest.skip(_isolation_error)


@pytest.fixture
def server():
    """A running server; the test fails if the server ended by itself, since every request the
    package sends must be one the server can serve."""
    srv = Server()
    srv.start()
    try:
        yield srv
        if srv.proc is not None and srv.proc.poll() is not None and srv.proc.returncode != -signal.SIGTERM:
            pytest.fail(f"the server ended by itself ({srv.proc.returncode}): {srv.output()}")
    finally:
        if srv.proc is not None:
            srv.stop()
        if os.path.exists(FIFO):
            os.unlink(FIFO)


@pytest.fixture
def shm_name(request) -> str:
    """A shared-memory name for the test; asserts the test left no object behind."""
    name = "/pytest-" + request.node.name.translate(str.maketrans("[]/-,() ", "________"))[:200]
    yield name
    leftover = os.path.exists("/dev/shm" + name)
    if leftover:
        os.unlink("/dev/shm" + name)
    assert not leftover, f"{name} left in /dev/shm"


def wait_for(predicate, timeout: float = 5.0, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)
