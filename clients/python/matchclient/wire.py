"""The protocol's bytes: frame header, primitives, attribute lists, member and
room records, the search query and the relay header. Little-endian,
unaligned, unsigned throughout.

Encoders take plain Python values and raise ValueError for a value that does
not fit its field. Decoders read from a `reader` and raise ProtocolError when
the bytes end early or a count is out of range.
"""
from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Iterable, List, Mapping, Optional, Tuple, TypeVar, Union

from .errors import ProtocolError

__all__ = ["HEADER_SIZE", "MAX_PAYLOAD", "RELAY_HEADER_SIZE", "RELAY_MAGIC", "RELAY_VERSION", "RELAY_DATA",
           "RELAY_REGISTER", "MAX_DATAGRAM", "LIST_MAX_ENTRIES", "ATTR_VALUE_MAX", "ROOM_MAX_MEMBERS", "AttrList",
           "IntList", "Bytes", "encode_frame", "decode_header", "writer", "reader", "as_bytes", "list_entries",
           "first", "Member", "Room", "read_member", "read_room", "Datagram", "registration", "address_text"]

# What the encoders take for a byte string: bytes as they are, str as UTF-8.
Bytes = Union[bytes, bytearray, memoryview, str]
# An attribute list: (key, value) pairs in order, or a dict when keys are unique.
AttrList = Union[Mapping[int, Bytes], Iterable[Tuple[int, Bytes]]]
IntList = Union[Mapping[int, int], Iterable[Tuple[int, int]]]
V = TypeVar("V")

HEADER_SIZE = 12
MAX_PAYLOAD = 0x40000
RELAY_HEADER_SIZE = 16
RELAY_MAGIC = 0x5256
RELAY_VERSION = 1
RELAY_DATA = 0
RELAY_REGISTER = 1
# The largest UDP payload over IPv4: 65,535 minus the IP and UDP headers.
MAX_DATAGRAM = 65507

LIST_MAX_ENTRIES = 8
ATTR_VALUE_MAX = 1024
ROOM_MAX_MEMBERS = 16

_HEADER = struct.Struct("<IHHI")
_RELAY = struct.Struct("<HHHHIHBB")


# ---------------------------------------------------------------- frames

def encode_frame(msg_type: int, request_id: int, payload: bytes = b"") -> bytes:
    return _HEADER.pack(len(payload), msg_type, 0, request_id) + bytes(payload)


def decode_header(data: Union[bytes, bytearray]) -> Tuple[int, int, int]:
    """(payload length, type, request_id) from the first 12 bytes."""
    length, msg_type, _reserved, request_id = _HEADER.unpack_from(data)
    return length, msg_type, request_id


# ---------------------------------------------------------------- writer and reader

class writer:
    """Builds a payload field by field; each put returns the writer."""

    def __init__(self) -> None:
        self.parts: List[bytes] = []

    def _pack(self, fmt: str, value: int, name: str) -> writer:
        try:
            self.parts.append(struct.pack(fmt, value))
        except struct.error:
            raise ValueError("%s does not fit its field: %r" % (name, value)) from None
        return self

    def u8(self, v: int, name: str = "value") -> writer:
        return self._pack("<B", v, name)

    def u16(self, v: int, name: str = "value") -> writer:
        return self._pack("<H", v, name)

    def u32(self, v: int, name: str = "value") -> writer:
        return self._pack("<I", v, name)

    def u64(self, v: int, name: str = "value") -> writer:
        return self._pack("<Q", v, name)

    def raw(self, b: Bytes) -> writer:
        self.parts.append(as_bytes(b))
        return self

    def string(self, text: Bytes, name: str = "string") -> writer:
        b = as_bytes(text)
        if len(b) > 0xFFFF:
            raise ValueError("%s is longer than 65,535 bytes" % name)
        return self.u16(len(b)).raw(b)

    def blob(self, data: Bytes, name: str = "blob") -> writer:
        b = as_bytes(data)
        return self.u32(len(b), name).raw(b)

    def bin_list(self, entries: AttrList, name: str = "attribute list") -> writer:
        pairs = list_entries(entries)
        self.u16(len(pairs), name + " count")
        for key, value in pairs:
            self.u16(key, name + " key").blob(value)
        return self

    def int_list(self, entries: IntList, name: str = "number list") -> writer:
        pairs = list_entries(entries)
        self.u16(len(pairs), name + " count")
        for key, value in pairs:
            self.u16(key, name + " key").u32(value, name + " value")
        return self

    def bytes(self) -> bytes:
        return b"".join(self.parts)


class reader:
    """Reads a payload field by field; ProtocolError when it ends early."""

    def __init__(self, data: Union[bytes, bytearray], what: str = "payload") -> None:
        self.data = bytes(data)
        self.pos = 0
        self.what = what

    def _take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise ProtocolError("%s ends early: %d bytes wanted at offset %d of %d"
                                % (self.what, n, self.pos, len(self.data)))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self) -> int:
        return self._take(1)[0]

    def u16(self) -> int:
        return int(struct.unpack("<H", self._take(2))[0])

    def u32(self) -> int:
        return int(struct.unpack("<I", self._take(4))[0])

    def u64(self) -> int:
        return int(struct.unpack("<Q", self._take(8))[0])

    def string(self) -> bytes:
        return self._take(self.u16())

    def blob(self) -> bytes:
        return self._take(self.u32())

    def bin_list(self) -> List[Tuple[int, bytes]]:
        n = self._count()
        return [(self.u16(), self.blob()) for _ in range(n)]

    def int_list(self) -> List[Tuple[int, int]]:
        n = self._count()
        return [(self.u16(), self.u32()) for _ in range(n)]

    def _count(self) -> int:
        n = self.u16()
        if n > LIST_MAX_ENTRIES:
            raise ProtocolError("%s: list count %d above %d" % (self.what, n, LIST_MAX_ENTRIES))
        return n

    def rest(self) -> bytes:
        return self._take(len(self.data) - self.pos)

    def end(self) -> None:
        """The whole payload must have been read."""
        if self.pos != len(self.data):
            raise ProtocolError("%s: %d bytes left over" % (self.what, len(self.data) - self.pos))


def as_bytes(v: Bytes) -> bytes:
    if isinstance(v, str):
        return v.encode("utf-8")
    return bytes(v)


def list_entries(entries: Union[Mapping[int, V], Iterable[Tuple[int, V]], None]) -> List[Tuple[int, V]]:
    """Attribute lists as (key, value) pairs, in order: a dict or a sequence of pairs."""
    if entries is None:
        return []
    if isinstance(entries, Mapping):
        return list(entries.items())
    return [(k, v) for k, v in entries]


def first(entries: Iterable[Tuple[int, V]], key: int, default: Optional[V] = None) -> Optional[V]:
    """The value of the first entry with this key, as the server looks it up."""
    for k, v in entries:
        if k == key:
            return v
    return default


# ---------------------------------------------------------------- records

@dataclass
class Member:
    member_id: int = 0
    virtual_address: int = 0
    game_port: int = 0
    team: int = 0
    member_marker: int = 0
    member_flags: int = 0
    player_kind: int = 0
    latency: int = 0
    player_key: int = 0
    join_time: int = 0
    name: bytes = b""
    member_attrs: List[Tuple[int, bytes]] = field(default_factory=list)

    @property
    def is_owner(self) -> bool:
        return bool(self.member_flags & 0x80000000)


@dataclass
class Room:
    room_marker: int = 0
    owner_id: int = 0
    self_id: int = 0
    world: int = 0
    slots: int = 0
    flags: int = 0
    creator_value: int = 0
    room_id: int = 0
    room_value: int = 0
    member_mask: int = 0
    password: int = 0
    has_password: int = 0
    param1: int = 0
    param2: int = 0
    param3: int = 0
    room_attrs: List[Tuple[int, bytes]] = field(default_factory=list)
    extra_attrs: List[Tuple[int, bytes]] = field(default_factory=list)
    search_attrs: List[Tuple[int, bytes]] = field(default_factory=list)
    search_ints: List[Tuple[int, int]] = field(default_factory=list)
    members: List[Member] = field(default_factory=list)

    def member(self, member_id: int) -> Optional[Member]:
        return next((m for m in self.members if m.member_id == member_id), None)


def read_member(r: reader) -> Member:
    m = Member()
    m.member_id, m.virtual_address, m.game_port = r.u16(), r.u16(), r.u16()
    m.team, m.member_marker = r.u8(), r.u8()
    m.member_flags, m.player_kind, m.latency = r.u32(), r.u32(), r.u32()
    m.player_key, m.join_time = r.u64(), r.u64()
    m.name = r.string()
    m.member_attrs = r.bin_list()
    return m


def read_room(r: reader) -> Room:
    room = Room()
    room.room_marker, room.owner_id, room.self_id = r.u16(), r.u16(), r.u16()
    room.world, room.slots, room.flags = r.u32(), r.u32(), r.u32()
    room.creator_value, room.room_id, room.room_value = r.u64(), r.u64(), r.u64()
    room.member_mask, room.password = r.u64(), r.u64()
    room.has_password, room.param1, room.param2 = r.u8(), r.u8(), r.u8()
    room.param3 = r.u16()
    room.room_attrs, room.extra_attrs, room.search_attrs = r.bin_list(), r.bin_list(), r.bin_list()
    room.search_ints = r.int_list()
    count = r.u16()
    if count > ROOM_MAX_MEMBERS:
        raise ProtocolError("%s: member count %d above %d" % (r.what, count, ROOM_MAX_MEMBERS))
    room.members = [read_member(r) for _ in range(count)]
    return room


# ---------------------------------------------------------------- relay header

@dataclass
class Datagram:
    """One relay datagram: its header fields and the bytes behind the header."""
    src_address: int = 0
    dst_address: int = 0
    kind: int = RELAY_DATA
    payload: bytes = b""
    aux1: int = 0
    aux2: int = 0
    aux3: int = 0
    magic: int = RELAY_MAGIC
    version: int = RELAY_VERSION

    def encode(self) -> bytes:
        return _RELAY.pack(self.magic, self.src_address, self.dst_address, self.aux1, self.aux2, self.aux3,
                           self.kind, self.version) + bytes(self.payload)

    @classmethod
    def decode(cls, data: bytes) -> Datagram:
        if len(data) < RELAY_HEADER_SIZE:
            raise ProtocolError("datagram of %d bytes is shorter than the relay header" % len(data))
        magic, src, dst, aux1, aux2, aux3, kind, version = _RELAY.unpack_from(data)
        return cls(src, dst, kind, bytes(data[RELAY_HEADER_SIZE:]), aux1, aux2, aux3, magic, version)


def registration(src_address: int, relay_token: int, game_port: int = 0, latency: Optional[int] = None) -> bytes:
    """A registration datagram: header (kind 1), token, game port, optional latency."""
    w = writer().u64(relay_token, "relay_token").u16(game_port, "game_port")
    if latency is not None:
        w.u32(latency, "latency")
    return Datagram(src_address=src_address, kind=RELAY_REGISTER, payload=w.bytes()).encode()


def address_text(virtual_address: int) -> str:
    """The dotted form 10.77.x.y of a virtual address."""
    return "10.77.%d.%d" % (virtual_address >> 8, virtual_address & 0xFF)
