"""A player that outlives its TCP connection: `Session` keeps what a
reconnect needs (the player key, the virtual address, the room and its
password, the relay sockets) and `recover()` follows the recovery table of
protocol.md section 15: reconnect with a growing pause, say hello with the
same key (wishing the old address), rejoin the room if it still exists, and
register every relay socket again with the new token.

    with mc.Session("127.0.0.1", 7788, player_key=7, name="bot") as s:
        s.join_room(room_id, password=1234)
        while True:
            try:
                ev = s.client.next_event(timeout=5)
            except mc.Timeout:
                continue                  # a quiet room; the connection is fine
            except mc.ConnectionClosed:
                s.recover()               # a new connection, back in the room
"""
from __future__ import annotations

import logging
import time
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, List, Optional, Tuple, Type

from . import messages as m
from .calls import HelloReply
from .client import DEFAULT_TIMEOUT, Client
from .errors import ConnectionClosed, MatchError, ServerError, Timeout
from .relay import Relay
from .wire import AttrList, Bytes, Room, address_text, list_entries

__all__ = ["Session", "Recovery"]

log = logging.getLogger("matchclient")


@dataclass
class Recovery:
    """What recover() achieved."""
    hello: HelloReply                # the new hello reply: new relay token, maybe a new address
    room: Optional[Room]             # the room rejoined (a new member id), None when there was none
    lost_room_id: Optional[int]      # the room that could not be rejoined (gone, full, closed)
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
            client.get_room(room_id)
            room = client.join_room(room_id, self._password, self._member_attrs)
        except ServerError as e:
            log.info("room %d is not to be had again: %s", room_id, e.text)
            self.forget_room()
            return None, room_id
        return room, None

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
        (with ROOM_FLAG_HANDOVER, or while others are in it)."""
        made = self.client.create_room(world, slots, flags, password, member_attrs=member_attrs, **fields)
        self._remember_room(made.room_id, password, member_attrs)
        return made

    def join_room(self, room_id: int, password: Optional[int] = None, member_attrs: AttrList = ()) -> Room:
        """Client.join_room, remembered for recover()."""
        joined = self.client.join_room(room_id, password, member_attrs)
        self._remember_room(room_id, password, member_attrs)
        return joined

    def leave_room(self) -> None:
        if self.room_id is not None:
            self.client.leave_room(self.room_id)
        self.forget_room()

    def forget_room(self) -> None:
        """After room_destroyed or removed_from_room: nothing to rejoin."""
        self.room_id, self._password, self._member_attrs = None, None, []

    def _remember_room(self, room_id: int, password: Optional[int], member_attrs: AttrList) -> None:
        self.room_id, self._password, self._member_attrs = room_id, password, list_entries(member_attrs)

    def register(self, relay: Relay, game_port: int = 0, latency: Optional[int] = None) -> None:
        """Relay.register with this session's address and token, done again by recover()."""
        if self.me is None:
            raise ConnectionClosed("the session was not started")
        relay.register(self.me.virtual_address, self.me.relay_token, game_port, latency)
        self._relays = [r for r in self._relays if r[0] is not relay] + [(relay, game_port, latency)]
