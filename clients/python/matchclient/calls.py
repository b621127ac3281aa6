"""The lobby protocol without I/O, shared by the blocking Client and the
asyncio client: each request as a `Call` (its message type, payload, the
reply type it expects and the decoder of that reply), and the `Inbox` that
cuts the bytes a connection receives into frames, matches replies to requests
by request_id and keeps events in order.
"""
from __future__ import annotations

import collections
import logging
from dataclasses import dataclass, field
from typing import Callable, Deque, Dict, Generic, Iterable, List, Optional, Set, Tuple, TypeVar, Union

from . import messages as m
from .errors import ProtocolError, ServerError
from .wire import (HEADER_SIZE, MAX_PAYLOAD, AttrList, Bytes, IntList, Member, Room, decode_header, read_member,
                   read_room, reader, writer)

__all__ = ["Call", "Frame", "HelloReply", "Inbox", "RoomList", "WorldEntry", "SearchFilter", "check_reply",
           "reply_reader"]

log = logging.getLogger("matchclient")

T = TypeVar("T")
# (op, key, value): an int for number filters, bytes (or str) for byte-string filters.
SearchFilter = Tuple[int, int, Union[int, Bytes]]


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

    @property
    def count(self) -> int:
        """The number of rooms in this reply (a page may hold fewer than `total`)."""
        return len(self.rooms)


@dataclass(frozen=True)
class Call(Generic[T]):
    """One request: what to send and how to read what comes back."""
    name: str
    msg_type: int
    payload: bytes
    expected: int
    decode: Callable[[reader], T]


def reply_reader(request: str, frame: Frame, expected: int) -> reader:
    """A reader at the payload of a reply of the expected type; ServerError
    for an `error` reply, ProtocolError for any other type."""
    if frame.type == m.ERROR:
        r = reader(frame.payload, "error reply")
        code, text = r.u32(), r.string()
        r.end()
        raise ServerError(code, text.decode("utf-8", "replace"), request)
    if frame.type != expected:
        raise ProtocolError("%s answered with %s, expected %s" % (request, m.name_of(frame.type), m.name_of(expected)))
    return reader(frame.payload, m.name_of(frame.type))


def check_reply(call: Call[T], frame: Frame) -> T:
    """The decoded reply of `call`; also ProtocolError for bytes that do not
    decode in full."""
    r = reply_reader(call.name, frame, call.expected)
    value = call.decode(r)
    r.end()
    return value


def _call(msg_type: int, w: writer, expected: int, decode: Callable[[reader], T]) -> Call[T]:
    return Call(m.name_of(msg_type), msg_type, w.bytes(), expected, decode)


def _nothing(_r: reader) -> None:
    return None


def _ok(msg_type: int, w: writer) -> Call[None]:
    return _call(msg_type, w, m.OK, _nothing)


def _room_list(r: reader) -> RoomList:
    start, total, count = r.u32(), r.u32(), r.u32()
    return RoomList(start, total, [read_room(r) for _ in range(count)])


def _hello_reply(r: reader) -> HelloReply:
    reply = HelloReply(r.u32(), r.u16(), r.u64(), r.u16(), b"")
    r.u16()
    r.u32()
    reply.server_name = r.string()
    return reply


def _world_summary(r: reader) -> List[WorldEntry]:
    return [WorldEntry(r.u32(), r.u32(), r.u32()) for _ in range(r.u32())]


# ---------------------------------------------------------------- requests

def hello(player_key: int, name: Bytes, player_kind: int = 0, requested_address: int = 0,
          game_port: int = 0, protocol_version: int = 1) -> Call[HelloReply]:
    w = writer().u32(protocol_version, "protocol_version").u64(player_key, "player_key").string(name, "name")
    w.u32(player_kind, "player_kind").u16(requested_address, "requested_address").u16(game_port, "game_port")
    return _call(m.HELLO, w, m.HELLO_REPLY, _hello_reply)


def world_summary() -> Call[List[WorldEntry]]:
    return _call(m.WORLD_SUMMARY_REQUEST, writer(), m.WORLD_SUMMARY, _world_summary)


def create_room(world: int = 1, slots: int = 4, flags: int = 0, password: Optional[int] = None,
                creator_value: int = 0, room_value: int = 0, param1: int = 0, param2: int = 0, param3: int = 0,
                room_attrs: AttrList = (), extra_attrs: AttrList = (), search_attrs: AttrList = (),
                search_ints: IntList = (), member_attrs: AttrList = ()) -> Call[Room]:
    w = writer().u32(world, "world").u32(slots, "slots").u32(flags, "flags").u64(creator_value, "creator_value")
    w.u8(0 if password is None else 1).u64(password or 0, "password").u64(room_value, "room_value")
    w.u8(param1, "param1").u8(param2, "param2").u16(param3, "param3")
    w.bin_list(room_attrs).bin_list(extra_attrs).bin_list(search_attrs).int_list(search_ints)
    w.bin_list(member_attrs)
    return _call(m.CREATE_ROOM, w, m.ROOM_REPLY, read_room)


def join_room(room_id: int, password: Optional[int] = None, member_attrs: AttrList = ()) -> Call[Room]:
    w = writer().u64(room_id, "room_id").u8(0 if password is None else 1).u64(password or 0, "password")
    w.bin_list(member_attrs)
    return _call(m.JOIN_ROOM, w, m.ROOM_REPLY, read_room)


def leave_room(room_id: int) -> Call[None]:
    return _ok(m.LEAVE_ROOM, writer().u64(room_id, "room_id"))


def search_rooms(world: int = 0, start: int = 0, max_results: int = 0, flags_mask: int = 0, flags_value: int = 0,
                 int_filters: Iterable[SearchFilter] = (),
                 bin_filters: Iterable[SearchFilter] = ()) -> Call[RoomList]:
    ints, bins = list(int_filters), list(bin_filters)
    w = writer().u32(world, "world").u32(start, "start").u32(max_results, "max_results")
    w.u32(flags_mask, "flags_mask").u32(flags_value, "flags_value")
    w.u16(len(ints), "number filter count")
    for op, key, value in ints:
        if not isinstance(value, int):
            raise ValueError("a number filter compares with an int, not %r" % (value,))
        w.u8(op, "op").u16(key, "key").u32(value, "value")
    w.u16(len(bins), "byte-string filter count")
    for op, key, text in bins:
        if isinstance(text, int):
            raise ValueError("a byte-string filter compares with bytes, not %r" % (text,))
        w.u8(op, "op").u16(key, "key").blob(text)
    return _call(m.SEARCH_ROOMS, w, m.ROOM_LIST, _room_list)


def get_rooms(room_ids: Iterable[int]) -> Call[RoomList]:
    ids = list(room_ids)
    w = writer().u16(len(ids), "room id count")
    for room_id in ids:
        w.u64(room_id, "room_id")
    return _call(m.GET_ROOMS, w, m.ROOM_LIST, _room_list)


def get_room(room_id: int) -> Call[Room]:
    return _call(m.GET_ROOM, writer().u64(room_id, "room_id"), m.ROOM_REPLY, read_room)


def get_member(room_id: int, member_id: int) -> Call[Member]:
    w = writer().u64(room_id, "room_id").u16(member_id, "member_id")
    return _call(m.GET_MEMBER, w, m.MEMBER_REPLY, read_member)


def update_room(room_id: int, flag_mask: int = 0, flag_values: int = 0, room_attrs: AttrList = (),
                room_value: Optional[int] = None) -> Call[None]:
    w = writer().u64(room_id, "room_id").u32(flag_mask, "flag_mask").u32(flag_values, "flag_values")
    w.bin_list(room_attrs).u8(0 if room_value is None else 1).u64(room_value or 0, "room_value")
    return _ok(m.UPDATE_ROOM, w)


def update_room_search(room_id: int, search_ints: IntList = (), search_attrs: AttrList = (),
                       extra_attrs: AttrList = ()) -> Call[None]:
    w = writer().u64(room_id, "room_id").int_list(search_ints).bin_list(search_attrs).bin_list(extra_attrs)
    return _ok(m.UPDATE_ROOM_SEARCH, w)


def update_member(room_id: int, member_id: int, team: int = 0, member_attrs: AttrList = ()) -> Call[None]:
    w = writer().u64(room_id, "room_id").u16(member_id, "member_id").u8(team, "team").bin_list(member_attrs)
    return _ok(m.UPDATE_MEMBER, w)


def set_room_params(room_id: int, param1: int = 0, param2: int = 0, param3: int = 0) -> Call[None]:
    w = writer().u64(room_id, "room_id").u8(param1, "param1").u8(param2, "param2").u16(param3, "param3")
    return _ok(m.SET_ROOM_PARAMS, w)


def kick_member(room_id: int, member_id: int) -> Call[None]:
    return _ok(m.KICK_MEMBER, writer().u64(room_id, "room_id").u16(member_id, "member_id"))


def send_room_data(room_id: int, data: Bytes, mode: int = m.ROOM_DATA_TO_ALL, tag: int = 0,
                   targets: Iterable[int] = ()) -> Call[None]:
    listed = list(targets)
    w = writer().u64(room_id, "room_id").u8(mode, "mode").u8(tag, "tag").u16(len(listed), "target count")
    for t in listed:
        w.u16(t, "target")
    w.blob(data)
    return _ok(m.SEND_ROOM_DATA, w)


def latency_update(latency: int) -> Call[int]:
    return _call(m.LATENCY_UPDATE, writer().u64(0).u32(latency, "latency"), m.LATENCY_REPLY, reader.u32)


def set_player_attributes(attrs: AttrList = ()) -> Call[None]:
    return _ok(m.SET_PLAYER_ATTRIBUTES, writer().bin_list(attrs))


def set_game_port(game_port: int) -> Call[None]:
    return _ok(m.SET_GAME_PORT, writer().u16(game_port, "game_port"))


# ---------------------------------------------------------------- what arrives

class Inbox:
    """The frames of one connection, cut from its bytes: replies by
    request_id, events in arrival order. A reply to a request that was given
    up (abandon) is dropped when it comes."""

    def __init__(self) -> None:
        self.events: Deque[Frame] = collections.deque()
        self._replies: Dict[int, Deque[Frame]] = {}
        self._abandoned: Set[int] = set()
        self._buf = bytearray()

    def feed(self, data: bytes) -> None:
        """Adds received bytes and sorts every whole frame; ProtocolError when a
        header announces more than the protocol allows (the stream is lost)."""
        self._buf += data
        while len(self._buf) >= HEADER_SIZE:
            length, msg_type, request_id = decode_header(self._buf)
            if length > MAX_PAYLOAD:
                raise ProtocolError("frame header announces %d bytes, above %d" % (length, MAX_PAYLOAD))
            if len(self._buf) < HEADER_SIZE + length:
                return
            frame = Frame(msg_type, request_id, bytes(self._buf[HEADER_SIZE:HEADER_SIZE + length]))
            del self._buf[:HEADER_SIZE + length]
            self._sort(frame)

    def _sort(self, frame: Frame) -> None:
        if frame.type >= 256:
            self.events.append(frame)
        elif frame.request_id in self._abandoned:
            self._abandoned.discard(frame.request_id)
            log.debug("dropped the late %s to request %d", m.name_of(frame.type), frame.request_id)
        else:
            self._replies.setdefault(frame.request_id, collections.deque()).append(frame)

    def abandon(self, request_id: int) -> None:
        self._abandoned.add(request_id)

    def take_reply(self, request_id: int) -> Optional[Frame]:
        q = self._replies.get(request_id)
        if not q:
            return None
        frame = q.popleft()
        if not q:
            del self._replies[request_id]
        return frame

    def take_event(self, msg_type: Optional[int] = None) -> Optional[Frame]:
        """The oldest event, or the oldest of one type (the others stay in order)."""
        for i, frame in enumerate(self.events):
            if msg_type is None or frame.type == msg_type:
                del self.events[i]
                return frame
        return None

    def take_events(self) -> List[Frame]:
        frames = list(self.events)
        self.events.clear()
        return frames
