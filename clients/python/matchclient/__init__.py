"""A client of the matchserver protocol: the TCP lobby (hello, rooms, search,
attributes, room data, events) and the UDP relay, with the standard library
only. Every wait has a time-out; every failure raises a MatchError.

    import matchclient
    with matchclient.Client("127.0.0.1", 7788) as c:
        me = c.hello(player_key=42, name="ann")
        room = c.create_room(slots=4, password=1234)
"""
from .client import Client, Frame, HelloReply, RoomList, WorldEntry
from .errors import ConnectionClosed, MatchError, ProtocolError, ServerError, Timeout
from .messages import *  # noqa: F401,F403  constants and event classes
from .relay import Relay
from .wire import MAX_DATAGRAM, Datagram, Member, Room, address_text, first

__version__ = "1.0.0"
