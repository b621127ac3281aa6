"""Message types, error codes, flags and reasons, and the decoded events."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, Type, TypeVar, Union

from .wire import Member, Room, read_member, read_room, reader

# Requests and their replies
HELLO, HELLO_REPLY, OK, ERROR = 1, 2, 3, 4
WORLD_SUMMARY_REQUEST, WORLD_SUMMARY = 5, 6
CREATE_ROOM, JOIN_ROOM, ROOM_REPLY, LEAVE_ROOM = 7, 8, 9, 10
SEARCH_ROOMS, ROOM_LIST, GET_ROOMS, GET_ROOM = 11, 12, 13, 14
GET_MEMBER, MEMBER_REPLY = 15, 16
UPDATE_ROOM, UPDATE_ROOM_SEARCH, UPDATE_MEMBER, SET_ROOM_PARAMS = 17, 18, 19, 20
KICK_MEMBER, SEND_ROOM_DATA, LATENCY_UPDATE, LATENCY_REPLY = 21, 22, 23, 24
SET_PLAYER_ATTRIBUTES, SET_GAME_PORT = 25, 28

# Events (request_id 0)
MEMBER_JOINED, MEMBER_LEFT, REMOVED_FROM_ROOM, ROOM_DESTROYED = 256, 257, 258, 259
OWNER_CHANGED, ROOM_UPDATED, MEMBER_UPDATED, ROOM_DATA, SIGNALING = 260, 261, 262, 263, 264

ERR_BAD_REQUEST = 0x80550C03
ERR_IN_USE = 0x80550D01
ERR_ROOM_FULL = 0x80550D08
ERR_WRONG_PASSWORD = 0x80550D09
ERR_NOT_IN_ROOM = 0x80550D0B
ERR_NO_SUCH_ROOM = 0x80550D0C
ERR_ALREADY_IN_ROOM = 0x80550D0E
ERR_NO_SUCH_MEMBER = 0x80550D11
ERR_NOT_OWNER = 0x80550D14

ROOM_FLAG_HANDOVER = 0x80000000
ROOM_FLAG_CLOSED = 0x40000000
ROOM_FLAG_FULL = 0x20000000
MEMBER_FLAG_OWNER = 0x80000000

LEAVE_REQUESTED, LEAVE_KICKED, LEAVE_SERVER_STOP, LEAVE_CONNECTION_LOST = 1, 2, 4, 5

# Search operators, named as in wire/wire.h
SEARCH_OP_EQ, SEARCH_OP_NE, SEARCH_OP_LT, SEARCH_OP_LE, SEARCH_OP_GT, SEARCH_OP_GE = 1, 2, 3, 4, 5, 6

# The mode of send_room_data, named as in wire/wire.h
ROOM_DATA_TO_ALL, ROOM_DATA_TO_LISTED, ROOM_DATA_TO_LISTED_TOO, ROOM_DATA_TO_TEAM = 1, 2, 3, 4

# The names of version 1.0.0, kept so that scripts written against it still run.
SEARCH_EQ, SEARCH_NE, SEARCH_LT, SEARCH_LE, SEARCH_GT, SEARCH_GE = 1, 2, 3, 4, 5, 6
SEND_TO_OTHERS, SEND_TO_TARGETS, SEND_TO_TEAM = 1, 2, 4

NAMES: Dict[int, str] = {
    HELLO: "hello", HELLO_REPLY: "hello_reply", OK: "ok", ERROR: "error",
    WORLD_SUMMARY_REQUEST: "world_summary_request", WORLD_SUMMARY: "world_summary",
    CREATE_ROOM: "create_room", JOIN_ROOM: "join_room", ROOM_REPLY: "room_reply", LEAVE_ROOM: "leave_room",
    SEARCH_ROOMS: "search_rooms", ROOM_LIST: "room_list", GET_ROOMS: "get_rooms", GET_ROOM: "get_room",
    GET_MEMBER: "get_member", MEMBER_REPLY: "member_reply", UPDATE_ROOM: "update_room",
    UPDATE_ROOM_SEARCH: "update_room_search", UPDATE_MEMBER: "update_member",
    SET_ROOM_PARAMS: "set_room_params", KICK_MEMBER: "kick_member", SEND_ROOM_DATA: "send_room_data",
    LATENCY_UPDATE: "latency_update", LATENCY_REPLY: "latency_reply",
    SET_PLAYER_ATTRIBUTES: "set_player_attributes", SET_GAME_PORT: "set_game_port",
    MEMBER_JOINED: "member_joined", MEMBER_LEFT: "member_left", REMOVED_FROM_ROOM: "removed_from_room",
    ROOM_DESTROYED: "room_destroyed", OWNER_CHANGED: "owner_changed", ROOM_UPDATED: "room_updated",
    MEMBER_UPDATED: "member_updated", ROOM_DATA: "room_data", SIGNALING: "signaling",
}


def name_of(msg_type: int) -> str:
    return NAMES.get(msg_type, "type %d" % msg_type)


# ---------------------------------------------------------------- events

@dataclass
class MemberJoined:
    room_id: int
    member: Member


@dataclass
class MemberLeft:
    room_id: int
    member: Member
    reason: int


@dataclass
class RemovedFromRoom:
    room_id: int
    reason: int


@dataclass
class RoomDestroyed:
    room_id: int


@dataclass
class OwnerChanged:
    room_id: int
    previous_owner: int
    new_owner: int
    has_password: int
    password: int


@dataclass
class RoomUpdated:
    room_id: int
    previous_flags: int
    room: Room


@dataclass
class MemberUpdated:
    room_id: int
    member: Member


@dataclass
class RoomData:
    room_id: int
    from_member_id: int
    mode: int
    tag: int
    data: bytes


@dataclass
class Signaling:
    room_id: int
    member_id: int
    virtual_address: int
    game_port: int
    combined_latency: int


@dataclass
class UnknownEvent:
    type: int
    payload: bytes


def _member_event(r: reader) -> tuple[int, Member, int]:
    """room_id, member record, u8 value, empty blob: events 256 and 257."""
    room_id, member = r.u64(), read_member(r)
    value = r.u8()
    r.blob()
    return room_id, member, value


def _decode_joined(r: reader) -> MemberJoined:
    room_id, member, _one = _member_event(r)
    return MemberJoined(room_id, member)


def _decode_left(r: reader) -> MemberLeft:
    return MemberLeft(*_member_event(r))


def _decode_removed(r: reader) -> RemovedFromRoom:
    ev = RemovedFromRoom(r.u64(), r.u8())
    r.blob()
    return ev


def _decode_destroyed(r: reader) -> RoomDestroyed:
    ev = RoomDestroyed(r.u64())
    r.u8()
    r.blob()
    return ev


def _decode_owner(r: reader) -> OwnerChanged:
    room_id, previous, new = r.u64(), r.u16(), r.u16()
    r.u8()
    ev = OwnerChanged(room_id, previous, new, r.u8(), r.u64())
    r.blob()
    return ev


def _decode_signaling(r: reader) -> Signaling:
    room_id, member_id = r.u64(), r.u16()
    r.u8()
    return Signaling(room_id, member_id, r.u16(), r.u16(), r.u32())


Event = Union[MemberJoined, MemberLeft, RemovedFromRoom, RoomDestroyed, OwnerChanged, RoomUpdated, MemberUpdated,
              RoomData, Signaling, UnknownEvent]

EVENT_DECODERS: Dict[int, Callable[[reader], Event]] = {
    MEMBER_JOINED: _decode_joined,
    MEMBER_LEFT: _decode_left,
    REMOVED_FROM_ROOM: _decode_removed,
    ROOM_DESTROYED: _decode_destroyed,
    OWNER_CHANGED: _decode_owner,
    ROOM_UPDATED: lambda r: RoomUpdated(r.u64(), r.u32(), read_room(r)),
    MEMBER_UPDATED: lambda r: MemberUpdated(r.u64(), read_member(r)),
    ROOM_DATA: lambda r: RoomData(r.u64(), r.u16(), r.u8(), r.u8(), r.blob()),
    SIGNALING: _decode_signaling,
}

EVENT_TYPES: Dict[type, int] = {MemberJoined: MEMBER_JOINED, MemberLeft: MEMBER_LEFT, RemovedFromRoom: REMOVED_FROM_ROOM,
               RoomDestroyed: ROOM_DESTROYED, OwnerChanged: OWNER_CHANGED, RoomUpdated: ROOM_UPDATED,
               MemberUpdated: MEMBER_UPDATED, RoomData: ROOM_DATA, Signaling: SIGNALING}


# One kind of event, for the calls that wait for a kind and return it.
E = TypeVar("E", MemberJoined, MemberLeft, RemovedFromRoom, RoomDestroyed, OwnerChanged, RoomUpdated, MemberUpdated,
            RoomData, Signaling)
# What wait_event takes: an event class (MemberJoined) or a message type number.
EventKind = Union[type, int]


def event_type(kind: EventKind) -> int:
    """The message type of an event class, or the number given."""
    return kind if isinstance(kind, int) else EVENT_TYPES[kind]


def decode_event(msg_type: int, payload: bytes) -> Event:
    """The typed event of a frame; UnknownEvent for a type without a decoder."""
    decode = EVENT_DECODERS.get(msg_type)
    if decode is None:
        return UnknownEvent(msg_type, bytes(payload))
    r = reader(payload, name_of(msg_type))
    ev = decode(r)
    r.end()
    return ev


__all__ = ["HELLO", "HELLO_REPLY", "OK", "ERROR", "WORLD_SUMMARY_REQUEST", "WORLD_SUMMARY", "CREATE_ROOM",
           "JOIN_ROOM", "ROOM_REPLY", "LEAVE_ROOM", "SEARCH_ROOMS", "ROOM_LIST", "GET_ROOMS", "GET_ROOM",
           "GET_MEMBER", "MEMBER_REPLY", "UPDATE_ROOM", "UPDATE_ROOM_SEARCH", "UPDATE_MEMBER",
           "SET_ROOM_PARAMS", "KICK_MEMBER", "SEND_ROOM_DATA", "LATENCY_UPDATE", "LATENCY_REPLY",
           "SET_PLAYER_ATTRIBUTES", "SET_GAME_PORT", "MEMBER_JOINED", "MEMBER_LEFT", "REMOVED_FROM_ROOM",
           "ROOM_DESTROYED", "OWNER_CHANGED", "ROOM_UPDATED", "MEMBER_UPDATED", "ROOM_DATA", "SIGNALING",
           "ERR_BAD_REQUEST", "ERR_IN_USE", "ERR_ROOM_FULL", "ERR_WRONG_PASSWORD", "ERR_NOT_IN_ROOM",
           "ERR_NO_SUCH_ROOM", "ERR_ALREADY_IN_ROOM", "ERR_NO_SUCH_MEMBER", "ERR_NOT_OWNER",
           "ROOM_FLAG_HANDOVER", "ROOM_FLAG_CLOSED", "ROOM_FLAG_FULL", "MEMBER_FLAG_OWNER",
           "LEAVE_REQUESTED", "LEAVE_KICKED", "LEAVE_SERVER_STOP", "LEAVE_CONNECTION_LOST", "SEARCH_OP_EQ",
           "SEARCH_OP_NE", "SEARCH_OP_LT", "SEARCH_OP_LE", "SEARCH_OP_GT", "SEARCH_OP_GE",
           "ROOM_DATA_TO_ALL", "ROOM_DATA_TO_LISTED", "ROOM_DATA_TO_LISTED_TOO", "ROOM_DATA_TO_TEAM",
           "SEARCH_EQ", "SEARCH_NE", "SEARCH_LT", "SEARCH_LE", "SEARCH_GT", "SEARCH_GE", "SEND_TO_OTHERS",
           "SEND_TO_TARGETS", "SEND_TO_TEAM", "MemberJoined", "MemberLeft", "RemovedFromRoom",
           "RoomDestroyed", "OwnerChanged", "RoomUpdated", "MemberUpdated", "RoomData", "Signaling",
           "UnknownEvent", "Event", "EventKind", "decode_event", "event_type", "name_of"]
