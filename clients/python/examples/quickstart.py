#!/usr/bin/env python3
"""A complete round against a running matchserver, as two players on this
machine: hello, a room with a password, a join, an update and its event, room
data, UDP registration and a datagram each way through the relay, leaving.
Prints each step; exits 0 when every step did what the protocol says.

    python3 quickstart.py --port 7788 [--host 127.0.0.1]
"""
import argparse
import os
import sys
from typing import List, Optional

try:
    import matchclient as mc
except ImportError:  # run from the source tree without installing
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import matchclient as mc


def expect(ok: bool, what: str) -> None:
    if not ok:
        raise mc.ProtocolError("unexpected: " + what)


def play(host: str, port: int) -> None:
    with mc.Client(host, port) as ann, mc.Client(host, port) as bob:
        me_a = ann.hello(player_key=0xA11CE, name="ann")
        me_b = bob.hello(player_key=0xB0B, name="bob")
        print("ann: hello, address %s, server \"%s\"" % (mc.address_text(me_a.virtual_address),
                                                        me_a.server_name.decode()))
        print("bob: hello, address %s" % mc.address_text(me_b.virtual_address))

        room = ann.create_room(world=1, slots=4, password=0x5EC2E7)
        print("ann: created room %d (password set)" % room.room_id)
        try:
            bob.join_room(room.room_id, password=1)
            expect(False, "a wrong password was accepted")
        except mc.ServerError as e:
            expect(e.code == mc.ERR_WRONG_PASSWORD, "refusal %s" % e)
            print("bob: a wrong password is refused (%s)" % e.text)
        joined = bob.join_room(room.room_id, password=0x5EC2E7)
        print("bob: joined room %d as member %d of %d" % (joined.room_id, joined.self_id, len(joined.members)))
        arrived = ann.wait_event(mc.MemberJoined)
        print("ann: event member_joined (%s)" % arrived.member.name.decode())

        ann.update_room(room.room_id, room_attrs=[(1, b"harbour")])
        updated = bob.wait_event(mc.RoomUpdated)
        expect(mc.first(updated.room.room_attrs, 1) == b"harbour", "room_updated without the new attribute")
        print("bob: event room_updated, attribute 1 = \"harbour\"")

        ann.send_room_data(room.room_id, b"ready?")
        data = bob.wait_event(mc.RoomData)
        print("bob: room data from member %d: \"%s\"" % (data.from_member_id, data.data.decode()))

        with mc.Relay(host, port) as ua, mc.Relay(host, port) as ub:
            ua.register(me_a.virtual_address, me_a.relay_token, game_port=ua.local_port)
            ub.register(me_b.virtual_address, me_b.relay_token, game_port=ub.local_port)
            print("udp: both registered (echo received)")
            for src, dst, me_src, me_dst, text in ((ua, ub, me_a, me_b, b"ping"), (ub, ua, me_b, me_a, b"pong")):
                src.send(me_src.virtual_address, me_dst.virtual_address, text)
                got = dst.receive()
                expect(got.payload == text, "the relayed datagram changed")
                print("relay: %s -> %s \"%s\"" % (mc.address_text(got.src_address), mc.address_text(got.dst_address),
                                                 got.payload.decode()))

        bob.leave_room(room.room_id)
        left = ann.wait_event(mc.MemberLeft)
        print("ann: event member_left (%s, reason %d)" % (left.member.name.decode(), left.reason))
        ann.leave_room(room.room_id)
        print("ann: left; the room is gone")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7788)
    args = parser.parse_args(argv)
    try:
        play(args.host, args.port)
    except mc.MatchError as e:
        print("round failed: %s" % e)
        return 1
    print("round complete")
    return 0


if __name__ == "__main__":
    sys.exit(main())
