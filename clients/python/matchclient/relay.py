"""The UDP relay: registration with its echo, and game datagrams addressed by
virtual address. The server never answers an error on this path, so every
failure shows as a missing datagram: a Timeout here."""
from __future__ import annotations

import collections
import logging
import select
import socket
import time
from types import TracebackType
from typing import Deque, Optional, Tuple, Type

from .errors import ConnectFailed, ConnectionClosed, Timeout
from .wire import MAX_DATAGRAM, RELAY_DATA, Bytes, Datagram, as_bytes, registration

__all__ = ["Relay", "RELAY_DEFAULT_TIMEOUT", "RESEND"]

log = logging.getLogger("matchclient")

# The relay path queues nothing that another player can fill: an echo comes at
# once or its datagram was lost, which the resends every 0.25 s cover.
RELAY_DEFAULT_TIMEOUT = 3.0
RESEND = 0.25  # seconds between registrations while no echo came
# The pending datagrams kept while a registration waits: a flood must not
# grow memory without end.
_PENDING_MAX = 1024


class Relay:
    """One UDP socket aimed at the server; only the server's datagrams are taken."""

    def __init__(self, host: str = "127.0.0.1", port: int = 7788, local_port: int = 0,
                 timeout: float = RELAY_DEFAULT_TIMEOUT) -> None:
        self.timeout = timeout
        self._pending: Deque[bytes] = collections.deque()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.server: Tuple[str, int] = (socket.gethostbyname(host), port)
            self.sock.bind(("0.0.0.0", local_port))
            self.sock.connect(self.server)
        except OSError as e:
            self.sock.close()
            raise ConnectFailed("cannot open a UDP socket to %s:%d: %s" % (host, port, e.strerror or e)) from None
        self.local_port: int = self.sock.getsockname()[1]

    def close(self) -> None:
        self.sock.close()

    def fileno(self) -> int:
        """The socket, for a select loop of your own."""
        return self.sock.fileno()

    def __enter__(self) -> Relay:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    def send_raw(self, data: bytes) -> None:
        if len(data) > MAX_DATAGRAM:
            raise ValueError("a datagram holds at most %d bytes, not %d" % (MAX_DATAGRAM, len(data)))
        try:
            self.sock.send(data)
        except OSError as e:
            raise ConnectionClosed("UDP send failed: %s" % (e.strerror or e)) from None

    def send(self, src_address: int, dst_address: int, payload: Bytes = b"", aux1: int = 0, aux2: int = 0,
             aux3: int = 0) -> None:
        """A game datagram from src to dst with `payload` behind the header;
        the aux fields are the peers' own and travel unchanged."""
        self.send_raw(Datagram(src_address, dst_address, RELAY_DATA, as_bytes(payload), aux1, aux2, aux3).encode())

    def _receive_raw(self, deadline: float) -> Optional[bytes]:
        """One datagram before the deadline, or None."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            try:
                return self.sock.recv(65536)
            except ConnectionRefusedError:
                continue  # an ICMP error from an earlier send; nothing to read

    def receive_bytes(self, timeout: Optional[float] = None) -> bytes:
        """The next datagram from the server, as bytes."""
        if self._pending:
            return self._pending.popleft()
        wait = self.timeout if timeout is None else timeout
        data = self._receive_raw(time.monotonic() + wait)
        if data is None:
            raise Timeout("no datagram within %.1f s" % wait)
        return data

    def receive(self, timeout: Optional[float] = None) -> Datagram:
        """The next datagram from the server, decoded."""
        return Datagram.decode(self.receive_bytes(timeout))

    def register(self, virtual_address: int, relay_token: int, game_port: int = 0, latency: Optional[int] = None,
                 timeout: Optional[float] = None, resend: float = RESEND) -> None:
        """Registers this socket as the player's endpoint: sends the registration
        every `resend` seconds until the server echoes it. Other datagrams that
        arrive meanwhile are kept for receive()."""
        packet = registration(virtual_address, relay_token, game_port, latency)
        wait = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            self.send_raw(packet)
            step = min(deadline, time.monotonic() + resend)
            while True:
                data = self._receive_raw(step)
                if data is None:
                    break
                if data == packet:
                    log.debug("registered %d.%d with the relay from port %d", virtual_address >> 8,
                              virtual_address & 0xFF, self.local_port)
                    return
                if len(self._pending) < _PENDING_MAX:
                    self._pending.append(data)
        raise Timeout("no echo of the registration within %.1f s (wrong address or token?)" % wait)
