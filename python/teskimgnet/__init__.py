"""Windows of a teskimgnetsrv's live image as numpy arrays, and producers in a few lines.

``Client`` asks a running server for windows of the image it serves; ``SharedImage`` holds an image
in POSIX shared memory, its planes as numpy arrays, and announces it to the server on this machine.
Both are thin layers over the project's C++ client library and producer helper, so the probe, the
server's clip, the byte-size and plane rules and the checks of what the server would refuse are the
very ones the server and the C++ tools use.
"""

from __future__ import annotations

import atexit
import enum
import time
import weakref
from typing import Iterator, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from ._errors import (ConnectionFailed, Error, ImageChanged, ProducerError, ProtocolError, RequestError,
                      Timeout)
from . import _teskimgnet

#: The project's version, the one the C++ tools print with --version.
__version__: str = _teskimgnet.VERSION

DEFAULT_PORT: int = _teskimgnet.DEFAULT_PORT
#: The whole picture while no producer is attached (the placeholder has no size of its own).
PLACEHOLDER_SIZE: Tuple[int, int] = tuple(_teskimgnet.PLACEHOLDER_SIZE)

#: The image types by name, as the tools name them ("gray8": 0, "rgb": 2, ...); each is also a
#: constant of the package in capitals: GRAY8, RGB, PLANAR420, GRAY32, PLANES2, GRAY16, PLANAR422.
TYPE_NAMES: dict = dict(_teskimgnet.TYPE_NAMES)
globals().update({_name.upper(): _number for _name, _number in TYPE_NAMES.items()})

__all__ = [
    "Client", "SharedImage", "AnnounceState", "Header", "Probe", "Window", "Step", "Layout", "DEFAULT_PORT",
    "PLACEHOLDER_SIZE", "TYPE_NAMES", *(_name.upper() for _name in TYPE_NAMES),
    "Error", "RequestError", "ConnectionFailed", "Timeout", "ProtocolError", "ImageChanged",
    "ProducerError",
]

Window = Tuple[int, int, int, int]
Step = Tuple[int, int]
#: How grab lays out the samples: "chw" (planes, rows, columns), as the server sends them, or "hwc"
#: (rows, columns, planes), as image libraries (PIL, OpenCV, matplotlib) take colour pictures.
Layout = str


def _laid_out(samples: np.ndarray, layout: Layout) -> np.ndarray:
    if layout == "chw":
        return samples
    if layout == "hwc":
        return np.ascontiguousarray(np.moveaxis(samples, 0, -1))
    raise ValueError(f"layout is 'chw' or 'hwc', not {layout!r}")


class Header(NamedTuple):
    """A reply's header as it came over the wire."""

    bytes: int   #: length of the whole reply, this 28-byte header included
    x0: int      #: left column served (after the server's clip)
    y0: int      #: top row served
    dx: int      #: width served
    dy: int      #: height served times the number of planes
    incrx: int   #: horizontal step, as requested
    incry: int   #: vertical step, as requested


class Probe(NamedTuple):
    """What a probe found out about the served image."""

    attached: bool        #: False while the server serves its placeholder picture
    width: int            #: the image's width; the placeholder's (PLACEHOLDER_SIZE) while none is attached
    height: int           #: the image's height; the placeholder's while none is attached
    planes: int           #: 1, 2 or 3 (1 for the placeholder)
    bits_per_sample: int  #: 8, 16 or 32 (8 for the placeholder)

    @property
    def placeholder(self) -> bool:
        """True while no producer is attached and the placeholder picture is served."""
        return not self.attached


class Client:
    """One connection to a teskimgnetsrv.

    The server serves one client at a time: others wait until this one is closed. The first grab
    probes the image's layout; every reply is checked against it. Not for use from several threads
    at once.

    >>> with Client() as c:
    ...     frame = c.grab((0, 0, 320, 240), step=(2, 2))   # shape (planes, 120, 160)
    """

    def __init__(self, host: str = "127.0.0.1", port: int = DEFAULT_PORT, *,
                 timeout: Optional[float] = 30.0) -> None:
        """Connects to host:port (a name or an address), waiting at most 5 s for the connection.

        ``timeout`` bounds each request and each whole reply, in seconds: a finite number above 0, or
        None to wait for ever; anything else raises ValueError, as does an empty host or one holding a
        NUL character. Raises ConnectionFailed (or Timeout) when the server cannot be reached.

        The server serves one client at a time. When the first answer takes more than 2 s, a line on
        sys.stderr says the server is probably serving another client (teskimgnet-hub lets several
        share it); the wait goes on up to ``timeout``.
        """
        self._core = _teskimgnet.Client(host, port, timeout)

    def probe(self) -> Probe:
        """Asks the server for the image's size, planes and bits per sample.

        The answer also becomes the layout by which later grabs are planned and checked. While no
        producer is attached it gives the placeholder picture's size, the size a whole grab returns.
        """
        attached, width, height, planes, bytes_per_sample = self._core.probe()
        if not attached:
            width, height = PLACEHOLDER_SIZE
        return Probe(attached, width, height, planes, 8 * bytes_per_sample)

    def grab(self, window: Optional[Sequence[int]] = None, step: Sequence[int] = (1, 1), *,
             layout: Layout = "chw") -> np.ndarray:
        """Requests one window and returns its samples, shape (planes, rows, columns), or with
        ``layout="hwc"`` (rows, columns, planes) in a contiguous copy, as image libraries take it
        (``PIL.Image.fromarray(c.grab(layout="hwc"))`` for RGB).

        ``window`` is (x0, y0, width, height) in pixels of the image, None for the whole image
        (PLACEHOLDER_SIZE while no producer is attached); ``step`` the horizontal and vertical
        distance between samples. A window must begin inside the image; the server clips it at the
        image's right and bottom edges, and the array holds what it served. dtype is uint8, uint16 or uint32 by the image's bits per
        sample.

        Raises RequestError, before anything is sent, for a window the server could not serve or one
        that begins outside the image (the server would pull it back to its last column or row);
        ImageChanged when the reply shows the image changed since the probe (the next grab probes
        again); ConnectionFailed, Timeout or ProtocolError when the connection fails (it is closed);
        ValueError for another layout.
        """
        return _laid_out(self._core.grab(window, step)[0], layout)

    def grab_with_header(self, window: Optional[Sequence[int]] = None, step: Sequence[int] = (1, 1), *,
                         layout: Layout = "chw") -> Tuple[np.ndarray, Header]:
        """Like grab, and the reply's header too (the window as the server served it)."""
        samples, header = self._core.grab(window, step)
        return _laid_out(samples, layout), Header(*header)

    def frames(self, window: Optional[Sequence[int]] = None, step: Sequence[int] = (1, 1),
               count: Optional[int] = None, *, layout: Layout = "chw") -> Iterator[np.ndarray]:
        """Yields successive grabs of the window, ``count`` of them or without end.

        A change of the image (a producer arriving, leaving or replaced) is followed: the client
        probes again and goes on, so the arrays' shape and dtype may change on the way. A window the
        new image cannot serve raises RequestError.
        """
        n = 0
        while count is None or n < count:
            try:
                samples = self.grab(window, step, layout=layout)
            except ImageChanged:
                continue
            n += 1
            yield samples

    def record(self, path: str, frames: int, window: Optional[Sequence[int]] = None, step: Sequence[int] = (1, 1),
               *, compress: str = "none") -> int:
        """Records ``frames`` successive grabs of the window into a multi-page TIFF file at path, in
        teskimgnet-record's format (read_recording reads it, and so do standard TIFF readers), and
        returns the number of pages written.

        Each page holds one reply exact at its own bit depth and, in its ImageDescription, the capture
        time (by this process's clock when the reply arrived) with the reply's window, step and image;
        a change of the image is followed as in frames, each page having its own size and type.
        ``compress`` is "none", "deflate" or "zstd" (where libtiff has it). The file is written as
        the replies come, on this thread: at a pause of 0 a slow disk slows the replies (the
        program, teskimgnet-record, writes from a thread of its own instead). Raises Error when the
        file cannot be written (it then holds the pages before) and when the package was built
        without libtiff, and what grab raises otherwise.
        """
        if frames < 1:
            raise ValueError("frames must be at least 1")
        recording = _recording_module("record")
        probe = self.probe()
        # BigTIFF where the recording may pass what 32-bit offsets reach, judged like the program does.
        shown = (probe.width or PLACEHOLDER_SIZE[0]) * (probe.height or PLACEHOLDER_SIZE[1])
        bigtiff = frames * (shown * probe.planes * probe.bits_per_sample // 8 + 1024) > (1 << 32) - (1 << 20)
        writer = recording.Writer(str(path), bigtiff, compress, f"teskimgnet (Python) {__version__}")
        wall0, mono0 = time.time_ns() // 1000, time.monotonic_ns()
        try:
            while writer.pages < frames:
                try:
                    samples, header = self.grab_with_header(window, step)
                except ImageChanged:
                    probe = self.probe()
                    continue
                captured = wall0 + (time.monotonic_ns() - mono0) // 1000
                planes = samples.shape[0]
                writer.write(samples, captured, probe.attached, (probe.width, probe.height),
                             (header.x0, header.y0, header.dx, header.dy // planes), (header.incrx, header.incry))
        finally:
            writer.close()
        return writer.pages

    def __iter__(self) -> Iterator[np.ndarray]:
        """Successive grabs of the whole image at step 1 (see frames)."""
        return self.frames()

    def close(self) -> None:
        """Ends the connection in order, so the server turns to its next client. Safe to repeat."""
        self._core.close()

    @property
    def closed(self) -> bool:
        """True once the connection is closed (by close, or after a failure)."""
        return not self._core.is_open

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<teskimgnet.Client {self._core.host}:{self._core.port} {state}>"


class AnnounceState(str, enum.Enum):
    """What a check of the announcement found (SharedImage.keep_announced, SharedImage.last_state)."""

    KEPT = "kept"                        #: the server reading the FIFO has the record
    ANNOUNCED_AGAIN = "announced-again"  #: a new server got the record again
    NO_SERVER = "no-server"              #: nothing reads the FIFO; written again once a server does
    FAILED = "failed"                    #: the record could not be written; tried again next time
    NAME_LOST = "name-lost"              #: another producer took the name: no longer announced
    NOT_ANNOUNCED = "not-announced"      #: announce() has not succeeded yet, or withdraw() ended it


class SharedImage:
    """An image in POSIX shared memory that a teskimgnetsrv on this machine can serve.

    Creates the object ``name`` ("/NAME") afresh and sizes and maps it by the server's own rules for
    ``type`` (the image type, a number or a name of TYPE_NAMES: GRAY8 or "gray8" grey, RGB three
    8-bit planes, PLANES2 two planes, GRAY16 16-bit grey, GRAY32 32-bit, ...), ``width`` and
    ``height``. A name another live process holds open is refused unless
    ``replace`` (that process keeps its object, which loses the name); an object left under the name
    by nobody is replaced by a fresh one. ``pitch``, the row stride in samples, defaults to the width
    for one-plane types and to width + 1 otherwise: the server starts each further plane one sample
    before the plane in front of it ends, and the spare column keeps that sample out of the picture.

    Draw into ``planes``, then ``announce()``; ``withdraw()`` (or leaving the with block) lets the
    server know the image is gone. Raises ProducerError with the library's message on failure.
    """

    def __init__(self, name: str, type: Union[int, str], width: int, height: int, pitch: Optional[int] = None,
                 *, replace: bool = False) -> None:
        self._core = _teskimgnet.SharedImage(name, type, width, height, pitch, bool(replace))
        self._planes = self._core.planes(False)
        self._rows = self._core.planes(True)
        _alive.add(self._core)

    @property
    def planes(self) -> list[np.ndarray]:
        """The planes, each a writable numpy array of shape (height, width) that is a view of the
        shared memory (writes reach the server without a copy), with the pitch as its row stride:
        ``plane[:] = picture`` fills the picture and leaves the spare columns alone. The arrays keep
        the mapping alive, even after withdraw. For types whose further planes start inside the
        plane before them (4 and 13) the views overlap."""
        return list(self._planes)

    @property
    def rows(self) -> list[np.ndarray]:
        """The planes with their whole rows, shape (height, pitch): the columns from width on (the
        spare column of several planes, or a pitch given larger) are not part of the picture, and the
        spare column's last sample is the first of the next plane."""
        return list(self._rows)

    def announce(self, keep: bool = True, interval: float = 0.2) -> None:
        """Writes the image's control record into the server's FIFO, so the server serves it from
        its next request on. Raises ProducerError when no server runs.

        A server that is restarted knows nothing of images announced before. With ``keep`` a thread
        of the C++ helper (it never takes the GIL) checks every ``interval`` seconds, and at once when
        the server goes, and writes the record again for the new server; ``keep=False`` leaves that
        to calls of keep_announced()."""
        self._core.announce(bool(keep), float(interval))

    def keep_announced(self) -> AnnounceState:
        """Checks once, without waiting, whether a new server needs the record, and writes it if so.
        For a producer's own loop, a few times a second, when announce(keep=False) was used. Raises
        ProducerError with the helper's message when the record could not be written."""
        return AnnounceState(self._core.keep_announced())

    def start_keeper(self, interval: float = 0.2) -> None:
        """Starts the keeper thread after announce(keep=False); nothing happens when it runs."""
        self._core.start_keeper(float(interval))

    def stop_keeper(self) -> None:
        """Stops the keeper thread; the image stays announced to the server running now."""
        self._core.stop_keeper()

    @property
    def keeper_running(self) -> bool:
        """True while the keeper thread runs."""
        return self._core.keeper_running

    @property
    def last_state(self) -> AnnounceState:
        """What the keeper (or the last keep_announced) found last."""
        return AnnounceState(self._core.last_state)

    @property
    def holds_name(self) -> bool:
        """True while the name still names this image's object (not withdrawn, not replaced)."""
        return self._core.holds_name

    def withdraw(self) -> None:
        """Stops the keeper, closes the descriptor the server watches and removes the object's name
        (while it still names this object): the server goes back to its placeholder picture. Safe to
        repeat; the image cannot be announced again."""
        self._core.withdraw()

    name = property(lambda self: self._core.name, doc="The object's name, \"/NAME\".")
    type = property(lambda self: self._core.type, doc="The image type number.")
    width = property(lambda self: self._core.width, doc="Width in pixels.")
    height = property(lambda self: self._core.height, doc="Height in rows.")
    pitch = property(lambda self: self._core.pitch, doc="Row stride in samples.")
    bits_per_sample = property(lambda self: self._core.bits_per_sample, doc="8, 16 or 32.")
    nbytes = property(lambda self: self._core.nbytes, doc="Size of the shared-memory object in bytes.")
    withdrawn = property(lambda self: self._core.withdrawn, doc="True after withdraw.")

    def __enter__(self) -> "SharedImage":
        return self

    def __exit__(self, *exc: object) -> None:
        self.withdraw()

    def __repr__(self) -> str:
        return (f"<teskimgnet.SharedImage {self.name} type {self.type} {self.width}x{self.height} "
                f"pitch {self.pitch}{' withdrawn' if self.withdrawn else ''}>")


class Recording(NamedTuple):
    """A recording of teskimgnet-record (or any TIFF whose samples fit an image type), as read by
    read_recording."""

    #: The frames: one array of shape (frames, planes, rows, columns) when every page has the same
    #: shape and sample width, otherwise a list of arrays of shape (planes, rows, columns).
    frames: Union[np.ndarray, list]
    #: Capture times in seconds since the epoch (float64, to the microsecond), by the recorder's
    #: clock when the reply arrived; NaN for a page without one.
    times: np.ndarray
    #: Each page's description as a dict (its JSON: "index", "time_us", "attached", "image",
    #: "window", "step", and "stamp" where the test pattern's stamp was read); None for a page
    #: whose description is no such JSON.
    pages: list


def _recording_module(what: str):
    """The optional module of recordings, or Error naming what cannot be done without it."""
    try:
        from . import _recording
    except ImportError as e:
        raise Error(f"this build of teskimgnet cannot {what} recordings: it was built without libtiff "
                    "(install libtiff-dev and build again)") from e
    return _recording


def read_recording(path: str) -> Recording:
    """Reads every page of a TIFF recording: the frames as numpy arrays, exact (dtype uint8, uint16
    or uint32 by the sample width), and the capture times.

    Planes come first, as Client.grab gives them. Raises Error when the file cannot be read or holds
    a page whose samples fit no image type (its message names what the page holds), and when the
    package was built without libtiff. A standard reader works too: tifffile.imread(path) gives the
    same samples with the planes last, and each page's ImageDescription holds its JSON.
    """
    import json
    import math

    frames, times, pages = [], [], []
    for samples, description in _recording_module("read").read_pages(str(path)):
        frames.append(samples)
        try:
            info = json.loads(description)
        except ValueError:
            info = None
        if not isinstance(info, dict):
            info = None
        pages.append(info)
        t = info.get("time_us") if info else None
        times.append(t / 1e6 if isinstance(t, int) else math.nan)
    uniform = len({(f.shape, f.dtype) for f in frames}) == 1
    return Recording(np.stack(frames) if uniform else frames, np.array(times, dtype=np.float64), pages)


__all__ += ["Recording", "read_recording"]


# Images still alive when the interpreter ends (module globals, views kept somewhere) are withdrawn,
# so their names do not stay behind in /dev/shm.
_alive: "weakref.WeakSet" = weakref.WeakSet()


@atexit.register
def _withdraw_all() -> None:
    for core in list(_alive):
        core.withdraw()


def __dir__() -> list[str]:
    """The public names only (__all__), not the modules and helpers the package itself uses."""
    return sorted(__all__ + ["__version__"])
