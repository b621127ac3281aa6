"""A player that outlives its TCP connection: `Session` keeps what a
reconnect needs (the player key, the virtual address, the room and its
password, the relay sockets) and `recover()` follows the recovery table of
protocol.md section 15: reconnect with a growing pause, say hello with the
same key (wishing the old address), rejoin the room only when it is provably
the one it was in, and register every relay socket again with the new token.

Nothing in the protocol says that the server restarted, and a restarted
server gives room ids from 1000 again, so "room 1000 exists" proves nothing.
The room is the same when its world and creator value are those remembered,
at least one member record the session knew (member id, player key and join
time, which the server sets once) is still in it, and every member whose id
was given out before the session left is one it knew: member ids only grow
within a room, so a member who joined later has a higher id, while a
restarted server numbers a room's members from 1 again. A restarted server
cannot hold a member that joined before it started (join times are whole
seconds, so within the second of a restart they could match; the ids then
still differ unless the same players joined in the same order). The
session knows the members of the room reply at create or join, and those of
the events it is shown (`next_event`, or `note` for events taken another
way); a room with members it was not told of is reported lost.

    with mc.Session("127.0.0.1", 7788, player_key=7, name="bot") as s:
        s.join_room(room_id, password=1234)
        while True:
            try:
                ev = s.next_event(timeout=5)
            except mc.Timeout:
                continue                  # a quiet room; the connection is fine
            except mc.ConnectionClosed:
                s.recover()               # a new connection, back in the room if it is the same
"""
from __future__ import annotations

import logging
import time
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Dict, List, Optional, Tuple, Type

from . import messages as m
from .calls import HelloReply
from .client import DEFAULT_TIMEOUT, Client
from .errors import ConnectionClosed, MatchError, ServerError, Timeout
from .relay import Relay
from .messages import Event, MemberJoined, MemberLeft, MemberUpdated, RemovedFromRoom, RoomDestroyed, RoomUpdated
from .wire import AttrList, Bytes, Member, Room, address_text, list_entries

__all__ = ["Session", "Recovery"]

log = logging.getLogger("matchclient")


@dataclass
class Recovery:
    """What recover() achieved."""
    hello: HelloReply                # the new hello reply: new relay token, maybe a new address
    room: Optional[Room]             # the room rejoined (a new member id), None when there was none
    lost_room_id: Optional[int]      # the room not rejoined: gone, full, closed, or not provably the same
    attempts: int                    # connections tried, the successful one included


class Session:
    """One player, reconnected on demand. `client` is the current connection
    (replaced by recover()); `me` its hello reply."""

    def __init__(self, host: str, port: int, player_key: int, name: Bytes, *, player_kind: int = 0,
                 game_port: int = 0, timeout: float = DEFAULT_TIMEOUT, background: bool = False,
                 first_pause: float = 1.0, max_pause: float = 30.0, attempts: Optional[int] = None,
                 sleep: Callable[[float], None] = time.sleep) -> None:
        self.host, self.port = host, port
        self.player_key, self.name, self.player_kind, self.game_port = player_key, name, player_kind, game_port
        self.timeout, self.background = timeout, background
        self.first_pause, self.max_pause, self.attempts = first_pause, max_pause, attempts
        self._sleep = sleep
        self._client: Optional[Client] = None
        self.me: Optional[HelloReply] = None
        self.room_id: Optional[int] = None
        self._password: Optional[int] = None
        self._member_attrs: List[Tuple[int, Bytes]] = []
        # What proves the room the same after a reconnect: its world, its
        # creator value and the member records known, by member id.
        self._room_world = 0
        self._room_creator_value = 0
        self._known_members: Dict[int, Tuple[int, int]] = {}
        self._highest_member_id = 0  # member ids up to this one were given out while the session was there
        self._relays: List[Tuple[Relay, int, Optional[int]]] = []

    # ------------------------------------------------------------ connection

    @property
    def client(self) -> Client:
        """The current connection; ConnectionClosed before start()."""
        if self._client is None:
            raise ConnectionClosed("the session was not started")
        return self._client

    def start(self) -> HelloReply:
        """Connects and says hello, retrying as recover() does."""
        self._client, self.me, _ = self._connect()
        return self.me

    def recover(self) -> Recovery:
        """A new connection after the old one failed, and the session back as
        far as the server allows: room rejoined, relay sockets registered."""
        if self._client is not None:
            self._client.close()
        self._client, self.me, attempts = self._connect()
        room, lost = self._rejoin(self._client)
        for relay, game_port, latency in self._relays:
            relay.register(self.me.virtual_address, self.me.relay_token, game_port, latency)
        log.info("recovered as %s after %d attempt(s)%s", address_text(self.me.virtual_address), attempts,
                 "" if room is None else ", member %d of room %d" % (room.self_id, room.room_id))
        return Recovery(self.me, room, lost, attempts)

    def _connect(self) -> Tuple[Client, HelloReply, int]:
        wish = self.me.virtual_address if self.me is not None else 0
        pause, attempt = self.first_pause, 0
        while True:
            attempt += 1
            try:
                return (*self._hello(wish), attempt)
            except ServerError as e:
                # The server still holds the old connection, from another address.
                if e.code != m.ERR_IN_USE:
                    raise
                why: MatchError = e
            except (ConnectionClosed, Timeout) as e:
                why = e
            if self.attempts is not None and attempt >= self.attempts:
                raise why
            log.warning("no session with %s:%d (%s); trying again in %.1f s", self.host, self.port, why, pause)
            self._sleep(pause)
            pause = min(pause * 2, self.max_pause)

    def _hello(self, wish: int) -> Tuple[Client, HelloReply]:
        client = Client(self.host, self.port, self.timeout, background=self.background)
        try:
            me = client.hello(self.player_key, self.name, self.player_kind, wish, self.game_port)
        except BaseException:
            client.close()
            raise
        return client, me

    def _rejoin(self, client: Client) -> Tuple[Optional[Room], Optional[int]]:
        if self.room_id is None:
            return None, None
        room_id = self.room_id
        try:
            found = client.get_room(room_id)
            if not self._is_same_room(found):
                # Another room under the old id: a restarted server counts from 1000 again.
                log.info("room %d is not the room this session was in (its world, creator value or members differ "
                         "from what the session knew)", room_id)
                self.forget_room()
                return None, room_id
            room = client.join_room(room_id, self._password, self._member_attrs)
        except ServerError as e:
            log.info("room %d is not to be had again: %s", room_id, e.text)
            self.forget_room()
            return None, room_id
        self._remember_room(room, self._password, self._member_attrs)
        return room, None

    def _is_same_room(self, room: Room) -> bool:
        if (room.world, room.creator_value) != (self._room_world, self._room_creator_value):
            return False
        matched = False
        for m in room.members:
            if self._known_members.get(m.member_id) == (m.player_key, m.join_time):
                matched = True
            elif m.member_id <= self._highest_member_id:
                return False  # an id given out while the session was there, to someone it never knew
        return matched

    def close(self) -> None:
        if self._client is not None:
            self._client.close()

    def __enter__(self) -> Session:
        if self._client is None:
            self.start()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    # ------------------------------------------------------------ what a reconnect restores

    def create_room(self, world: int = 1, slots: int = 4, flags: int = 0, password: Optional[int] = None,
                    member_attrs: AttrList = (), **fields: Any) -> Room:
        """Client.create_room (the other fields as keywords), remembered for
        recover(), which rejoins the room when it outlived the connection
        (with ROOM_FLAG_HANDOVER, or while others are in it) and is provably
        the same room."""
        made = self.client.create_room(world, slots, flags, password, member_attrs=member_attrs, **fields)
        self._remember_room(made, password, member_attrs)
        return made

    def join_room(self, room_id: int, password: Optional[int] = None, member_attrs: AttrList = ()) -> Room:
        """Client.join_room, remembered for recover()."""
        joined = self.client.join_room(room_id, password, member_attrs)
        self._remember_room(joined, password, member_attrs)
        return joined

    def leave_room(self) -> None:
        if self.room_id is not None:
            self.client.leave_room(self.room_id)
        self.forget_room()

    def forget_room(self) -> None:
        """Nothing to rejoin (note() calls it on room_destroyed or removed_from_room)."""
        self.room_id, self._password, self._member_attrs = None, None, []
        self._known_members, self._highest_member_id = {}, 0

    def next_event(self, timeout: Optional[float] = None) -> Event:
        """client.next_event, noted (see note)."""
        ev = self.client.next_event(timeout)
        self.note(ev)
        return ev

    def note(self, ev: Event) -> None:
        """Keeps what an event says about the session's room: members who
        joined (they can prove the room the same after a reconnect), members
        who left, and the end of the room or of the session's place in it."""
        if self.room_id is None or getattr(ev, "room_id", None) != self.room_id:
            return
        if isinstance(ev, (MemberJoined, MemberUpdated)):
            self._know(ev.member)
        elif isinstance(ev, MemberLeft):
            self._known_members.pop(ev.member.member_id, None)
        elif isinstance(ev, RoomUpdated):
            self._known_members = {}
            for m in ev.room.members:
                self._know(m)
        elif isinstance(ev, (RoomDestroyed, RemovedFromRoom)):
            self.forget_room()

    def _know(self, m: Member) -> None:
        self._known_members[m.member_id] = (m.player_key, m.join_time)
        self._highest_member_id = max(self._highest_member_id, m.member_id)

    def _remember_room(self, room: Room, password: Optional[int], member_attrs: AttrList) -> None:
        self.room_id, self._password, self._member_attrs = room.room_id, password, list_entries(member_attrs)
        self._room_world, self._room_creator_value = room.world, room.creator_value
        self._known_members, self._highest_member_id = {}, 0
        for m in room.members:
            self._know(m)

    def register(self, relay: Relay, game_port: int = 0, latency: Optional[int] = None) -> None:
        """Relay.register with this session's address and token, done again by recover()."""
        if self.me is None:
            raise ConnectionClosed("the session was not started")
        relay.register(self.me.virtual_address, self.me.relay_token, game_port, latency)
        self._relays = [r for r in self._relays if r[0] is not relay] + [(relay, game_port, latency)]
