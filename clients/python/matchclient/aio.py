"""The client for asyncio: the same calls, replies and exceptions as the
blocking `matchclient.Client` and `matchclient.Relay`, as coroutines, on the
same codec (matchclient.calls). A task of the client's own reads the socket
all the time, so the server never finds it slow while your code awaits
something else; events wait in order until taken, and `async for ev in
client` yields them as they come, until the connection closes.

    import asyncio
    from matchclient import aio

    async def main():
        async with aio.Client("127.0.0.1", 7788) as c:
            me = await c.hello(player_key=42, name="ann")
            room = await c.create_room(slots=4)
            async for ev in c:
                print(ev)

    asyncio.run(main())
"""
from __future__ import annotations

import asyncio
import collections
import logging
import socket
from types import TracebackType
from typing import AsyncIterator, Awaitable, Callable, Deque, Iterable, List, Optional, Tuple, Type, TypeVar, overload

from . import calls
from . import messages as m
from .calls import Call, Frame, HelloReply, Inbox, RoomList, SearchFilter, WorldEntry
from .client import DEFAULT_TIMEOUT
from .errors import ConnectFailed, ConnectionClosed, MatchError, Timeout
from .messages import E, Event, EventKind
from .relay import RELAY_DEFAULT_TIMEOUT, RESEND
from .wire import (MAX_DATAGRAM, RELAY_DATA, AttrList, Bytes, Datagram, IntList, Member, Room, as_bytes,
                   encode_frame, reader, registration)

__all__ = ["Client", "Relay", "connect"]

log = logging.getLogger("matchclient")

T = TypeVar("T")
_RECEIVE_SIZE = 65536
_PENDING_MAX = 1024  # datagrams kept unread before the oldest are dropped


async def _bounded(awaitable: Awaitable[T], timeout: float, what: str) -> T:
    try:
        return await asyncio.wait_for(awaitable, timeout)
    except asyncio.TimeoutError:
        raise Timeout("%s within %.1f s" % (what, timeout)) from None


async def connect(host: str = "127.0.0.1", port: int = 7788, timeout: float = DEFAULT_TIMEOUT) -> Client:
    """A connected Client (the same as `async with Client(...)`, without the block)."""
    c = Client(host, port, timeout)
    await c.connect()
    return c


class Client:
    """One TCP connection to matchserver, for asyncio. Connect with
    `async with Client(host, port) as c` or `c = await connect(host, port)`.

    `timeout` (seconds) bounds every call that waits; each call may pass its own.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 7788, timeout: float = DEFAULT_TIMEOUT) -> None:
        self.host, self.port, self.timeout = host, port, timeout
        self.peer = "%s:%d" % (host, port)
        self._inbox = Inbox()
        self._last_id = 0
        self._failure: Optional[MatchError] = None
        self._changed: Optional[asyncio.Condition] = None
        self._stream: Optional[Tuple[asyncio.StreamReader, asyncio.StreamWriter]] = None
        self._reading: Optional[asyncio.Task[None]] = None
        self._send_lock: Optional[asyncio.Lock] = None

    async def connect(self) -> None:
        """Opens the connection and starts the reader task; Timeout or ConnectFailed naming host:port."""
        try:
            self._stream = await asyncio.wait_for(asyncio.open_connection(self.host, self.port), self.timeout)
        except asyncio.TimeoutError:
            raise Timeout("no connection to %s within %.1f s" % (self.peer, self.timeout)) from None
        except OSError as e:
            raise ConnectFailed("cannot connect to %s: %s" % (self.peer, e.strerror or e)) from None
        sock = self._stream[1].get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._changed = asyncio.Condition()
        self._send_lock = asyncio.Lock()
        self._reading = asyncio.get_running_loop().create_task(self._read_forever())
        log.debug("connected to %s", self.peer)

    # ------------------------------------------------------------ plumbing

    @property
    def events(self) -> Deque[Frame]:
        """The events received and not yet taken, as frames, oldest first."""
        return self._inbox.events

    @property
    def connected(self) -> bool:
        """False once the server went away (events that came before stay
        readable) and after close()."""
        return self._stream is not None and self._failure is None

    async def close(self) -> None:
        stream, self._stream = self._stream, None
        if stream is None:
            return
        if self._reading is not None:
            self._reading.cancel()
            try:
                await self._reading
            except asyncio.CancelledError:
                pass
        stream[1].close()
        try:
            await stream[1].wait_closed()
        except OSError:
            pass  # a reset at the end changes nothing
        log.debug("closed the connection to %s", self.peer)

    async def __aenter__(self) -> Client:
        if self._stream is None:
            await self.connect()
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                        tb: Optional[TracebackType]) -> None:
        await self.close()

    def __aiter__(self) -> AsyncIterator[Event]:
        return self._each_event()

    async def _each_event(self) -> AsyncIterator[Event]:
        """Every event as it comes, without a time-out; ends when the connection does."""
        while True:
            try:
                frame = await self._wait(None, self._inbox.take_event, "no event", bounded=False)
            except ConnectionClosed:
                return
            yield m.decode_event(frame.type, frame.payload)

    def next_request_id(self) -> int:
        """A fresh request id, never 0 (0 is what events carry)."""
        self._last_id = self._last_id % 0xFFFFFFFF + 1
        return self._last_id

    def _open(self) -> Tuple[asyncio.StreamReader, asyncio.StreamWriter]:
        if self._stream is None:
            raise ConnectionClosed("the client is closed")
        if self._failure is not None:
            raise self._failure
        return self._stream

    def _lose(self, why: MatchError) -> None:
        if self._failure is None:
            self._failure = why
            log.info("connection to %s lost: %s", self.peer, why)

    async def _read_forever(self) -> None:
        stream = self._stream
        changed = self._changed
        assert stream is not None and changed is not None
        while self._failure is None:
            try:
                chunk = await stream[0].read(_RECEIVE_SIZE)
            except OSError as e:
                chunk, why = b"", "receive from %s failed: %s" % (self.peer, e.strerror or e)
            else:
                why = "the server closed the connection"
            async with changed:
                if not chunk:
                    self._lose(ConnectionClosed(why))
                else:
                    try:
                        self._inbox.feed(chunk)
                    except MatchError as e:
                        self._lose(e)
                changed.notify_all()

    async def send_bytes(self, data: bytes) -> None:
        """Raw bytes as they are: frames in pieces, malformed frames."""
        writer = self._open()[1]
        assert self._send_lock is not None
        async with self._send_lock:
            try:
                writer.write(data)
                await _bounded(writer.drain(), self.timeout, "the server did not take %d bytes" % len(data))
            except OSError as e:
                why = ConnectionClosed("send to %s failed: %s" % (self.peer, e.strerror or e))
                self._lose(why)
                raise why from None

    async def send_request(self, msg_type: int, payload: bytes = b"") -> int:
        """Sends a request under a fresh id; the id."""
        request_id = self.next_request_id()
        await self.send_bytes(encode_frame(msg_type, request_id, payload))
        log.debug("sent %s, request %d, %d bytes", m.name_of(msg_type), request_id, len(payload))
        return request_id

    async def _wait(self, timeout: Optional[float], take: Callable[[], Optional[T]], nothing: str,
                    bounded: bool = True) -> T:
        """What `take` finds once the reader task has it; Timeout after the
        time-out, the connection's failure once it is gone."""
        if self._stream is None or self._changed is None:
            raise ConnectionClosed("the client is closed")
        changed: asyncio.Condition = self._changed
        wait = self.timeout if timeout is None else timeout

        async def until_taken() -> T:
            async with changed:
                while True:
                    got = take()
                    if got is not None:
                        return got
                    self._open()
                    await changed.wait()
        if not bounded:
            return await until_taken()
        return await _bounded(until_taken(), wait, nothing)

    async def wait_reply(self, request_id: int, timeout: Optional[float] = None) -> Frame:
        """The reply frame (type < 256) carrying this request_id."""
        return await self._wait(timeout, lambda: self._inbox.take_reply(request_id),
                                "no reply to request %d" % request_id)

    async def next_event(self, timeout: Optional[float] = None) -> Event:
        """The oldest queued event or the next to arrive, decoded."""
        frame = await self._wait(timeout, self._inbox.take_event, "no event")
        return m.decode_event(frame.type, frame.payload)

    @overload
    async def wait_event(self, kind: Type[E], timeout: Optional[float] = None) -> E: ...

    @overload
    async def wait_event(self, kind: int, timeout: Optional[float] = None) -> Event: ...

    async def wait_event(self, kind: EventKind, timeout: Optional[float] = None) -> Event:
        """The next event of one kind (an event class or a type number); the
        events of other kinds stay queued in order."""
        msg_type = m.event_type(kind)
        frame = await self._wait(timeout, lambda: self._inbox.take_event(msg_type),
                                 "no %s event" % m.name_of(msg_type))
        return m.decode_event(frame.type, frame.payload)

    async def take_events(self, timeout: float = 0.0) -> List[Event]:
        """Every event received so far, decoded, oldest first, waiting at most
        `timeout` for the first. Raises only when nothing is queued and the
        connection is gone."""
        try:
            await self._wait(timeout, lambda: True if self._inbox.events else None, "no event")
        except Timeout:
            pass
        except MatchError:
            if not self._inbox.events:
                raise
        return [m.decode_event(f.type, f.payload) for f in self._inbox.take_events()]

    def clear_events(self) -> None:
        self._inbox.events.clear()

    async def wait_closed(self, timeout: Optional[float] = None) -> None:
        """Returns once the server has closed the connection; Timeout otherwise."""
        try:
            await self._wait(timeout, lambda: None, "the connection is still open")
        except ConnectionClosed:
            return

    async def call(self, msg_type: int, payload: bytes, expected: int, timeout: Optional[float] = None) -> reader:
        """Sends a raw request and waits for its reply; a reader at the reply's
        payload. An `error` reply raises ServerError; any type but `expected`
        raises ProtocolError."""
        return calls.reply_reader(m.name_of(msg_type), await self._exchange(msg_type, payload, timeout), expected)

    async def _exchange(self, msg_type: int, payload: bytes, timeout: Optional[float]) -> Frame:
        request_id = await self.send_request(msg_type, payload)
        try:
            return await self.wait_reply(request_id, timeout)
        except Timeout:
            self._inbox.abandon(request_id)
            raise

    async def _run(self, call: Call[T], timeout: Optional[float] = None) -> T:
        return calls.check_reply(call, await self._exchange(call.msg_type, call.payload, timeout))

    # ------------------------------------------------------------ requests

    async def hello(self, player_key: int, name: Bytes, player_kind: int = 0, requested_address: int = 0,
                    game_port: int = 0, protocol_version: int = 1, timeout: Optional[float] = None) -> HelloReply:
        """Says hello; HelloReply with the virtual address and the relay token."""
        return await self._run(calls.hello(player_key, name, player_kind, requested_address, game_port,
                                           protocol_version), timeout)

    async def world_summary(self, timeout: Optional[float] = None) -> List[WorldEntry]:
        return await self._run(calls.world_summary(), timeout)

    async def create_room(self, world: int = 1, slots: int = 4, flags: int = 0, password: Optional[int] = None,
                          creator_value: int = 0, room_value: int = 0, param1: int = 0, param2: int = 0,
                          param3: int = 0, room_attrs: AttrList = (), extra_attrs: AttrList = (),
                          search_attrs: AttrList = (), search_ints: IntList = (), member_attrs: AttrList = (),
                          timeout: Optional[float] = None) -> Room:
        """Creates a room (password None: an open room); the Room, self_id 1."""
        return await self._run(calls.create_room(world, slots, flags, password, creator_value, room_value, param1,
                                                 param2, param3, room_attrs, extra_attrs, search_attrs, search_ints,
                                                 member_attrs), timeout)

    async def join_room(self, room_id: int, password: Optional[int] = None, member_attrs: AttrList = (),
                        timeout: Optional[float] = None) -> Room:
        return await self._run(calls.join_room(room_id, password, member_attrs), timeout)

    async def leave_room(self, room_id: int, timeout: Optional[float] = None) -> None:
        await self._run(calls.leave_room(room_id), timeout)

    async def search_rooms(self, world: int = 0, start: int = 0, max_results: int = 0, flags_mask: int = 0,
                           flags_value: int = 0, int_filters: Iterable[SearchFilter] = (),
                           bin_filters: Iterable[SearchFilter] = (), timeout: Optional[float] = None) -> RoomList:
        """Filters are (op, key, value) triples; see the SEARCH_OP_* operators."""
        return await self._run(calls.search_rooms(world, start, max_results, flags_mask, flags_value, int_filters,
                                                  bin_filters), timeout)

    async def get_rooms(self, room_ids: Iterable[int], timeout: Optional[float] = None) -> RoomList:
        return await self._run(calls.get_rooms(room_ids), timeout)

    async def get_room(self, room_id: int, timeout: Optional[float] = None) -> Room:
        return await self._run(calls.get_room(room_id), timeout)

    async def get_member(self, room_id: int, member_id: int, timeout: Optional[float] = None) -> Member:
        return await self._run(calls.get_member(room_id, member_id), timeout)

    async def update_room(self, room_id: int, flag_mask: int = 0, flag_values: int = 0, room_attrs: AttrList = (),
                          room_value: Optional[int] = None, timeout: Optional[float] = None) -> None:
        await self._run(calls.update_room(room_id, flag_mask, flag_values, room_attrs, room_value), timeout)

    async def update_room_search(self, room_id: int, search_ints: IntList = (), search_attrs: AttrList = (),
                                 extra_attrs: AttrList = (), timeout: Optional[float] = None) -> None:
        await self._run(calls.update_room_search(room_id, search_ints, search_attrs, extra_attrs), timeout)

    async def update_member(self, room_id: int, member_id: int, team: int = 0, member_attrs: AttrList = (),
                            timeout: Optional[float] = None) -> None:
        await self._run(calls.update_member(room_id, member_id, team, member_attrs), timeout)

    async def set_room_params(self, room_id: int, param1: int = 0, param2: int = 0, param3: int = 0,
                              timeout: Optional[float] = None) -> None:
        await self._run(calls.set_room_params(room_id, param1, param2, param3), timeout)

    async def kick_member(self, room_id: int, member_id: int, timeout: Optional[float] = None) -> None:
        await self._run(calls.kick_member(room_id, member_id), timeout)

    async def send_room_data(self, room_id: int, data: Bytes, mode: int = m.ROOM_DATA_TO_ALL, tag: int = 0,
                             targets: Iterable[int] = (), timeout: Optional[float] = None) -> None:
        """mode ROOM_DATA_TO_ALL: every other member; ROOM_DATA_TO_LISTED: the
        member ids in targets; ROOM_DATA_TO_TEAM: the team given as the first target."""
        await self._run(calls.send_room_data(room_id, data, mode, tag, targets), timeout)

    async def latency_update(self, latency: int, timeout: Optional[float] = None) -> int:
        """Stores the latency (0 keeps it); the stored value, 1000 when never set."""
        return await self._run(calls.latency_update(latency), timeout)

    async def set_player_attributes(self, attrs: AttrList = (), timeout: Optional[float] = None) -> None:
        await self._run(calls.set_player_attributes(attrs), timeout)

    async def set_game_port(self, game_port: int, timeout: Optional[float] = None) -> None:
        await self._run(calls.set_game_port(game_port), timeout)


# ---------------------------------------------------------------- UDP relay

class _Datagrams(asyncio.DatagramProtocol):
    """Keeps what the relay socket receives, in order, for Relay."""

    def __init__(self) -> None:
        self.queue: Deque[bytes] = collections.deque()
        self.arrived = asyncio.Event()

    def datagram_received(self, data: bytes, addr: Tuple[str, int]) -> None:
        if len(self.queue) == _PENDING_MAX:
            self.queue.popleft()  # a reader that never reads must not grow memory without end
        self.queue.append(data)
        self.arrived.set()

    def error_received(self, exc: Exception) -> None:
        pass  # an ICMP error from an earlier send; nothing to read


class Relay:
    """The UDP relay for asyncio: one socket aimed at the server. Open with
    `async with Relay(host, port) as r` or `await r.open()`."""

    def __init__(self, host: str = "127.0.0.1", port: int = 7788, local_port: int = 0,
                 timeout: float = RELAY_DEFAULT_TIMEOUT) -> None:
        self.host, self.port, self.timeout = host, port, timeout
        self.local_port = 0
        self._wanted_port = local_port
        self._transport: Optional[asyncio.DatagramTransport] = None
        self._datagrams = _Datagrams()

    async def open(self) -> None:
        loop = asyncio.get_running_loop()
        try:
            transport, _ = await loop.create_datagram_endpoint(
                lambda: self._datagrams, local_addr=("0.0.0.0", self._wanted_port), remote_addr=(self.host, self.port),
                family=socket.AF_INET)
        except OSError as e:
            raise ConnectFailed("cannot open a UDP socket to %s:%d: %s" % (self.host, self.port,
                                                                            e.strerror or e)) from None
        self._transport = transport
        self.local_port = transport.get_extra_info("sockname")[1]

    def close(self) -> None:
        if self._transport is not None:
            self._transport.close()
            self._transport = None

    async def __aenter__(self) -> Relay:
        if self._transport is None:
            await self.open()
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                        tb: Optional[TracebackType]) -> None:
        self.close()

    def send_raw(self, data: bytes) -> None:
        if len(data) > MAX_DATAGRAM:
            raise ValueError("a datagram holds at most %d bytes, not %d" % (MAX_DATAGRAM, len(data)))
        if self._transport is None:
            raise ConnectionClosed("the UDP socket is not open")
        self._transport.sendto(data)

    def send(self, src_address: int, dst_address: int, payload: Bytes = b"", aux1: int = 0, aux2: int = 0,
             aux3: int = 0) -> None:
        """A game datagram from src to dst with `payload` behind the header;
        the aux fields are the peers' own and travel unchanged."""
        self.send_raw(Datagram(src_address, dst_address, RELAY_DATA, as_bytes(payload), aux1, aux2, aux3).encode())

    async def _next(self) -> bytes:
        while not self._datagrams.queue:
            self._datagrams.arrived.clear()
            await self._datagrams.arrived.wait()
        return self._datagrams.queue.popleft()

    async def receive_bytes(self, timeout: Optional[float] = None) -> bytes:
        """The next datagram from the server, as bytes."""
        wait = self.timeout if timeout is None else timeout
        return await _bounded(self._next(), wait, "no datagram")

    async def receive(self, timeout: Optional[float] = None) -> Datagram:
        """The next datagram from the server, decoded."""
        return Datagram.decode(await self.receive_bytes(timeout))

    async def register(self, virtual_address: int, relay_token: int, game_port: int = 0,
                       latency: Optional[int] = None, timeout: Optional[float] = None,
                       resend: float = RESEND) -> None:
        """Registers this socket as the player's endpoint: sends the registration
        every `resend` seconds until the server echoes it. Other datagrams that
        arrive meanwhile are kept for receive()."""
        packet = registration(virtual_address, relay_token, game_port, latency)
        wait = self.timeout if timeout is None else timeout
        kept: List[bytes] = []

        async def until_echoed() -> None:
            while True:
                self.send_raw(packet)
                try:
                    while True:
                        data = await asyncio.wait_for(self._next(), resend)
                        if data == packet:
                            return
                        kept.append(data)
                except asyncio.TimeoutError:
                    continue
        try:
            await _bounded(until_echoed(), wait, "no echo of the registration (wrong address or token?)")
        finally:
            self._datagrams.queue.extendleft(reversed(kept))
