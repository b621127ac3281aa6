"""The lobby connection (TCP): requests matched to replies by request_id,
events kept in a queue while a reply is awaited, every wait bounded.

Not thread safe: one thread uses one Client.
"""
import collections
import select
import socket
import time
from dataclasses import dataclass, field
from typing import List

from . import messages as m
from .errors import ConnectionClosed, ProtocolError, ServerError, Timeout
from .wire import (HEADER_SIZE, MAX_PAYLOAD, Member, Room, decode_header, encode_frame, read_member, read_room,
                   reader, writer)

# Well above what the server can make a healthy connection wait (a stalled
# room-mate holds replies up by about 0.5 s in all; a connection that cannot
# keep up is dropped within 10 to 30 s), so that it fires only when something
# is wrong. A Timeout leaves the connection usable.
DEFAULT_TIMEOUT = 15.0


@dataclass
class Frame:
    type: int
    request_id: int
    payload: bytes


@dataclass
class HelloReply:
    protocol_version: int
    virtual_address: int
    relay_token: int
    server_port: int
    server_name: bytes


@dataclass
class WorldEntry:
    world: int
    rooms: int
    players: int


@dataclass
class RoomList:
    start: int
    total: int
    rooms: List[Room] = field(default_factory=list)


class Client:
    """One TCP connection to matchserver.

    `timeout` (seconds) bounds every call that waits; each call may pass its own.
    """

    def __init__(self, host="127.0.0.1", port=7788, timeout=DEFAULT_TIMEOUT):
        self.timeout = timeout
        self.events = collections.deque()
        self._replies = {}
        self._abandoned = set()  # requests given up on a time-out: their late replies are dropped
        self._buf = bytearray()
        self._last_id = 0
        self._closed = False
        try:
            self.sock = socket.create_connection((host, port), timeout=timeout)
        except socket.timeout:
            raise Timeout("no connection to %s:%d within %.1f s" % (host, port, timeout)) from None
        except OSError as e:
            raise ConnectionClosed("cannot connect to %s:%d: %s" % (host, port, e.strerror or e)) from None
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # ------------------------------------------------------------ plumbing

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def next_request_id(self):
        """A fresh request id, never 0 (0 is what events carry)."""
        self._last_id = self._last_id % 0xFFFFFFFF + 1
        return self._last_id

    def send_bytes(self, data):
        """Raw bytes as they are: frames in pieces, malformed frames."""
        if self.sock is None:
            raise ConnectionClosed("the client is closed")
        try:
            self.sock.settimeout(self.timeout)
            self.sock.sendall(data)
        except socket.timeout:
            raise Timeout("the server did not take %d bytes within %.1f s" % (len(data), self.timeout)) from None
        except OSError as e:
            raise ConnectionClosed("send failed: %s" % (e.strerror or e)) from None

    def send_request(self, msg_type, payload=b""):
        """Sends a request under a fresh id; the id."""
        request_id = self.next_request_id()
        self.send_bytes(encode_frame(msg_type, request_id, payload))
        return request_id

    def _pump(self, deadline):
        """Reads what arrives before the deadline and sorts whole frames.
        False on time-out; raises when the connection ends or breaks."""
        if self.sock is None:
            raise ConnectionClosed("the client is closed")
        if self._closed:
            raise ConnectionClosed("the server closed the connection")
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            return False
        try:
            chunk = self.sock.recv(65536)
        except OSError as e:
            raise ConnectionClosed("receive failed: %s" % (e.strerror or e)) from None
        if not chunk:
            self._closed = True
            raise ConnectionClosed("the server closed the connection")
        self._buf += chunk
        self._sort_frames()
        return True

    def _sort_frames(self):
        while len(self._buf) >= HEADER_SIZE:
            length, msg_type, request_id = decode_header(self._buf)
            if length > MAX_PAYLOAD:
                raise ProtocolError("frame header announces %d bytes, above %d" % (length, MAX_PAYLOAD))
            if len(self._buf) < HEADER_SIZE + length:
                return
            frame = Frame(msg_type, request_id, bytes(self._buf[HEADER_SIZE:HEADER_SIZE + length]))
            del self._buf[:HEADER_SIZE + length]
            if msg_type >= 256:
                self.events.append(frame)
            elif request_id in self._abandoned:
                self._abandoned.discard(request_id)
            else:
                self._replies.setdefault(request_id, collections.deque()).append(frame)

    def _wait(self, timeout, take, nothing):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            got = take()
            if got is not None:
                return got
            if not self._pump(deadline):
                got = take()
                if got is not None:
                    return got
                raise Timeout("%s within %.1f s" % (nothing, self.timeout if timeout is None else timeout))

    def wait_reply(self, request_id, timeout=None):
        """The reply frame (type < 256) carrying this request_id."""
        def take():
            q = self._replies.get(request_id)
            if not q:
                return None
            frame = q.popleft()
            if not q:
                del self._replies[request_id]
            return frame
        return self._wait(timeout, take, "no reply to request %d" % request_id)

    def next_event(self, timeout=None):
        """The oldest queued event or the next to arrive, decoded (see messages)."""
        frame = self._wait(timeout, lambda: self.events.popleft() if self.events else None, "no event")
        return m.decode_event(frame.type, frame.payload)

    def wait_event(self, kind, timeout=None):
        """The next event of one kind (a type number or an event class); the
        events of other kinds stay queued in order."""
        msg_type = m.EVENT_TYPES.get(kind, kind)

        def take():
            for i, frame in enumerate(self.events):
                if frame.type == msg_type:
                    del self.events[i]
                    return frame
            return None
        frame = self._wait(timeout, take, "no %s event" % m.name_of(msg_type))
        return m.decode_event(frame.type, frame.payload)

    def wait_closed(self, timeout=None):
        """Returns once the server has closed the connection; Timeout otherwise."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        try:
            while True:
                if not self._pump(deadline) and time.monotonic() >= deadline:
                    raise Timeout("the connection is still open")
        except ConnectionClosed:
            return

    def call(self, msg_type, payload, expected, timeout=None):
        """Sends a request and waits for its reply. An `error` reply raises
        ServerError; any type but `expected` raises ProtocolError."""
        request_id = self.send_request(msg_type, payload)
        try:
            frame = self.wait_reply(request_id, timeout)
        except Timeout:
            self._abandoned.add(request_id)
            raise
        name = m.name_of(msg_type)
        if frame.type == m.ERROR:
            r = reader(frame.payload, "error reply")
            code, text = r.u32(), r.string()
            r.end()
            raise ServerError(code, text.decode("utf-8", "replace"), name)
        if frame.type != expected:
            raise ProtocolError("%s answered with %s, expected %s" % (name, m.name_of(frame.type), m.name_of(expected)))
        return reader(frame.payload, m.name_of(frame.type))

    def _call_ok(self, msg_type, payload, timeout=None):
        self.call(msg_type, payload, m.OK, timeout).end()

    def _call_room(self, msg_type, payload, timeout=None):
        r = self.call(msg_type, payload, m.ROOM_REPLY, timeout)
        room = read_room(r)
        r.end()
        return room

    def _call_list(self, msg_type, payload, timeout=None):
        r = self.call(msg_type, payload, m.ROOM_LIST, timeout)
        start, total, count = r.u32(), r.u32(), r.u32()
        rooms = [read_room(r) for _ in range(count)]
        r.end()
        return RoomList(start, total, rooms)

    # ------------------------------------------------------------ requests

    def hello(self, player_key, name, player_kind=0, requested_address=0, game_port=0, protocol_version=1,
              timeout=None):
        """Says hello; HelloReply with the virtual address and the relay token."""
        w = writer().u32(protocol_version, "protocol_version").u64(player_key, "player_key").string(name, "name")
        w.u32(player_kind, "player_kind").u16(requested_address, "requested_address").u16(game_port, "game_port")
        r = self.call(m.HELLO, w.bytes(), m.HELLO_REPLY, timeout)
        reply = HelloReply(r.u32(), r.u16(), r.u64(), r.u16(), b"")
        r.u16()
        r.u32()
        reply.server_name = r.string()
        r.end()
        return reply

    def world_summary(self, timeout=None):
        r = self.call(m.WORLD_SUMMARY_REQUEST, b"", m.WORLD_SUMMARY, timeout)
        entries = [WorldEntry(r.u32(), r.u32(), r.u32()) for _ in range(r.u32())]
        r.end()
        return entries

    def create_room(self, world=1, slots=4, flags=0, password=None, creator_value=0, room_value=0, param1=0,
                    param2=0, param3=0, room_attrs=(), extra_attrs=(), search_attrs=(), search_ints=(),
                    member_attrs=(), timeout=None):
        """Creates a room (password None: an open room); the Room, self_id 1."""
        w = writer().u32(world, "world").u32(slots, "slots").u32(flags, "flags").u64(creator_value, "creator_value")
        w.u8(0 if password is None else 1).u64(password or 0, "password").u64(room_value, "room_value")
        w.u8(param1, "param1").u8(param2, "param2").u16(param3, "param3")
        w.bin_list(room_attrs).bin_list(extra_attrs).bin_list(search_attrs).int_list(search_ints)
        w.bin_list(member_attrs)
        return self._call_room(m.CREATE_ROOM, w.bytes(), timeout)

    def join_room(self, room_id, password=None, member_attrs=(), timeout=None):
        w = writer().u64(room_id, "room_id").u8(0 if password is None else 1).u64(password or 0, "password")
        w.bin_list(member_attrs)
        return self._call_room(m.JOIN_ROOM, w.bytes(), timeout)

    def leave_room(self, room_id, timeout=None):
        self._call_ok(m.LEAVE_ROOM, writer().u64(room_id, "room_id").bytes(), timeout)

    def search_rooms(self, world=0, start=0, max_results=0, flags_mask=0, flags_value=0, int_filters=(),
                     bin_filters=(), timeout=None):
        """Filters are (op, key, value) triples; see the SEARCH_OP_* operators."""
        w = writer().u32(world, "world").u32(start, "start").u32(max_results, "max_results")
        w.u32(flags_mask, "flags_mask").u32(flags_value, "flags_value")
        w.u16(len(int_filters), "number filter count")
        for op, key, value in int_filters:
            w.u8(op, "op").u16(key, "key").u32(value, "value")
        w.u16(len(bin_filters), "byte-string filter count")
        for op, key, value in bin_filters:
            w.u8(op, "op").u16(key, "key").blob(value)
        return self._call_list(m.SEARCH_ROOMS, w.bytes(), timeout)

    def get_rooms(self, room_ids, timeout=None):
        w = writer().u16(len(room_ids), "room id count")
        for room_id in room_ids:
            w.u64(room_id, "room_id")
        return self._call_list(m.GET_ROOMS, w.bytes(), timeout)

    def get_room(self, room_id, timeout=None):
        return self._call_room(m.GET_ROOM, writer().u64(room_id, "room_id").bytes(), timeout)

    def get_member(self, room_id, member_id, timeout=None) -> Member:
        r = self.call(m.GET_MEMBER, writer().u64(room_id, "room_id").u16(member_id, "member_id").bytes(),
                      m.MEMBER_REPLY, timeout)
        member = read_member(r)
        r.end()
        return member

    def update_room(self, room_id, flag_mask=0, flag_values=0, room_attrs=(), room_value=None, timeout=None):
        w = writer().u64(room_id, "room_id").u32(flag_mask, "flag_mask").u32(flag_values, "flag_values")
        w.bin_list(room_attrs).u8(0 if room_value is None else 1).u64(room_value or 0, "room_value")
        self._call_ok(m.UPDATE_ROOM, w.bytes(), timeout)

    def update_room_search(self, room_id, search_ints=(), search_attrs=(), extra_attrs=(), timeout=None):
        w = writer().u64(room_id, "room_id").int_list(search_ints).bin_list(search_attrs).bin_list(extra_attrs)
        self._call_ok(m.UPDATE_ROOM_SEARCH, w.bytes(), timeout)

    def update_member(self, room_id, member_id, team=0, member_attrs=(), timeout=None):
        w = writer().u64(room_id, "room_id").u16(member_id, "member_id").u8(team, "team").bin_list(member_attrs)
        self._call_ok(m.UPDATE_MEMBER, w.bytes(), timeout)

    def set_room_params(self, room_id, param1=0, param2=0, param3=0, timeout=None):
        w = writer().u64(room_id, "room_id").u8(param1, "param1").u8(param2, "param2").u16(param3, "param3")
        self._call_ok(m.SET_ROOM_PARAMS, w.bytes(), timeout)

    def kick_member(self, room_id, member_id, timeout=None):
        self._call_ok(m.KICK_MEMBER, writer().u64(room_id, "room_id").u16(member_id, "member_id").bytes(), timeout)

    def send_room_data(self, room_id, data, mode=m.ROOM_DATA_TO_ALL, tag=0, targets=(), timeout=None):
        """mode 1: every other member; 2 or 3: the member ids in targets;
        4: the team given as the first target."""
        w = writer().u64(room_id, "room_id").u8(mode, "mode").u8(tag, "tag").u16(len(targets), "target count")
        for t in targets:
            w.u16(t, "target")
        w.blob(data)
        self._call_ok(m.SEND_ROOM_DATA, w.bytes(), timeout)

    def latency_update(self, latency, timeout=None):
        """Stores the latency (0 keeps it); the stored value, 1000 when never set."""
        r = self.call(m.LATENCY_UPDATE, writer().u64(0).u32(latency, "latency").bytes(), m.LATENCY_REPLY, timeout)
        value = r.u32()
        r.end()
        return value

    def set_player_attributes(self, attrs=(), timeout=None):
        self._call_ok(m.SET_PLAYER_ATTRIBUTES, writer().bin_list(attrs).bytes(), timeout)

    def set_game_port(self, game_port, timeout=None):
        self._call_ok(m.SET_GAME_PORT, writer().u16(game_port, "game_port").bytes(), timeout)
