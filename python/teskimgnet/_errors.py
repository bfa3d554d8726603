"""The package's exceptions. The C++ core raises these with the library's own messages."""


class Error(Exception):
    """Base of every error the package raises."""


class RequestError(Error, ValueError):
    """A request the server cannot serve, refused before it was sent (the server would end itself
    refusing it): a window outside the image, a step below 1, a reply too large."""


class ConnectionFailed(Error, ConnectionError):
    """Connecting failed, or the connection ended or failed; the connection is closed."""


class Timeout(ConnectionFailed, TimeoutError):
    """The server did not answer in time; the connection is closed."""


class ProtocolError(Error):
    """A reply that fits no image the server can hold."""


class ImageChanged(ProtocolError):
    """A reply that does not fit the layout found by the last probe: the producer changed or left.
    The connection stays open; the next grab probes again."""


class ProducerError(Error):
    """The shared image could not be created, announced or re-announced."""
