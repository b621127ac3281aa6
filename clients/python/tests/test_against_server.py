"""The Python client against the real server: every request and reply, the
events they cause, the relay, and the failures a caller must be able to tell
apart. MATCHSERVER_BIN names the server binary (make test sets it)."""
import os
import select
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "tools"))
import matchclient as mc  # noqa: E402
from server_process import server_process  # noqa: E402

SERVER = os.environ.get("MATCHSERVER_BIN", os.path.join(HERE, "..", "..", "..", "build", "bin", "matchserver"))
WAIT = 3.0


class ServerCase(unittest.TestCase):
    """A fresh server per test class; players are closed after each test."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(SERVER):
            raise unittest.SkipTest("no server binary at %s (set MATCHSERVER_BIN)" % SERVER)
        cls.server = server_process(SERVER).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.clients = []
        self.next_key = int(time.monotonic_ns() % 1000000) * 100

    def tearDown(self):
        for c in self.clients:
            c.close()

    def connect(self):
        c = mc.Client("127.0.0.1", self.server.port, timeout=WAIT)
        self.clients.append(c)
        return c

    def player(self, name, **hello):
        c = self.connect()
        self.next_key += 1
        c.me = c.hello(player_key=self.next_key, name=name, **hello)
        return c

    def room_of_two(self, flags=0, **create):
        a, b = self.player("ann"), self.player("bob")
        room = a.create_room(slots=4, flags=flags, **create)
        b.join_room(room.room_id, password=create.get("password"))
        a.wait_event(mc.MemberJoined)
        return a, b, room


class Lobby(ServerCase):
    def test_hello_gives_address_token_and_server_name(self):
        c = self.player("ann", game_port=5000)
        self.assertEqual(c.me.protocol_version, 1)
        self.assertNotEqual(c.me.virtual_address, 0)
        self.assertNotEqual(c.me.relay_token, 0)
        self.assertEqual(c.me.server_port, self.server.port)
        self.assertEqual(c.me.server_name, b"Vantrel PC match server")
        self.assertEqual(mc.address_text(0x0102), "10.77.1.2")

    def test_world_summary_counts_rooms_and_members_per_world(self):
        a = self.player("ann")
        a.create_room(world=7, slots=2)
        worlds = a.world_summary()
        self.assertEqual([w.world for w in worlds], list(range(1, 17)))
        self.assertGreaterEqual(worlds[6].rooms, 1)
        self.assertGreaterEqual(worlds[6].players, 1)

    def test_create_join_and_the_records_both_sides_see(self):
        a, b = self.player("ann"), self.player("bob")
        room = a.create_room(world=3, slots=3, flags=0x5, password=4242, creator_value=9, room_value=10, param1=1,
                             param2=2, param3=0x303, room_attrs=[(1, b"map")], extra_attrs={2: b"x"},
                             search_attrs=[(3, b"mode")], search_ints=[(4, 44)], member_attrs=[(5, b"red")])
        self.assertEqual((room.owner_id, room.self_id, room.world, room.slots), (1, 1, 3, 3))
        self.assertEqual((room.flags, room.creator_value, room.room_value), (0x5, 9, 10))
        self.assertEqual((room.has_password, room.password), (1, 0))
        self.assertEqual((room.param1, room.param2, room.param3), (1, 2, 0x303))
        self.assertEqual((room.room_attrs, room.extra_attrs), ([(1, b"map")], [(2, b"x")]))
        self.assertEqual((room.search_attrs, room.search_ints), ([(3, b"mode")], [(4, 44)]))
        self.assertEqual(room.members[0].member_attrs, [(5, b"red")])
        self.assertTrue(room.members[0].is_owner)

        with self.assertRaises(mc.ServerError) as refused:
            b.join_room(room.room_id, password=4241)
        self.assertEqual(refused.exception.code, mc.ERR_WRONG_PASSWORD)
        self.assertEqual(refused.exception.text, "wrong password")
        joined = b.join_room(room.room_id, password=4242, member_attrs=[(6, b"blue")])
        self.assertEqual((joined.self_id, len(joined.members)), (2, 2))
        self.assertEqual(joined.member(2).name, b"bob")

        ev = a.wait_event(mc.MemberJoined)
        self.assertEqual((ev.room_id, ev.member.member_id, ev.member.member_attrs), (room.room_id, 2, [(6, b"blue")]))
        to_a, to_b = a.wait_event(mc.Signaling), b.wait_event(mc.Signaling)
        self.assertEqual((to_a.member_id, to_a.virtual_address), (2, b.me.virtual_address))
        self.assertEqual((to_b.member_id, to_b.virtual_address), (1, a.me.virtual_address))

        self.assertEqual(b.get_room(room.room_id).self_id, 2)
        self.assertEqual(a.get_member(room.room_id, 2).name, b"bob")
        listed = a.get_rooms([room.room_id, 999999, room.room_id])
        self.assertEqual((listed.start, listed.total, [r.room_id for r in listed.rooms]),
                         (0, 2, [room.room_id, room.room_id]))

    def test_search_filters_select_rooms(self):
        a = self.player("ann")
        room = a.create_room(world=11, slots=2, search_ints=[(1, 50)], search_attrs=[(2, b"ctf")])
        cases = [
            ({"world": 11}, True),
            ({"world": 12}, False),
            ({"world": 11, "int_filters": [(mc.SEARCH_OP_GE, 1, 50)]}, True),
            ({"world": 11, "int_filters": [(mc.SEARCH_GT, 1, 50)]}, False),
            ({"world": 11, "bin_filters": [(mc.SEARCH_OP_EQ, 2, b"ctf")]}, True),
            ({"world": 11, "bin_filters": [(mc.SEARCH_NE, 2, b"ctf")]}, False),
            ({"world": 11, "flags_mask": mc.ROOM_FLAG_CLOSED, "flags_value": 0}, True),
        ]
        for query, found in cases:
            with self.subTest(query=query):
                result = a.search_rooms(**query)
                self.assertEqual(room.room_id in [r.room_id for r in result.rooms], found)
                self.assertTrue(all(r.self_id == 0 for r in result.rooms))
        with self.assertRaises(mc.ServerError) as bad:
            a.search_rooms(int_filters=[(1, k, 0) for k in range(9)])
        self.assertEqual((bad.exception.code, bad.exception.text), (mc.ERR_BAD_REQUEST, "bad search"))

    def test_updates_and_their_events(self):
        a, b, room = self.room_of_two()
        a.update_room(room.room_id, flag_mask=mc.ROOM_FLAG_CLOSED, flag_values=mc.ROOM_FLAG_CLOSED,
                      room_attrs=[(1, b"v2")], room_value=77)
        for c in (a, b):
            ev = c.wait_event(mc.RoomUpdated)
            self.assertEqual(ev.previous_flags & mc.ROOM_FLAG_CLOSED, 0)
            self.assertTrue(ev.room.flags & mc.ROOM_FLAG_CLOSED)
            self.assertEqual((ev.room.room_value, mc.first(ev.room.room_attrs, 1)), (77, b"v2"))
            self.assertEqual(ev.room.self_id, 1 if c is a else 2)

        b.update_member(room.room_id, 2, team=3, member_attrs=[(9, b"ready")])
        for c in (a, b):
            ev = c.wait_event(mc.MemberUpdated)
            self.assertEqual((ev.member.member_id, ev.member.team, ev.member.member_attrs), (2, 3, [(9, b"ready")]))
        with self.assertRaises(mc.ServerError) as not_owner:
            b.update_member(room.room_id, 1, team=1)
        self.assertEqual(not_owner.exception.code, mc.ERR_NOT_OWNER)

        b.events.clear()  # the join's signaling
        b.update_room_search(room.room_id, search_ints=[(1, 5)], search_attrs=[(2, b"s")], extra_attrs=[(3, b"e")])
        b.set_room_params(room.room_id, 7, 8, 0x909)
        now = a.get_room(room.room_id)
        self.assertEqual((now.search_ints, now.search_attrs, now.extra_attrs), ([(1, 5)], [(2, b"s")], [(3, b"e")]))
        self.assertEqual((now.param1, now.param2, now.param3), (7, 8, 0x909))
        # neither sends an event: the next event b gets is one caused later
        a.send_room_data(room.room_id, b"x")
        self.assertIsInstance(b.next_event(), mc.RoomData)

    def test_room_data_reaches_the_selected_members(self):
        a, b, room = self.room_of_two()
        c = self.player("cat")
        c.join_room(room.room_id)
        c.update_member(room.room_id, 3, team=5)
        a.send_room_data(room.room_id, b"to bob", mode=mc.ROOM_DATA_TO_LISTED, tag=9, targets=[2])
        ev = b.wait_event(mc.RoomData)
        self.assertEqual((ev.from_member_id, ev.mode, ev.tag, ev.data), (1, mc.ROOM_DATA_TO_LISTED, 9, b"to bob"))
        a.send_room_data(room.room_id, b"to team 5", mode=mc.ROOM_DATA_TO_TEAM, targets=[5])
        self.assertEqual(c.wait_event(mc.RoomData).data, b"to team 5")
        with self.assertRaises(mc.ServerError) as too_big:
            a.send_room_data(room.room_id, bytes(8193))
        self.assertEqual(too_big.exception.code, mc.ERR_NOT_IN_ROOM)

    def test_kick_and_the_owner_leaving(self):
        a, b, room = self.room_of_two(flags=mc.ROOM_FLAG_HANDOVER)
        c = self.player("cat")
        c.join_room(room.room_id)
        a.kick_member(room.room_id, 3)
        self.assertEqual(c.wait_event(mc.RemovedFromRoom).reason, mc.LEAVE_KICKED)
        left = b.wait_event(mc.MemberLeft)
        self.assertEqual((left.member.member_id, left.reason), (3, mc.LEAVE_KICKED))

        a.leave_room(room.room_id)
        self.assertEqual(b.wait_event(mc.MemberLeft).reason, mc.LEAVE_REQUESTED)
        changed = b.wait_event(mc.OwnerChanged)
        self.assertEqual((changed.previous_owner, changed.new_owner), (1, 2))
        with self.assertRaises(mc.ServerError) as gone:
            a.leave_room(room.room_id)
        self.assertEqual(gone.exception.code, mc.ERR_NOT_IN_ROOM)

        plain = b.get_room(room.room_id)
        self.assertEqual(plain.owner_id, 2)
        d = self.player("dan")
        second = d.create_room(slots=2)
        b.leave_room(room.room_id)
        b.join_room(second.room_id)
        d.leave_room(second.room_id)
        self.assertEqual(b.wait_event(mc.RoomDestroyed).room_id, second.room_id)

    def test_player_requests(self):
        a = self.player("ann")
        self.assertEqual(a.latency_update(0), 1000)
        self.assertEqual(a.latency_update(40), 40)
        self.assertEqual(a.latency_update(0), 40)
        a.set_player_attributes([(1, b"x")])
        a.set_game_port(6000)
        room = a.create_room(slots=2)
        self.assertEqual(room.members[0].latency, 40)

    def test_a_lost_connection_is_seen_as_member_left(self):
        a, b, room = self.room_of_two()
        b.close()
        ev = a.wait_event(mc.MemberLeft)
        self.assertEqual((ev.member.member_id, ev.reason), (2, mc.LEAVE_CONNECTION_LOST))


class Failures(ServerCase):
    def test_requests_before_hello_are_refused_and_the_connection_stays(self):
        c = self.connect()
        with self.assertRaises(mc.ServerError) as first:
            c.world_summary()
        self.assertEqual((first.exception.code, first.exception.text), (mc.ERR_BAD_REQUEST, "hello first"))
        self.assertIn("world_summary_request", str(first.exception))
        with self.assertRaises(mc.ServerError) as version:
            c.hello(player_key=1, name="x", protocol_version=2)
        self.assertEqual(version.exception.text, "protocol version mismatch")
        self.player("ann")  # the server is still serving

    def test_unknown_request_and_a_reply_of_another_type(self):
        c = self.player("ann")
        with self.assertRaises(mc.ServerError) as unknown:
            c.call(29, b"", mc.OK)
        self.assertEqual(unknown.exception.text, "unknown request")
        with self.assertRaises(mc.ProtocolError):
            c.call(mc.WORLD_SUMMARY_REQUEST, b"", mc.OK)

    def test_an_oversized_frame_ends_the_connection(self):
        c = self.player("ann")
        c.send_bytes((0x40001).to_bytes(4, "little") + bytes(8))  # a header announcing 262,145 bytes
        c.wait_closed(WAIT)
        with self.assertRaises(mc.ConnectionClosed):
            c.world_summary()

    def test_local_refusals_name_the_field(self):
        c = self.player("ann")
        with self.assertRaisesRegex(ValueError, "slots"):
            c.create_room(slots=-1)
        with self.assertRaisesRegex(ValueError, "room_id"):
            c.get_room(1 << 64)
        with self.assertRaisesRegex(ValueError, "65,535"):
            c.hello(player_key=1, name="n" * 70000)

    def test_no_event_is_a_timeout_within_its_bound(self):
        c = self.player("ann")
        start = time.monotonic()
        with self.assertRaises(mc.Timeout):
            c.next_event(timeout=0.2)
        with self.assertRaises(TimeoutError):  # also a builtin TimeoutError
            c.wait_event(mc.RoomData, timeout=0.1)
        self.assertLess(time.monotonic() - start, 2.0)

    def test_a_server_that_never_answers_times_out_and_a_closed_port_refuses(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        port = silent.getsockname()[1]
        try:
            c = mc.Client("127.0.0.1", port, timeout=0.3)
            with self.assertRaises(mc.Timeout):
                c.hello(player_key=1, name="x")
            c.close()
        finally:
            silent.close()
        # Bound without listening, so the port stays refused and nobody else takes it.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            with self.assertRaises(mc.ConnectionClosed) as refused:
                mc.Client("127.0.0.1", closed.getsockname()[1], timeout=0.3)
        self.assertIn("cannot connect", str(refused.exception))

    def test_a_reply_the_server_would_never_send_is_a_protocol_error(self):
        """A fake server answers hello with a payload one byte short."""
        fake = socket.socket()
        fake.bind(("127.0.0.1", 0))
        fake.listen(1)

        def answer():
            conn, _ = fake.accept()
            with conn:
                header = conn.recv(12)
                length, _t, rid = mc.wire.decode_header(header)
                while length > 0:
                    length -= len(conn.recv(length))
                conn.sendall(mc.wire.encode_frame(mc.HELLO_REPLY, rid, bytes(21)))
                conn.recv(1)
        t = threading.Thread(target=answer, daemon=True)
        t.start()
        try:
            with mc.Client("127.0.0.1", fake.getsockname()[1], timeout=WAIT) as c:
                with self.assertRaisesRegex(mc.ProtocolError, "ends early"):
                    c.hello(player_key=1, name="x")
        finally:
            fake.close()
            t.join(WAIT)


class Reading(ServerCase):
    """The ways a program can keep reading: a background thread, or a select
    loop of its own over fileno()."""

    def test_a_background_reader_takes_events_while_the_program_sleeps(self):
        a = mc.Client("127.0.0.1", self.server.port, timeout=WAIT, background=True)
        self.clients.append(a)
        self.next_key += 1
        a.me = a.hello(player_key=self.next_key, name="ann")
        b = self.player("bob")
        room = a.create_room(slots=4)
        b.join_room(room.room_id)
        deadline = time.monotonic() + WAIT
        while len(a.events) < 2 and time.monotonic() < deadline:  # no call on a meanwhile
            time.sleep(0.02)
        self.assertEqual([f.type for f in a.events], [mc.MEMBER_JOINED, mc.SIGNALING])

        # One thread waits for an event while another makes requests.
        got = []
        waiter = threading.Thread(target=lambda: got.append(a.wait_event(mc.RoomData)))
        waiter.start()
        for _ in range(20):
            self.assertEqual(a.get_room(room.room_id).room_id, room.room_id)
        b.send_room_data(room.room_id, b"hi")
        waiter.join(WAIT)
        self.assertEqual([ev.data for ev in got], [b"hi"])

        b.leave_room(room.room_id)
        a.close()
        self.assertFalse(a.connected)
        with self.assertRaises(mc.ConnectionClosed):
            a.world_summary()

    def test_a_background_reader_sees_the_server_go(self):
        a = mc.Client("127.0.0.1", self.server.port, timeout=WAIT, background=True)
        self.clients.append(a)
        a.send_bytes((0x40001).to_bytes(4, "little") + bytes(8))  # the server drops an oversized frame
        start = time.monotonic()
        with self.assertRaises(mc.ConnectionClosed):
            a.next_event(timeout=WAIT)
        self.assertLess(time.monotonic() - start, WAIT)
        self.assertFalse(a.connected)

    def test_take_events_serves_a_select_loop(self):
        a, b, room = self.room_of_two()
        a.clear_events()
        b.send_room_data(room.room_id, b"one")
        b.send_room_data(room.room_id, b"two")
        got = []
        deadline = time.monotonic() + WAIT
        while len(got) < 2 and time.monotonic() < deadline:
            readable, _, _ = select.select([a], [], [], 0.1)
            if readable:
                got += a.take_events()
        self.assertEqual([ev.data for ev in got if isinstance(ev, mc.RoomData)], [b"one", b"two"])
        self.assertEqual(a.take_events(), [])
        listed = a.get_rooms([room.room_id])
        self.assertEqual(listed.count, 1)


class Sessions(ServerCase):
    """Session.recover against the recovery table of protocol.md section 15."""

    def session(self, name, **options):
        self.next_key += 1
        s = mc.Session("127.0.0.1", self.server.port, self.next_key, name, timeout=WAIT, first_pause=0.05,
                       **options)
        self.addCleanup(s.close)
        s.start()
        return s

    def relay(self):
        u = mc.Relay("127.0.0.1", self.server.port, timeout=WAIT)
        self.addCleanup(u.close)
        return u

    def test_recover_rejoins_the_room_and_registers_the_relay_again(self):
        ann = self.session("ann")
        room = ann.create_room(slots=4, flags=mc.ROOM_FLAG_HANDOVER, password=77)
        ua = self.relay()
        ann.register(ua)
        bob = self.player("bob")
        bob.join_room(room.room_id, password=77)
        ann.note(ann.client.wait_event(mc.MemberJoined))  # bob's record: what proves the room the same
        ub = self.relay()
        ub.register(bob.me.virtual_address, bob.me.relay_token)
        old = ann.me

        ann.client.sock.shutdown(socket.SHUT_RDWR)  # the connection is lost
        with self.assertRaises(mc.ConnectionClosed):
            ann.client.world_summary()
        self.assertFalse(ann.client.connected)
        self.assertEqual(bob.wait_event(mc.MemberLeft).reason, mc.LEAVE_CONNECTION_LOST)
        with self.assertLogs("matchclient", "INFO") as logged:
            back = ann.recover()
        self.assertTrue(any("recovered" in line for line in logged.output))
        self.assertEqual(back.hello.virtual_address, old.virtual_address)  # the wish was free again
        self.assertNotEqual(back.hello.relay_token, old.relay_token)
        self.assertIsNotNone(back.room)
        self.assertEqual((back.room.room_id, back.lost_room_id), (room.room_id, None))
        self.assertNotEqual(back.room.self_id, 1)  # a new member id
        self.assertEqual(bob.wait_event(mc.MemberJoined).member.name, b"ann")
        # the relay socket was registered with the new token: datagrams reach it
        ub.send(bob.me.virtual_address, ann.me.virtual_address, b"welcome back")
        self.assertEqual(ua.receive().payload, b"welcome back")

    def test_recover_follows_the_room_through_members_it_was_shown_joining(self):
        # ann creates the room, so its reply holds only her; bob's record is
        # known from the member_joined event the session was shown.
        ann = self.session("ann")
        room = ann.create_room(slots=4, flags=mc.ROOM_FLAG_HANDOVER, creator_value=5)
        bob = self.player("bob")
        bob.join_room(room.room_id)
        self.assertIsInstance(ann.next_event(), mc.MemberJoined)
        ann.client.close()
        bob.wait_event(mc.MemberLeft)
        back = ann.recover()
        self.assertEqual((back.room.room_id, back.lost_room_id), (room.room_id, None))

    def test_recover_reports_a_room_that_did_not_outlive_the_connection(self):
        ann = self.session("ann")
        room = ann.create_room(slots=2)  # alone, without hand-over: it ends with ann's connection
        ann.client.close()
        back = ann.recover()
        self.assertEqual((back.room, back.lost_room_id), (None, room.room_id))
        self.assertIsNone(ann.room_id)

    def test_recover_waits_while_another_address_holds_the_key(self):
        ann = self.session("ann")
        ann.client.close()
        # The old connection, as the server sees it from another IPv4 address.
        held = socket.create_connection(("127.0.0.1", self.server.port), source_address=("127.0.0.2", 0))
        self.addCleanup(held.close)
        held.sendall(mc.wire.encode_frame(mc.HELLO, 1, mc.wire.writer().u32(1).u64(ann.player_key).string("old")
                                          .u32(0).u16(0).u16(0).bytes()))
        self.assertEqual(mc.wire.decode_header(held.recv(12))[1], mc.HELLO_REPLY)
        pauses = []

        def pause(seconds):
            pauses.append(seconds)
            if len(pauses) == 2:
                held.close()  # the old connection fails at last
            time.sleep(seconds)
        ann._sleep = pause
        back = ann.recover()
        self.assertGreaterEqual(back.attempts, 3)
        self.assertEqual(pauses[:2], [0.05, 0.1])  # growing

    def test_start_gives_up_after_its_attempts(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        s = mc.Session("127.0.0.1", port, 1, "x", first_pause=0.01, attempts=2)
        with self.assertRaises(mc.ConnectFailed) as failed:
            s.start()
        self.assertIn("127.0.0.1:%d" % port, str(failed.exception))


class Restarts(ServerCase):
    """A server restart, which no message announces: room ids begin at 1000
    again, so the old id may now name a stranger's room."""

    def session(self, name):
        self.next_key += 1
        s = mc.Session("127.0.0.1", self.server.port, self.next_key, name, timeout=WAIT, first_pause=0.05)
        self.addCleanup(s.close)
        s.start()
        return s

    def test_recover_after_a_restart_never_joins_a_strangers_room_under_the_old_id(self):
        ann = self.session("ann")
        bob = self.player("bob")
        bob_key = self.next_key
        room = ann.create_room(world=3, slots=4, flags=mc.ROOM_FLAG_HANDOVER)
        self.assertEqual(room.room_id, 1000)
        bob.join_room(room.room_id)
        ann.note(ann.client.wait_event(mc.MemberJoined))
        self.server.restart()
        # Another player's room, of the same world and creator value, takes id 1000.
        carol = self.player("carol")
        theirs = carol.create_room(world=3, slots=4, flags=mc.ROOM_FLAG_HANDOVER)
        self.assertEqual(theirs.room_id, room.room_id)
        # Even with bob, the same player, back in it: he joined anew, after the restart.
        self.next_key = bob_key - 1
        bob = self.player("bob")
        bob.join_room(theirs.room_id)
        with self.assertLogs("matchclient", "INFO") as logged:
            back = ann.recover()
        self.assertEqual((back.room, back.lost_room_id), (None, 1000))
        self.assertIsNone(ann.room_id)
        self.assertTrue(any("not the room this session was in" in line for line in logged.output), logged.output)
        self.assertEqual([m.name for m in carol.get_room(theirs.room_id).members], [b"carol", b"bob"])


class UdpRelay(ServerCase):
    def relay(self, c):
        u = mc.Relay("127.0.0.1", self.server.port, timeout=WAIT)
        self.addCleanup(u.close)
        return u

    def test_registration_is_echoed_only_with_the_right_token(self):
        a = self.player("ann")
        u = self.relay(a)
        with self.assertRaises(mc.Timeout):
            u.register(a.me.virtual_address, a.me.relay_token ^ 1, timeout=0.5)
        u.register(a.me.virtual_address, a.me.relay_token, latency=12)

    def test_datagrams_go_both_ways_unchanged(self):
        a, b = self.player("ann"), self.player("bob")
        ua, ub = self.relay(a), self.relay(b)
        ua.register(a.me.virtual_address, a.me.relay_token)
        ub.register(b.me.virtual_address, b.me.relay_token)
        ua.send(a.me.virtual_address, b.me.virtual_address, b"ping", aux1=1, aux2=2, aux3=3)
        got = ub.receive()
        self.assertEqual((got.src_address, got.dst_address, got.payload), (a.me.virtual_address,
                                                                          b.me.virtual_address, b"ping"))
        self.assertEqual((got.aux1, got.aux2, got.aux3, got.kind), (1, 2, 3, mc.wire.RELAY_DATA))
        big = bytes(range(256)) * 200
        ub.send(b.me.virtual_address, a.me.virtual_address, big)
        self.assertEqual(ua.receive().payload, big)
        with self.assertRaises(ValueError):
            ua.send(a.me.virtual_address, b.me.virtual_address, bytes(mc.MAX_DATAGRAM))
        # a datagram that arrives while a registration waits for its echo is kept
        ub.send(b.me.virtual_address, a.me.virtual_address, b"early")
        time.sleep(0.1)
        ua.register(a.me.virtual_address, a.me.relay_token)
        self.assertEqual(ua.receive().payload, b"early")

    def test_a_new_game_port_over_udp_signals_the_room(self):
        a, b, room = self.room_of_two()
        a.wait_event(mc.Signaling)
        ub = self.relay(b)
        ub.register(b.me.virtual_address, b.me.relay_token, game_port=6123)
        ev = a.wait_event(mc.Signaling)
        self.assertEqual((ev.room_id, ev.member_id, ev.game_port), (room.room_id, 2, 6123))
        self.assertEqual(a.get_member(room.room_id, 2).game_port, 6123)


class Package(unittest.TestCase):
    def test_every_exported_name_exists_and_the_logger_is_quiet(self):
        import logging
        for module in (mc, mc.wire, mc.messages, mc.client, mc.relay, mc.session, mc.calls, mc.errors):
            for name in module.__all__:
                with self.subTest(module=module.__name__, name=name):
                    self.assertTrue(hasattr(module, name))
        for name in ("SEARCH_OP_EQ", "ROOM_DATA_TO_TEAM", "ConnectFailed", "Session", "MemberJoined"):
            self.assertIn(name, mc.__all__)
        handlers = logging.getLogger("matchclient").handlers
        self.assertTrue(any(isinstance(h, logging.NullHandler) for h in handlers))
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(mc.__file__), "py.typed")))


class Wire(unittest.TestCase):
    """Encodings checked against bytes written out by hand."""

    def test_frame_and_relay_header_bytes(self):
        self.assertEqual(mc.wire.encode_frame(3, 7), bytes.fromhex("00000000 0300 0000 07000000"))
        d = mc.Datagram(src_address=0x0102, dst_address=0x0304)
        self.assertEqual(d.encode(), bytes.fromhex("5652 0201 0403 0000 00000000 0000 00 01"))
        self.assertEqual(mc.Datagram.decode(d.encode() + b"x").payload, b"x")
        reg = mc.wire.registration(0x0001, 0x1122334455667788, 0x1F90, 5)
        self.assertEqual(reg[14], mc.wire.RELAY_REGISTER)
        self.assertEqual(reg[16:], bytes.fromhex("8877665544332211 901F 05000000"))

    def test_lists_and_short_input(self):
        w = mc.wire.writer().bin_list([(1, b"ab"), (1, b"c")]).int_list({2: 5})
        data = w.bytes()
        self.assertEqual(data, bytes.fromhex("0200 0100 02000000 6162 0100 01000000 63 0100 0200 05000000"))
        r = mc.wire.reader(data)
        self.assertEqual((r.bin_list(), r.int_list()), ([(1, b"ab"), (1, b"c")], [(2, 5)]))
        self.assertEqual(mc.first([(1, b"ab"), (1, b"c")], 1), b"ab")
        for short in (b"\x01", b"\x01\x00\x01\x00\x05\x00\x00\x00ab", b"\x09\x00"):
            with self.subTest(short=short), self.assertRaises(mc.ProtocolError):
                mc.wire.reader(short).bin_list()

    def test_member_record_of_40_bytes(self):
        record = bytes.fromhex("0100 0200 0300 04 02 00000080 03000000 05000000") + (6).to_bytes(8, "little") + \
            (7).to_bytes(8, "little") + bytes.fromhex("0000 0000")
        self.assertEqual(len(record), 40)
        m = mc.wire.read_member(mc.wire.reader(record))
        self.assertEqual((m.member_id, m.virtual_address, m.game_port, m.team, m.member_marker), (1, 2, 3, 4, 2))
        self.assertEqual((m.player_kind, m.latency, m.player_key, m.join_time), (3, 5, 6, 7))
        self.assertTrue(m.is_owner)


if __name__ == "__main__":
    unittest.main()
