"""matchclient.aio against the real server: the same calls, replies and
exceptions as the blocking client, events as an async iterator, requests
in flight together on one connection, and the UDP relay."""
import asyncio
import inspect
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "tools"))
import matchclient as mc  # noqa: E402
from matchclient import aio  # noqa: E402
from server_process import server_process  # noqa: E402

SERVER = os.environ.get("MATCHSERVER_BIN", os.path.join(HERE, "..", "..", "..", "build", "bin", "matchserver"))
WAIT = 3.0


class AioCase(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(SERVER):
            raise unittest.SkipTest("no server binary at %s (set MATCHSERVER_BIN)" % SERVER)
        cls.server = server_process(SERVER).start()
        cls.next_key = int(time.monotonic_ns() % 1000000) * 100

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    async def player(self, name):
        c = await aio.connect("127.0.0.1", self.server.port, timeout=WAIT)
        self.addAsyncCleanup(c.close)
        type(self).next_key += 1
        c.me = await c.hello(player_key=self.next_key, name=name)
        return c


class Lobby(AioCase):
    async def test_a_round_with_the_calls_of_the_blocking_client(self):
        ann, bob = await self.player("ann"), await self.player("bob")
        self.assertEqual(ann.me.server_name, b"Vantrel PC match server")
        room = await ann.create_room(slots=4, password=1234, room_attrs=[(1, b"map")])
        with self.assertRaises(mc.ServerError) as refused:
            await bob.join_room(room.room_id, password=1)
        self.assertEqual((refused.exception.code, refused.exception.text), (mc.ERR_WRONG_PASSWORD, "wrong password"))
        joined = await bob.join_room(room.room_id, password=1234)
        self.assertEqual((joined.self_id, len(joined.members)), (2, 2))
        arrived = await ann.wait_event(mc.MemberJoined)
        self.assertEqual(arrived.member.name, b"bob")

        await ann.update_room(room.room_id, room_attrs=[(1, b"harbour")])
        updated = await bob.wait_event(mc.RoomUpdated)
        self.assertEqual(mc.first(updated.room.room_attrs, 1), b"harbour")
        await ann.send_room_data(room.room_id, b"ready?", mode=mc.ROOM_DATA_TO_LISTED, targets=[2])
        async for ev in bob:
            if isinstance(ev, mc.RoomData):
                self.assertEqual((ev.from_member_id, ev.data), (1, b"ready?"))
                break

        found = await bob.search_rooms(int_filters=[(mc.SEARCH_OP_EQ, 9, 0)])
        self.assertIn(room.room_id, [r.room_id for r in found.rooms])
        self.assertEqual((await bob.get_rooms([room.room_id, room.room_id])).count, 2)
        self.assertEqual(len(await bob.world_summary()), 16)
        self.assertEqual(await bob.latency_update(30), 30)
        await bob.set_player_attributes([(1, b"x")])
        self.assertEqual((await ann.get_member(room.room_id, 2)).name, b"bob")
        await bob.leave_room(room.room_id)
        left = await ann.wait_event(mc.MemberLeft)
        self.assertEqual(left.reason, mc.LEAVE_REQUESTED)

    async def test_requests_in_flight_together_get_their_own_replies(self):
        ann = await self.player("ann")
        rooms = [await ann.create_room(slots=2)]
        await ann.leave_room(rooms[0].room_id)
        values = await asyncio.gather(*(ann.latency_update(v) for v in range(1, 41)))
        self.assertEqual(values, list(range(1, 41)))

    async def test_events_as_an_async_iterator_end_with_the_connection(self):
        ann, bob = await self.player("ann"), await self.player("bob")
        room = await ann.create_room(slots=4)
        seen = []

        async def collect():
            async for ev in ann:
                seen.append(type(ev))
        task = asyncio.create_task(collect())
        await bob.join_room(room.room_id)
        await bob.send_room_data(room.room_id, b"x")
        while mc.RoomData not in seen:
            await asyncio.sleep(0.01)
        await ann.send_bytes((0x40001).to_bytes(4, "little") + bytes(8))  # the server drops ann
        await asyncio.wait_for(task, WAIT)
        self.assertEqual(seen[:3], [mc.MemberJoined, mc.Signaling, mc.RoomData])
        self.assertFalse(ann.connected)
        with self.assertRaises(mc.ConnectionClosed):
            await ann.world_summary()


class Failures(AioCase):
    async def test_the_exceptions_of_the_blocking_client(self):
        c = await aio.connect("127.0.0.1", self.server.port, timeout=WAIT)
        self.addAsyncCleanup(c.close)
        with self.assertRaises(mc.ServerError) as first:
            await c.world_summary()
        self.assertEqual(first.exception.text, "hello first")
        await c.hello(player_key=self.next_key + 999, name="x")
        start = time.monotonic()
        with self.assertRaises(TimeoutError):  # a mc.Timeout, also a builtin TimeoutError
            await c.next_event(timeout=0.2)
        self.assertLess(time.monotonic() - start, 2.0)
        self.assertTrue(c.connected)  # a time-out leaves the connection usable
        self.assertEqual(await c.latency_update(0), 1000)
        with self.assertRaisesRegex(ValueError, "slots"):
            await c.create_room(slots=-1)
        with self.assertRaises(mc.ProtocolError):
            await c.call(mc.WORLD_SUMMARY_REQUEST, b"", mc.OK)

        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        with self.assertRaises(mc.ConnectFailed) as refused:
            async with aio.Client("127.0.0.1", port, timeout=WAIT):
                pass
        self.assertIn("127.0.0.1:%d" % port, str(refused.exception))


class Relay(AioCase):
    async def test_registration_and_datagrams_both_ways(self):
        ann, bob = await self.player("ann"), await self.player("bob")
        async with aio.Relay("127.0.0.1", self.server.port, timeout=WAIT) as ua, \
                aio.Relay("127.0.0.1", self.server.port, timeout=WAIT) as ub:
            with self.assertRaises(mc.Timeout):
                await ua.register(ann.me.virtual_address, ann.me.relay_token ^ 1, timeout=0.5)
            await ua.register(ann.me.virtual_address, ann.me.relay_token)
            await ub.register(bob.me.virtual_address, bob.me.relay_token)
            ua.send(ann.me.virtual_address, bob.me.virtual_address, b"ping", aux1=1, aux2=2, aux3=3)
            got = await ub.receive()
            self.assertEqual((got.src_address, got.payload, got.aux1, got.aux2, got.aux3),
                             (ann.me.virtual_address, b"ping", 1, 2, 3))
            ub.send(bob.me.virtual_address, ann.me.virtual_address, b"early")
            await asyncio.sleep(0.1)
            await ua.register(ann.me.virtual_address, ann.me.relay_token)  # keeps what came meanwhile
            self.assertEqual((await ua.receive()).payload, b"early")
            with self.assertRaises(mc.Timeout):
                await ua.receive(timeout=0.1)


class SameCalls(unittest.TestCase):
    def test_every_call_of_the_blocking_client_exists_with_the_same_parameters(self):
        pairs = [(mc.Client, aio.Client), (mc.Relay, aio.Relay)]
        for blocking, asynchronous in pairs:
            for name, f in inspect.getmembers(blocking, inspect.isfunction):
                if name.startswith("_") or name == "fileno":
                    continue
                with self.subTest(cls=blocking.__name__, call=name):
                    self.assertTrue(hasattr(asynchronous, name))
                    self.assertEqual(list(inspect.signature(getattr(asynchronous, name)).parameters),
                                     list(inspect.signature(f).parameters))


if __name__ == "__main__":
    unittest.main()
