"""The lobby connection (TCP): requests matched to replies by request_id,
events kept in a queue while a reply is awaited, every wait bounded.

By default the calling thread reads the socket whenever it waits, so a
program that does not wait for a while (a bot that sleeps) leaves the
server's output unread, and the server drops a connection that cannot keep
up. `background=True` starts a reader thread that takes everything as it
comes; the client may then be used from several threads. Without it, one
thread uses one Client; `fileno()` and `take_events()` let a select loop of
your own drive it.
"""
from __future__ import annotations

import logging
import select
import socket
import threading
import time
from types import TracebackType
from typing import Callable, Deque, Iterable, List, Optional, Type, TypeVar, overload

from . import calls
from . import messages as m
from .calls import Call, Frame, HelloReply, Inbox, RoomList, SearchFilter, WorldEntry
from .errors import ConnectFailed, ConnectionClosed, MatchError, Timeout
from .messages import E, Event, EventKind
from .wire import AttrList, Bytes, IntList, Member, Room, encode_frame, reader

__all__ = ["Client", "DEFAULT_TIMEOUT", "connect_socket"]

log = logging.getLogger("matchclient")

# Well above what the server can make a healthy connection wait (a stalled
# room-mate holds replies up by at most about 1 s at once; a connection that cannot
# keep up is dropped within 10 to 30 s), so that it fires only when something
# is wrong. A Timeout leaves the connection usable.
DEFAULT_TIMEOUT = 15.0

# How often the background reader looks whether it should stop.
_READER_TICK = 0.5
_RECEIVE_SIZE = 65536

T = TypeVar("T")


def connect_socket(host: str, port: int, timeout: float) -> socket.socket:
    """A TCP connection with no-delay set; Timeout or ConnectFailed naming host:port."""
    try:
        sock = socket.create_connection((host, port), timeout=timeout)
    except socket.timeout:
        raise Timeout("no connection to %s:%d within %.1f s" % (host, port, timeout)) from None
    except OSError as e:
        raise ConnectFailed("cannot connect to %s:%d: %s" % (host, port, e.strerror or e)) from None
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class Client:
    """One TCP connection to matchserver.

    `timeout` (seconds) bounds every call that waits; each call may pass its own.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 7788, timeout: float = DEFAULT_TIMEOUT, *,
                 background: bool = False) -> None:
        self.timeout = timeout
        self.peer = "%s:%d" % (host, port)
        self._inbox = Inbox()
        self._last_id = 0
        self._failure: Optional[MatchError] = None  # why the connection is gone, once it is
        self._changed = threading.Condition()
        self._send_lock = threading.Lock()
        self._reader: Optional[threading.Thread] = None
        self._stopping = False
        self.sock: Optional[socket.socket] = connect_socket(host, port, timeout)
        log.debug("connected to %s", self.peer)
        if background:
            self._reader = threading.Thread(target=self._read_forever, name="matchclient reader " + self.peer,
                                            daemon=True)
            self._reader.start()

    # ------------------------------------------------------------ plumbing

    @property
    def events(self) -> Deque[Frame]:
        """The events received and not yet taken, as frames, oldest first."""
        return self._inbox.events

    @property
    def connected(self) -> bool:
        """False once the server went away (events that came before stay
        readable) and after close()."""
        return self.sock is not None and self._failure is None

    def fileno(self) -> int:
        """The socket, for a select loop of your own (see take_events)."""
        if self.sock is None:
            raise ConnectionClosed("the client is closed")
        return self.sock.fileno()

    def close(self) -> None:
        sock, self.sock = self.sock, None
        if sock is None:
            return
        if self._reader is not None:
            self._stopping = True
            try:
                sock.shutdown(socket.SHUT_RDWR)  # wakes the reader at once
            except OSError:
                pass
            self._reader.join(2 * _READER_TICK)
        sock.close()
        log.debug("closed the connection to %s", self.peer)

    def __enter__(self) -> Client:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    def next_request_id(self) -> int:
        """A fresh request id, never 0 (0 is what events carry)."""
        with self._send_lock:
            self._last_id = self._last_id % 0xFFFFFFFF + 1
            return self._last_id

    def send_bytes(self, data: bytes) -> None:
        """Raw bytes as they are: frames in pieces, malformed frames."""
        sock = self._open_socket()
        with self._send_lock:
            try:
                sock.settimeout(self.timeout)
                sock.sendall(data)
            except socket.timeout:
                raise Timeout("the server did not take %d bytes within %.1f s" % (len(data), self.timeout)) from None
            except OSError as e:
                raise self._lose(ConnectionClosed("send to %s failed: %s" % (self.peer, e.strerror or e))) from None

    def send_request(self, msg_type: int, payload: bytes = b"") -> int:
        """Sends a request under a fresh id; the id."""
        request_id = self.next_request_id()
        self.send_bytes(encode_frame(msg_type, request_id, payload))
        log.debug("sent %s, request %d, %d bytes", m.name_of(msg_type), request_id, len(payload))
        return request_id

    def _open_socket(self) -> socket.socket:
        if self.sock is None:
            raise ConnectionClosed("the client is closed")
        if self._failure is not None:
            raise self._failure
        return self.sock

    def _lose(self, why: MatchError) -> MatchError:
        """Marks the connection gone for good; the error later calls raise."""
        with self._changed:
            if self._failure is None:
                self._failure = why
                log.info("connection to %s lost: %s", self.peer, why)
            self._changed.notify_all()
            return self._failure

    def _receive(self, sock: socket.socket) -> None:
        """One recv into the inbox; marks the connection lost when it ended."""
        try:
            chunk = sock.recv(_RECEIVE_SIZE)
        except OSError as e:
            self._lose(ConnectionClosed("receive from %s failed: %s" % (self.peer, e.strerror or e)))
            return
        if not chunk:
            self._lose(ConnectionClosed("the server closed the connection"))
            return
        with self._changed:
            try:
                self._inbox.feed(chunk)
            except MatchError as e:
                self._lose(e)
            self._changed.notify_all()

    def _pump(self, deadline: float) -> bool:
        """Reads what arrives before the deadline (the calling thread's own
        read). False on time-out."""
        sock = self._open_socket()
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return False
        self._receive(sock)
        return True

    def _read_forever(self) -> None:
        sock = self.sock
        while sock is not None and not self._stopping and self._failure is None:
            try:
                ready, _, _ = select.select([sock], [], [], _READER_TICK)
            except (OSError, ValueError):
                break  # closed under us
            if ready and not self._stopping:
                self._receive(sock)

    def _wait(self, timeout: Optional[float], take: Callable[[], Optional[T]], nothing: str) -> T:
        """What `take` finds, reading until it finds it; Timeout after the
        time-out, the connection's failure once it is gone."""
        wait = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + wait
        with self._changed:
            while True:
                got = take()
                if got is not None:
                    return got
                left = deadline - time.monotonic()
                if self._reader is None:
                    if not self._pump(deadline):
                        got = take()
                        if got is not None:
                            return got
                        break
                    continue
                self._open_socket()
                if left <= 0:
                    break
                self._changed.wait(left)
        raise Timeout("%s within %.1f s" % (nothing, wait))

    def wait_reply(self, request_id: int, timeout: Optional[float] = None) -> Frame:
        """The reply frame (type < 256) carrying this request_id."""
        return self._wait(timeout, lambda: self._inbox.take_reply(request_id), "no reply to request %d" % request_id)

    def next_event(self, timeout: Optional[float] = None) -> Event:
        """The oldest queued event or the next to arrive, decoded (see messages)."""
        frame = self._wait(timeout, self._inbox.take_event, "no event")
        return m.decode_event(frame.type, frame.payload)

    @overload
    def wait_event(self, kind: Type[E], timeout: Optional[float] = None) -> E: ...

    @overload
    def wait_event(self, kind: int, timeout: Optional[float] = None) -> Event: ...

    def wait_event(self, kind: EventKind, timeout: Optional[float] = None) -> Event:
        """The next event of one kind (an event class or a type number); the
        events of other kinds stay queued in order."""
        msg_type = m.event_type(kind)
        frame = self._wait(timeout, lambda: self._inbox.take_event(msg_type), "no %s event" % m.name_of(msg_type))
        return m.decode_event(frame.type, frame.payload)

    def take_events(self, timeout: float = 0.0) -> List[Event]:
        """Every event received so far, decoded, oldest first; reads what the
        socket has first, waiting at most `timeout` for the first to arrive.
        For a select loop: call it when fileno() is readable. Raises only when
        nothing is queued and the connection is gone."""
        try:
            self._wait(timeout, lambda: True if self._inbox.events else None, "no event")
        except Timeout:
            pass
        except MatchError:
            if not self._inbox.events:
                raise
        if self._reader is None and self.sock is not None and self._failure is None:
            while select.select([self.sock], [], [], 0)[0] and self._failure is None:
                self._receive(self.sock)
        with self._changed:
            frames = self._inbox.take_events()
        return [m.decode_event(f.type, f.payload) for f in frames]

    def clear_events(self) -> None:
        with self._changed:
            self._inbox.events.clear()

    def wait_closed(self, timeout: Optional[float] = None) -> None:
        """Returns once the server has closed the connection; Timeout otherwise."""
        wait = self.timeout if timeout is None else timeout
        try:
            self._wait(wait, lambda: None, "the connection is still open")
        except ConnectionClosed:
            return
        except Timeout:
            if self._failure is not None:
                return
            raise

    def call(self, msg_type: int, payload: bytes, expected: int, timeout: Optional[float] = None) -> reader:
        """Sends a raw request and waits for its reply; a reader at the reply's
        payload. An `error` reply raises ServerError; any type but `expected`
        raises ProtocolError."""
        return calls.reply_reader(m.name_of(msg_type), self._exchange(msg_type, payload, timeout), expected)

    def _exchange(self, msg_type: int, payload: bytes, timeout: Optional[float]) -> Frame:
        """Sends a request and waits for its reply; on a time-out the request
        is given up and its reply, should it come, dropped."""
        request_id = self.send_request(msg_type, payload)
        try:
            return self.wait_reply(request_id, timeout)
        except Timeout:
            with self._changed:
                self._inbox.abandon(request_id)
            raise

    def _run(self, call: Call[T], timeout: Optional[float] = None) -> T:
        return calls.check_reply(call, self._exchange(call.msg_type, call.payload, timeout))

    # ------------------------------------------------------------ requests

    def hello(self, player_key: int, name: Bytes, player_kind: int = 0, requested_address: int = 0,
              game_port: int = 0, protocol_version: int = 1, timeout: Optional[float] = None) -> HelloReply:
        """Says hello; HelloReply with the virtual address and the relay token."""
        return self._run(calls.hello(player_key, name, player_kind, requested_address, game_port,
                                     protocol_version), timeout)

    def world_summary(self, timeout: Optional[float] = None) -> List[WorldEntry]:
        return self._run(calls.world_summary(), timeout)

    def create_room(self, world: int = 1, slots: int = 4, flags: int = 0, password: Optional[int] = None,
                    creator_value: int = 0, room_value: int = 0, param1: int = 0, param2: int = 0, param3: int = 0,
                    room_attrs: AttrList = (), extra_attrs: AttrList = (), search_attrs: AttrList = (),
                    search_ints: IntList = (), member_attrs: AttrList = (), timeout: Optional[float] = None) -> Room:
        """Creates a room (password None: an open room); the Room, self_id 1."""
        return self._run(calls.create_room(world, slots, flags, password, creator_value, room_value, param1, param2,
                                           param3, room_attrs, extra_attrs, search_attrs, search_ints,
                                           member_attrs), timeout)

    def join_room(self, room_id: int, password: Optional[int] = None, member_attrs: AttrList = (),
                  timeout: Optional[float] = None) -> Room:
        return self._run(calls.join_room(room_id, password, member_attrs), timeout)

    def leave_room(self, room_id: int, timeout: Optional[float] = None) -> None:
        self._run(calls.leave_room(room_id), timeout)

    def search_rooms(self, world: int = 0, start: int = 0, max_results: int = 0, flags_mask: int = 0,
                     flags_value: int = 0, int_filters: Iterable[SearchFilter] = (),
                     bin_filters: Iterable[SearchFilter] = (), timeout: Optional[float] = None) -> RoomList:
        """Filters are (op, key, value) triples; see the SEARCH_OP_* operators."""
        return self._run(calls.search_rooms(world, start, max_results, flags_mask, flags_value, int_filters,
                                            bin_filters), timeout)

    def get_rooms(self, room_ids: Iterable[int], timeout: Optional[float] = None) -> RoomList:
        return self._run(calls.get_rooms(room_ids), timeout)

    def get_room(self, room_id: int, timeout: Optional[float] = None) -> Room:
        return self._run(calls.get_room(room_id), timeout)

    def get_member(self, room_id: int, member_id: int, timeout: Optional[float] = None) -> Member:
        return self._run(calls.get_member(room_id, member_id), timeout)

    def update_room(self, room_id: int, flag_mask: int = 0, flag_values: int = 0, room_attrs: AttrList = (),
                    room_value: Optional[int] = None, timeout: Optional[float] = None) -> None:
        self._run(calls.update_room(room_id, flag_mask, flag_values, room_attrs, room_value), timeout)

    def update_room_search(self, room_id: int, search_ints: IntList = (), search_attrs: AttrList = (),
                           extra_attrs: AttrList = (), timeout: Optional[float] = None) -> None:
        self._run(calls.update_room_search(room_id, search_ints, search_attrs, extra_attrs), timeout)

    def update_member(self, room_id: int, member_id: int, team: int = 0, member_attrs: AttrList = (),
                      timeout: Optional[float] = None) -> None:
        self._run(calls.update_member(room_id, member_id, team, member_attrs), timeout)

    def set_room_params(self, room_id: int, param1: int = 0, param2: int = 0, param3: int = 0,
                        timeout: Optional[float] = None) -> None:
        self._run(calls.set_room_params(room_id, param1, param2, param3), timeout)

    def kick_member(self, room_id: int, member_id: int, timeout: Optional[float] = None) -> None:
        self._run(calls.kick_member(room_id, member_id), timeout)

    def send_room_data(self, room_id: int, data: Bytes, mode: int = m.ROOM_DATA_TO_ALL, tag: int = 0,
                       targets: Iterable[int] = (), timeout: Optional[float] = None) -> None:
        """mode ROOM_DATA_TO_ALL: every other member; ROOM_DATA_TO_LISTED: the
        member ids in targets; ROOM_DATA_TO_TEAM: the team given as the first target."""
        self._run(calls.send_room_data(room_id, data, mode, tag, targets), timeout)

    def latency_update(self, latency: int, timeout: Optional[float] = None) -> int:
        """Stores the latency (0 keeps it); the stored value, 1000 when never set."""
        return self._run(calls.latency_update(latency), timeout)

    def set_player_attributes(self, attrs: AttrList = (), timeout: Optional[float] = None) -> None:
        self._run(calls.set_player_attributes(attrs), timeout)

    def set_game_port(self, game_port: int, timeout: Optional[float] = None) -> None:
        self._run(calls.set_game_port(game_port), timeout)
