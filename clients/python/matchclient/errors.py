"""The exceptions of the client: every failure is a MatchError."""


class MatchError(Exception):
    """Base of every error this package raises."""


class ServerError(MatchError):
    """The server refused a request with an `error` reply (type 4)."""

    def __init__(self, code, text, request=""):
        self.code = code
        self.text = text
        self.request = request
        super().__init__("%s refused: error 0x%08X \"%s\"" % (request or "request", code, text))


class Timeout(MatchError, TimeoutError):
    """Nothing (or not enough) arrived within the time-out."""


class ConnectionClosed(MatchError, ConnectionError):
    """The server closed the connection, or it was never open."""


class ProtocolError(MatchError):
    """Bytes that do not decode, or a reply of an unexpected type."""
