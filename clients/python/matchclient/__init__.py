"""A client of the matchserver protocol: the TCP lobby (hello, rooms, search,
attributes, room data, events) and the UDP relay, with the standard library
only. Every wait has a time-out; every failure raises a MatchError.

    import matchclient
    with matchclient.Client("127.0.0.1", 7788) as c:
        me = c.hello(player_key=42, name="ann")
        room = c.create_room(slots=4, password=1234)

`matchclient.aio` has the same calls for asyncio; `Session` reconnects a
player after a lost connection. Log lines go to the logger "matchclient".
"""
import logging

from . import aio, messages, wire
from .calls import Frame, HelloReply, RoomList, WorldEntry
from .client import DEFAULT_TIMEOUT, Client
from .errors import ConnectFailed, ConnectionClosed, MatchError, ProtocolError, ServerError, Timeout
from .messages import *  # noqa: F401,F403  constants and event classes
from .relay import RELAY_DEFAULT_TIMEOUT, Relay
from .session import Recovery, Session
from .wire import MAX_DATAGRAM, Datagram, Member, Room, address_text, first

__version__ = "1.1.0"

# A library logs nowhere until the program says where.
logging.getLogger("matchclient").addHandler(logging.NullHandler())

__all__ = ["Client", "Relay", "Session", "Recovery", "Frame", "HelloReply", "RoomList", "WorldEntry", "Member",
           "Room", "Datagram", "MAX_DATAGRAM", "DEFAULT_TIMEOUT", "RELAY_DEFAULT_TIMEOUT", "address_text", "first",
           "MatchError", "ServerError", "Timeout", "ConnectionClosed", "ConnectFailed", "ProtocolError", "aio", "wire",
           "__version__"]
__all__ += messages.__all__
