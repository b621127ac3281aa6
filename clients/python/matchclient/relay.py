"""The UDP relay: registration with its echo, and game datagrams addressed by
virtual address. The server never answers an error on this path, so every
failure shows as a missing datagram: a Timeout here."""
import collections
import select
import socket
import time

from .errors import ConnectionClosed, Timeout
from .wire import MAX_DATAGRAM, RELAY_DATA, Datagram, registration

# The relay path queues nothing that another player can fill: an echo comes at
# once or its datagram was lost, which the resends every 0.25 s cover.
DEFAULT_TIMEOUT = 3.0


class Relay:
    """One UDP socket aimed at the server; only the server's datagrams are taken."""

    def __init__(self, host="127.0.0.1", port=7788, local_port=0, timeout=DEFAULT_TIMEOUT):
        self.timeout = timeout
        self.server = (socket.gethostbyname(host), port)
        self._pending = collections.deque()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.bind(("0.0.0.0", local_port))
            self.sock.connect(self.server)
        except OSError as e:
            self.sock.close()
            raise ConnectionClosed("cannot open a UDP socket to %s:%d: %s" % (host, port, e.strerror or e)) from None
        self.local_port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        if len(data) > MAX_DATAGRAM:
            raise ValueError("a datagram holds at most %d bytes, not %d" % (MAX_DATAGRAM, len(data)))
        try:
            self.sock.send(data)
        except OSError as e:
            raise ConnectionClosed("UDP send failed: %s" % (e.strerror or e)) from None

    def send(self, src_address, dst_address, payload=b"", aux1=0, aux2=0, aux3=0):
        """A game datagram from src to dst with `payload` behind the header."""
        self.send_raw(Datagram(src_address, dst_address, RELAY_DATA, bytes(payload), aux1, aux2, aux3).encode())

    def _receive_raw(self, deadline):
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

    def receive_bytes(self, timeout=None):
        """The next datagram from the server, as bytes."""
        if self._pending:
            return self._pending.popleft()
        wait = self.timeout if timeout is None else timeout
        data = self._receive_raw(time.monotonic() + wait)
        if data is None:
            raise Timeout("no datagram within %.1f s" % wait)
        return data

    def receive(self, timeout=None):
        """The next datagram from the server, decoded."""
        return Datagram.decode(self.receive_bytes(timeout))

    def register(self, virtual_address, relay_token, game_port=0, latency=None, timeout=None, resend=0.25):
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
                    return
                self._pending.append(data)
        raise Timeout("no echo of the registration within %.1f s (wrong address or token?)" % wait)
