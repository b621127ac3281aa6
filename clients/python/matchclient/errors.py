"""The exceptions of the client: every failure is a MatchError."""
from __future__ import annotations

__all__ = ["MatchError", "ServerError", "Timeout", "ConnectionClosed", "ConnectFailed", "ProtocolError"]


class MatchError(Exception):
    """Base of every error this package raises."""


class ServerError(MatchError):
    """The server refused a request with an `error` reply (type 4); the
    connection stays usable and nothing changed on the server."""

    def __init__(self, code: int, text: str, request: str = "") -> None:
        self.code = code
        self.text = text
        self.request = request
        super().__init__("%s refused: error 0x%08X \"%s\"" % (request or "request", code, text))


class Timeout(MatchError, TimeoutError):
    """Nothing (or not enough) arrived within the time-out. The connection
    stays usable; a reply that comes later is dropped."""


class ConnectionClosed(MatchError, ConnectionError):
    """The server went away: it closed or reset the connection, or a send
    failed. Also raised by calls on a client that was closed."""


class ConnectFailed(ConnectionClosed):
    """The connection could not be made (refused, unreachable, no such host)."""


class ProtocolError(MatchError):
    """Bytes that do not decode, or a reply of an unexpected type."""
