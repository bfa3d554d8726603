#!/usr/bin/env python3
"""One request to teskimgnetsrv on 127.0.0.1:2002, from the network namespace it runs in.

  wire.py probe   the probe request (1 x 1 at 2^30, 2^30): prints the reply's header fields
                  bytes x0 y0 dx dy incrx incry and checks the payload's length against them
  wire.py bad     a window with no whole row (dx 1 at step 2): the server must close the
                  connection without a reply (it then ends with status 253)

Connects as soon as the port accepts, retrying refused connections for up to 15 s: the server may
be between a restart and its listen. Status 0 when the server behaved, 1 otherwise.
"""
import socket
import struct
import sys
import time

PORT = 2002
CONNECT_WITHIN_S = 15.0
REPLY_WITHIN_S = 10.0


def connect():
    deadline = time.monotonic() + CONNECT_WITHIN_S
    while True:
        try:
            return socket.create_connection(("127.0.0.1", PORT), timeout=REPLY_WITHIN_S)
        except (ConnectionRefusedError, ConnectionResetError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def request(x0, y0, dx, dy, incrx, incry):
    return struct.pack("<6i", x0, y0, dx, dy, incrx, incry)


def probe():
    # A connection the ending server took into its backlog is reset: that server is not the one
    # asked about, so ask again, within the same bound.
    deadline = time.monotonic() + CONNECT_WITHIN_S
    while True:
        try:
            return probe_once()
        except ConnectionResetError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def probe_once():
    with connect() as s:
        s.sendall(request(1 << 30, 1 << 30, 1, 1, 1, 1))
        header = read_exactly(s, 28)
        if len(header) != 28:
            print(f"probe: {len(header)} bytes of header, not 28", file=sys.stderr)
            return 1
        fields = struct.unpack("<7i", header)
        payload = read_exactly(s, fields[0] - 28) if fields[0] > 28 else b""
        if fields[0] <= 28 or len(payload) != fields[0] - 28:
            print(f"probe: header {fields}, {len(payload)} bytes of payload", file=sys.stderr)
            return 1
        s.sendall(request(0, 0, 0, 0, 1, 1))  # dx 0: an orderly end
        print(*fields)
    return 0


def bad():
    with connect() as s:
        s.sendall(request(0, 0, 1, 1, 2, 1))
        try:
            reply = s.recv(1)
        except ConnectionResetError:
            reply = b""
        if reply:
            print("bad: the server replied to a window with no whole row", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit({"probe": probe, "bad": bad}[sys.argv[1]]())
