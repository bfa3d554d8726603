"""Runs the real teskimgnetsrv in a private mount and network namespace, for the tests and the
benchmark.

isolate() moves the whole process into new namespaces: tmpfs on /run/lock (the FIFO's directory) and
/dev/shm, and a loopback interface of its own. So the real FIFO path and port 2002 are used without
touching a server the user runs or another run, and whatever is left goes with the namespace. As
another user than root it needs user namespaces.

The server is build/teskimgnetsrv next to the package in use (PYTHONPATH=build/python), or the program
named by TESKIMGNETSRV_BIN.
"""

from __future__ import annotations

import ctypes
import fcntl
import os
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

import teskimgnet

FIFO = "/var/lock/teskimgnetctl"
PORT = teskimgnet.DEFAULT_PORT

_CLONE_NEWNS = 0x00020000
_CLONE_NEWNET = 0x40000000
_CLONE_NEWUSER = 0x10000000
_MS_REC = 0x4000
_MS_PRIVATE = 1 << 18
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1
_PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL(None, use_errno=True)


def _check(rc: int, what: str) -> None:
    if rc != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"{what}: {os.strerror(e)}")


def isolate() -> None:
    """Enters the namespaces: as root directly, otherwise as root of a new user namespace."""
    uid, gid = os.getuid(), os.getgid()
    _check(_libc.unshare(_CLONE_NEWNS | _CLONE_NEWNET | (_CLONE_NEWUSER if uid != 0 else 0)), "unshare")
    if uid != 0:
        for path, text in (("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")):
            with open(f"/proc/self/{path}", "w") as f:
                f.write(text)
    # Mounts made from here on stay in this namespace.
    _check(_libc.mount(None, b"/", None, _MS_REC | _MS_PRIVATE, None), "making / private")
    for d in {os.path.realpath(os.path.dirname(FIFO)), "/dev/shm"}:
        _check(_libc.mount(b"tmpfs", d.encode(), b"tmpfs", 0, b"mode=1777"), f"tmpfs on {d}")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = bytearray(struct.pack("16sH14x", b"lo", 0))
        fcntl.ioctl(s, _SIOCGIFFLAGS, ifr)
        flags = struct.unpack_from("H", ifr, 16)[0] | _IFF_UP
        fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags))


def server_binary() -> str:
    env = os.environ.get("TESKIMGNETSRV_BIN")
    if env:
        return env
    # build/python/teskimgnet/__init__.py -> build/teskimgnetsrv
    return str(Path(teskimgnet.__file__).resolve().parents[2] / "teskimgnetsrv")


def _die_with_parent() -> None:
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Server:
    """The real server as a child process, started with a pause of 0 ms."""

    def __init__(self) -> None:
        self.proc: subprocess.Popen | None = None

    def start(self, timeout: float = 5.0) -> None:
        assert not os.path.exists(FIFO), "a server is running in this namespace already"
        self.proc = subprocess.Popen([server_binary(), "0"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=_die_with_parent)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"server ended at start: {self.output()}"
            if os.path.exists(FIFO):
                try:
                    # An empty connection: the server polls its FIFO, sees the close and serves on.
                    socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                    return
                except OSError:
                    pass
            time.sleep(0.01)
        raise AssertionError("server did not come up within %.1f s" % timeout)

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stop(self) -> int:
        """Ends the server with SIGTERM, as a user would; the FIFO goes with it."""
        assert self.proc is not None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=5)
        finally:
            self.proc.kill()
            self.proc.wait()

    def output(self) -> str:
        if self.proc is None or self.proc.poll() is None:
            return ""
        out, err = self.proc.communicate()
        return (out + err).decode(errors="replace")
