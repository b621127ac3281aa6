#!/usr/bin/env python3
"""Faults of real networks against the real matchserver, across network
namespaces: a server host and player hosts on a bridge of the test's own, links
cut silently (no FIN, no RST), a lossy link, two players behind one NAT.

Scenarios run side by side in threads against one server, each with hosts of
its own. The times a vanished player took to leave are printed, not asserted
beyond a generous limit. At the end the server is stopped and must exit
cleanly (a sanitizer build then also reports any leak of a dropped
connection's buffers).

Exit 0 passed, 1 failed, 77 skipped (cannot make namespaces here; under CI a
skip is a failure).

Usage: faults_test.py PATH_TO_MATCHSERVER
"""
import os
import socket
import struct
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import delay_line  # noqa: E402
import lab as lablib  # noqa: E402
import session  # noqa: E402

PORT = 7788
SERVER = "10.250.0.1"
# A peer that answers nothing (no probe, no output) for 56 s is gone, and
# the server's own limit for one whose output waits is 54 s; probes start
# after 5 s of silence, 2 s apart.
IDLE_BOUND = 60
BUSY_BOUND = 60
# Live players' outages: the lengths of the cuts, how long a silent player
# had said nothing before its cut, and the time from the start to the cuts.
OUTAGE_CUTS = [20, 34, 44]
OUTAGE_IDLES = [0, 15, 19]
OUTAGE_LEAD = 20
# Round trips of the links of players that vanish for good.
VANISHED_RTTS_MS = [20, 300]
# The lossy room's length and size; longer runs, for figures, through the environment.
LOSSY_ROOM_SECONDS = int(os.environ.get("LOSSY_ROOM_SECONDS", "60"))
LOSSY_ROOM_MEMBERS = int(os.environ.get("LOSSY_ROOM_MEMBERS", "6"))
# Loss of every other member's link, and of the rest. At 15% and more both
# ways, a thin stream's segment and its retransmissions are now and then lost
# often enough in a row for TCP's own back-off to outlast the 55 s limit on
# unacknowledged output (seen twice in seven runs at 15%), which no rule of
# the server's decides: runs at 15% and 20% are for figures.
LOSSY_ROOM_LOSS = [int(x) for x in os.environ.get("LOSSY_ROOM_LOSS", "5,10").split(",")]
SCENARIO_LIMIT = 170  # seconds, all scenarios together

MSG_HELLO, MSG_HELLO_REPLY, MSG_ERROR = 1, 2, 4
MSG_WORLD_SUMMARY_REQUEST, MSG_WORLD_SUMMARY = 5, 6
MSG_CREATE_ROOM, MSG_JOIN_ROOM, MSG_ROOM_REPLY = 7, 8, 9
MSG_UPDATE_ROOM = 17
MSG_SEND_ROOM_DATA = 22
EV_MEMBER_JOINED, EV_MEMBER_LEFT, EV_OWNER_CHANGED, EV_ROOM_UPDATED, EV_ROOM_DATA = 256, 257, 260, 261, 263
ROOM_FLAG_HANDOVER = 0x80000000
ROOM_DATA_TO_LISTED = 2
LEAVE_CONNECTION_LOST = 5
ERR_IN_USE = 0x80550D01
RELAY_MAGIC = 0x5256

print_lock = threading.Lock()


def note(text):
    """A measured figure, printed whole while other scenarios print too."""
    with print_lock:
        print(text, flush=True)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Player(session.Conn):
    """A player's TCP session from one host; keeps the hello's answers."""

    def __init__(self, host, key, name):
        self.sock = host.connect(SERVER, PORT)
        self.buf = b""
        self.events = []
        self.host, self.key, self.name = host, key, name
        self.next_id = 100
        self.frame_timeout = session.TIMEOUT

    def read_frame(self, timeout=None):
        return super().read_frame(self.frame_timeout if timeout is None else timeout)

    def request(self, msg_type, payload=b""):
        self.next_id += 1
        self.send(msg_type, self.next_id, payload)
        return self.reply(self.next_id)

    def say_hello(self):
        self.next_id += 1
        rid = self.next_id
        self.send(MSG_HELLO, rid, struct.pack("<IQ", 1, self.key) + session.string(self.name)
                  + struct.pack("<IHH", 0, 0, 5000))
        msg_type, p = self.reply(rid)
        if msg_type == MSG_HELLO_REPLY:
            _, self.address, self.token = struct.unpack_from("<IHQ", p)
        return msg_type, p

    def hello(self):
        msg_type, p = self.say_hello()
        check(msg_type == MSG_HELLO_REPLY, f"{self.name}: hello answered with type {msg_type}")
        return self

    def create_room(self, flags=0, slots=8):
        payload = struct.pack("<IIIQBQQBBH", 1, slots, flags, 0, 0, 0, 0, 0, 0, 0) + struct.pack("<H", 0) * 5
        msg_type, p = self.request(MSG_CREATE_ROOM, payload)
        check(msg_type == MSG_ROOM_REPLY, f"{self.name}: create_room answered with type {msg_type}")
        (self.room_id,) = struct.unpack_from("<Q", p, 26)
        return self.room_id

    def join(self, room_id):
        msg_type, _ = self.request(MSG_JOIN_ROOM, struct.pack("<QBQH", room_id, 0, 0, 0))
        check(msg_type == MSG_ROOM_REPLY, f"{self.name}: join answered with type {msg_type}")
        self.room_id = room_id

    def send_room_data(self, data, tag=0):
        payload = struct.pack("<QBBH", self.room_id, 1, tag, 0) + struct.pack("<I", len(data)) + data
        msg_type, _ = self.request(MSG_SEND_ROOM_DATA, payload)
        check(msg_type == 3, f"{self.name}: send_room_data answered with type {msg_type}")

    def world_summary(self):
        msg_type, _ = self.request(MSG_WORLD_SUMMARY_REQUEST)
        check(msg_type == MSG_WORLD_SUMMARY, f"{self.name}: world summary answered with type {msg_type}")

    def wait_event(self, wanted, timeout):
        """The payload of the next event of type `wanted` within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            for i, (msg_type, payload) in enumerate(self.events):
                if msg_type == wanted:
                    del self.events[i]
                    return payload
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name}: no event {wanted} within {timeout:.0f} s")
            try:
                msg_type, _, payload = self.read_frame(left)
            except TimeoutError:
                continue
            self.events.append((msg_type, payload))

    def drop_events(self):
        self.events.clear()


def member_left(payload):
    """(member id, leave reason) of a member_left event."""
    (member_id,) = struct.unpack_from("<H", payload, 8)
    return member_id, payload[-5]


def registration(player, udp):
    return (struct.pack("<HHHHIHBB", RELAY_MAGIC, player.address, 0, 0, 0, 0, 1, 1)
            + struct.pack("<QHI", player.token, udp.getsockname()[1], 0))


def register_udp(player, udp):
    datagram = registration(player, udp)
    udp.settimeout(1.0)
    for _ in range(5):
        udp.sendto(datagram, (SERVER, PORT))
        try:
            if udp.recvfrom(2048)[0] == datagram:
                return
        except socket.timeout:
            pass
    raise AssertionError(f"{player.name}: registration not echoed")


def relay_datagram(src, dst, sequence):
    return struct.pack("<HHHHIHBB", RELAY_MAGIC, src.address, dst.address, 0, sequence, 0, 0, 1) + bytes(64)


def wait_until_gone(watcher, victim_member_id, bound, what):
    """Seconds until `watcher` sees the member leave with reason 5."""
    cut_at = time.monotonic()
    payload = watcher.wait_event(EV_MEMBER_LEFT, 2 * bound)
    took = time.monotonic() - cut_at
    member_id, reason = member_left(payload)
    check(member_id == victim_member_id, f"{what}: member {member_id} left, expected {victim_member_id}")
    check(reason == LEAVE_CONNECTION_LOST, f"{what}: leave reason {reason}, expected 5")
    return took


# ---------------------------------------------------------------- scenarios


def idle_member_cut(lab, server):
    """Nothing is sent to the cut member: keepalive finds it. Before that the
    same key from another host is refused as a ghost; after it, accepted."""
    a_host, b_host, b_new_host = lab.add_host("ia", "10.250.0.11"), lab.add_host("ib", "10.250.0.12"), \
        lab.add_host("ib2", "10.250.0.13")
    a = Player(a_host, 0x1001, "idle-a").hello()
    b = Player(b_host, 0x1002, "idle-b").hello()
    b.join(a.create_room())
    a.wait_event(EV_MEMBER_JOINED, 5)
    time.sleep(0.5)  # the join's output to b acknowledged: the cut finds it idle

    lab.cut(b_host)
    ghost = Player(b_new_host, 0x1002, "idle-b")
    msg_type, p = ghost.say_hello()
    check(msg_type == MSG_ERROR and struct.unpack_from("<I", p)[0] == ERR_IN_USE,
          "while the cut connection lives, its key from another host is refused")

    took = wait_until_gone(a, 2, IDLE_BOUND, "idle cut")
    note(f"detection, idle member cut: {took:.1f} s")
    check(server.wait_for("idle-b disconnected", 5) is not None, "the console shows the disconnect")
    # The refused connection is past the hello deadline by now: the player
    # comes back on a new one, as a client does after a refusal.
    ghost = Player(b_new_host, 0x1002, "idle-b").hello()
    ghost.join(a.room_id)
    a.world_summary()


def busy_member_cut(lab, server):
    """Room data flows to the cut member, a few small events a second as a
    lobby chats (too little to fill the socket's buffer): the bound on
    unacknowledged output drops it, and a room-mate's requests are answered
    all along."""
    hosts = [lab.add_host(r, f"10.250.0.{20 + i}") for i, r in enumerate(("ba", "bb", "bc"))]
    owner = Player(hosts[0], 0x2001, "busy-a").hello()
    victim = Player(hosts[1], 0x2002, "busy-b").hello()
    mate = Player(hosts[2], 0x2003, "busy-c").hello()
    room = owner.create_room()
    victim.join(room)
    mate.join(room)

    lab.cut(hosts[1])
    cut_at = time.monotonic()
    slowest = 0.0
    answered = 0
    sent = 0
    while True:
        owner.send_room_data(b"x" * 100, tag=sent & 0xFF)
        sent += 1
        asked = time.monotonic()
        mate.world_summary()
        slowest = max(slowest, time.monotonic() - asked)
        answered += 1
        if any(t == EV_MEMBER_LEFT for t, _ in owner.events):
            break
        check(time.monotonic() - cut_at < 2 * BUSY_BOUND, f"busy cut: member still present after {2 * BUSY_BOUND} s")
        time.sleep(0.25)
    took = time.monotonic() - cut_at
    member_id, reason = member_left(owner.wait_event(EV_MEMBER_LEFT, 1))
    check((member_id, reason) == (2, LEAVE_CONNECTION_LOST), f"busy cut: member {member_id} left, reason {reason}")
    # Every room data event sent meanwhile reached the live member.
    for i in range(sent):
        payload = mate.wait_event(EV_ROOM_DATA, 5)
        check(payload[11] == i & 0xFF, f"busy cut: room data {i} out of order at the live member")
    note(f"detection, member cut while room data flows to it: {took:.1f} s "
         f"({sent} events of 100 bytes; slowest reply to the room-mate {slowest * 1000:.0f} ms over {answered})")


def owner_cut(lab, server):
    """The owner vanishes: ownership passes to the member added first."""
    hosts = [lab.add_host(r, f"10.250.0.{30 + i}") for i, r in enumerate(("oa", "ob", "oc"))]
    owner = Player(hosts[0], 0x3001, "owner-a").hello()
    first = Player(hosts[1], 0x3002, "owner-b").hello()
    second = Player(hosts[2], 0x3003, "owner-c").hello()
    room = owner.create_room(flags=ROOM_FLAG_HANDOVER)
    first.join(room)
    second.join(room)
    time.sleep(0.5)

    lab.cut(hosts[0])
    took = wait_until_gone(first, 1, IDLE_BOUND, "owner cut")
    for p in (first, second):
        (room_id, previous, new_owner) = struct.unpack_from("<QHH", p.wait_event(EV_OWNER_CHANGED, 5))
        check((room_id, previous, new_owner) == (room, 1, 2), f"owner cut: {p.name} saw owner {previous} -> {new_owner}")
    member_id, _ = member_left(second.wait_event(EV_MEMBER_LEFT, 5))
    check(member_id == 1, "owner cut: the other member sees the owner leave")
    note(f"detection, owner cut: {took:.1f} s")


def short_cut(lab, server):
    """A cut shorter than the bound: the connection survives and the events
    sent meanwhile all arrive, in order."""
    a_host, b_host = lab.add_host("sa", "10.250.0.41"), lab.add_host("sb", "10.250.0.42")
    a = Player(a_host, 0x4001, "short-a").hello()
    b = Player(b_host, 0x4002, "short-b").hello()
    b.join(a.create_room())
    a.wait_event(EV_MEMBER_JOINED, 5)

    lab.cut(b_host)
    for i in range(20):
        a.send_room_data(struct.pack("<I", i) + b"y" * 200, tag=i)
        time.sleep(0.2)
    lab.restore(b_host)
    for i in range(20):
        payload = b.wait_event(EV_ROOM_DATA, 20)
        (n,) = struct.unpack_from("<I", payload, 16)
        check(n == i, f"short cut: event {n} arrived where {i} was due")
    b.world_summary()
    a.world_summary()
    check(not any(t == EV_MEMBER_LEFT for t, _ in a.events), "short cut: the member left")


def lossy_link(lab, server):
    """20% loss on one player's link: its requests are still answered and the
    relay carries every datagram of two other players."""
    lossy_host = lab.add_host("la", "10.250.0.51")
    hosts = [lab.add_host(r, f"10.250.0.{52 + i}") for i, r in enumerate(("lb", "lc"))]
    lossy = Player(lossy_host, 0x5001, "lossy-a").hello()
    b = Player(hosts[0], 0x5002, "lossy-b").hello()
    c = Player(hosts[1], 0x5003, "lossy-c").hello()
    b.join(lossy.create_room())
    c.join(lossy.room_id)
    lossy.frame_timeout = 30  # a lost segment may wait for a few backed-off retransmissions
    ub, uc = hosts[0].udp(), hosts[1].udp()
    uc.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)  # the test's own reader must not lose any
    register_udp(b, ub)
    register_udp(c, uc)

    lab.lossy(lossy_host, 20)
    count, done = 2000, threading.Event()
    received = []

    def receive():
        uc.settimeout(0.5)
        while not done.is_set() or len(received) < count:
            try:
                received.append(uc.recvfrom(2048)[0])
            except socket.timeout:
                if done.is_set():
                    return

    reader = threading.Thread(target=receive)
    reader.start()
    started = time.monotonic()
    for i in range(count):
        ub.sendto(relay_datagram(b, c, i), (SERVER, PORT))
        if i % 20 == 19:
            time.sleep(0.01)  # about 2000 a second
    sent_for = time.monotonic() - started
    asked = time.monotonic()
    for _ in range(20):
        lossy.world_summary()
    answered_for = time.monotonic() - asked
    done.set()
    reader.join(30)
    check(len(received) == count, f"lossy link: the relay carried {len(received)} of {count} datagrams of others")
    note(f"lossy link: 20 requests over the 20% lossy link answered in {answered_for:.1f} s; "
         f"relay carried {len(received)}/{count} datagrams of others sent in {sent_for:.2f} s")


class EventReader:
    """Reads a member's events all the time, as a game client does, keeping
    the sequence numbers of room data with their arrival times."""

    def __init__(self, player):
        self.player, self.got, self.failed = player, [], None
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            try:
                msg_type, _, payload = self.player.read_frame(0.5)
            except (TimeoutError, socket.timeout):
                continue
            except OSError as why:
                self.failed = f"{type(why).__name__}: {why}"
                return
            if msg_type == EV_ROOM_DATA:
                self.got.append((struct.unpack_from("<I", payload, 16)[0], time.monotonic()))

    def stop(self):
        self.stopped.set()
        self.thread.join(5)


def outage_table(lab, server):
    """Live players whose links go down for 20, 34 and 44 s: silent ones that
    last spoke 0, 15 and 19 s before the cut, and members with room data
    flowing to them. Every one stays whatever it did before the cut, is
    answered once its link is back, and a member gets every event in order;
    how soon the events flowed again is printed."""
    watcher = Player(lab.add_host("ow", "10.250.0.100"), 0x9000, "out-w").hello()
    quiet_room = watcher.create_room(slots=16)
    silent = []
    for cut in OUTAGE_CUTS:
        for idle in OUTAGE_IDLES:
            n = len(silent)
            p = Player(lab.add_host(f"os{n}", f"10.250.0.{101 + n}"), 0x9100 + n, f"out-s{cut}-{idle}").hello()
            p.join(quiet_room)
            silent.append((p, cut, idle))
    sender = Player(lab.add_host("obo", "10.250.0.115"), 0x9200, "out-bo").hello()
    busy_room = sender.create_room(slots=8)
    busy = []
    for i, cut in enumerate(OUTAGE_CUTS):
        p = Player(lab.add_host(f"ob{i}", f"10.250.0.{116 + i}"), 0x9300 + i, f"out-b{cut}").hello()
        p.join(busy_room)
        busy.append((p, cut, EventReader(p)))
    watcher.drop_events()
    sender.drop_events()

    started = time.monotonic()
    cut_at = started + OUTAGE_LEAD
    failures = []

    def silent_player(p, cut, idle):
        try:
            time.sleep(max(0.0, cut_at - idle - 0.3 - time.monotonic()))
            p.world_summary()  # the last it says before the cut
            time.sleep(max(0.0, cut_at - time.monotonic()))
            lab.cut(p.host)
            time.sleep(cut)
            lab.restore(p.host)
            p.frame_timeout = 30
            p.world_summary()
        except Exception as why:
            failures.append(f"{p.name}: {type(why).__name__}: {why}")

    def busy_cut(p, cut):
        time.sleep(max(0.0, cut_at - time.monotonic()))
        lab.cut(p.host)
        time.sleep(cut)
        lab.restore(p.host)
        restored[p.name] = time.monotonic()

    restored = {}
    threads = [threading.Thread(target=silent_player, args=args, daemon=True) for args in silent]
    threads += [threading.Thread(target=busy_cut, args=(p, cut), daemon=True) for p, cut, _ in busy]
    for t in threads:
        t.start()
    sent = 0
    ends = cut_at + max(OUTAGE_CUTS) + 5
    while time.monotonic() < ends:
        sender.send_room_data(struct.pack("<I", sent) + b"b" * 200, tag=sent & 0xFF)
        sent += 1
        time.sleep(0.25)
    for t in threads:
        t.join(60)
    deadline = time.monotonic() + 30
    for p, _, reader in busy:
        while len(reader.got) < sent and time.monotonic() < deadline and reader.failed is None:
            time.sleep(0.2)
        reader.stop()
    watcher.world_summary()
    sender.world_summary()
    dropped = [line for _, line in server.lines if "out-" in line and "disconnected" in line]
    check(not failures and not dropped, f"outages: live players lost: {failures} {dropped}")
    check(not any(t == EV_MEMBER_LEFT for t, _ in watcher.events + sender.events), "outages: a member left")
    resumed = []
    for p, cut, reader in busy:
        sequence = [n for n, _ in reader.got]
        check(sequence == list(range(sent)), f"outages: {p.name} got {len(sequence)} of {sent} events in order "
              f"({reader.failed or 'no error'})")
        after = [at for _, at in reader.got if at >= restored[p.name]]
        resumed.append(f"{cut} s: {after[0] - restored[p.name]:.1f} s" if after else f"{cut} s: none")
    note(f"outages: {len(silent)} silent players (cuts {OUTAGE_CUTS} s x idle {OUTAGE_IDLES} s) and "
         f"{len(busy)} busy members kept; events flowed again after the link's return in {', '.join(resumed)}")


def update_room_payload(room_id, value):
    """update_room: no flag change, the room's list 8 x 1 KiB, a new room value."""
    attrs = struct.pack("<H", 8) + b"".join(struct.pack("<HI", k + 1, 1024) + bytes([65 + k]) * 1024
                                            for k in range(8))
    return struct.pack("<QII", room_id, 0, 0) + attrs + struct.pack("<BQ", 1, value)


def link_falls_and_recovers(lab, server):
    """A member's link falls to 256 kbit/s for 20 s while room updates of 8 KB
    flow to it at twice that, then recovers: it stays, lags (its updates
    merge), its own requests are answered meanwhile, and updates reach it
    again once the link is back; its reply times are printed."""
    hosts = [lab.add_host(r, f"10.250.0.{140 + i}") for i, r in enumerate(("fa", "fb"))]
    sender = Player(hosts[0], 0xB001, "fall-a").hello()
    member = Player(hosts[1], 0xB002, "fall-b").hello()
    room = sender.create_room()
    member.join(room)
    sender.drop_events()
    member.frame_timeout = 60
    lab.limit(hosts[1], "256kbit")
    limited_until = time.monotonic() + 20
    sent, waits = 0, []
    while time.monotonic() < limited_until:
        for _ in range(4):
            msg_type, _ = sender.request(MSG_UPDATE_ROOM, update_room_payload(room, sent))
            check(msg_type == 3, f"link falls: update_room answered with type {msg_type}")
            sent += 1
        if sent % 8 == 0:
            asked = time.monotonic()
            member.world_summary()  # events that come first are kept
            waits.append(time.monotonic() - asked)
        time.sleep(0.5)
    lab.unlimit(hosts[1])
    member.drop_events()
    recovered = time.monotonic()
    for _ in range(4):
        sender.request(MSG_UPDATE_ROOM, update_room_payload(room, sent))
        sent += 1
    member.wait_event(EV_ROOM_UPDATED, 30)
    member.world_summary()
    resumed = time.monotonic() - recovered
    sender.world_summary()
    check(not any(t == EV_MEMBER_LEFT for t, _ in sender.events), "link falls: the member was dropped")
    waits.sort()
    note(f"link falls to 256 kbit/s for 20 s under {sent} room updates of 8 KB: own replies p50 "
         f"{waits[len(waits) // 2]:.1f} s, max {waits[-1]:.1f} s over {len(waits)}; updates and replies "
         f"again {resumed:.1f} s after the link recovered")


def vanished_players(lab, server):
    """Players whose hosts vanish for good behind links of 20 and 300 ms round
    trip, silent or with room data flowing to them: each is gone within the
    bound, and the console names the cause; the times are printed."""
    try:
        delay_line.check_available()
    except delay_line.Unavailable as why:
        if os.environ.get("CI"):
            raise AssertionError(f"under CI the delayed links must work: {why}")
        note(f"SKIPPED: vanished players: {why}")
        return
    owner = Player(lab.add_host("vo", "10.250.0.130"), 0xA000, "van-o").hello()
    room = owner.create_room(slots=8)
    lines, victims = [], []
    try:
        for i, rtt in enumerate(VANISHED_RTTS_MS):
            for j, kind in enumerate(("silent", "busy")):
                n = 2 * i + j
                line = delay_line.add_delayed_host(lab, f"vd{n}", f"10.250.0.{131 + n}", rtt // 2)
                lines.append(line)
                p = Player(line.host, 0xA100 + n, f"van-{kind}-{rtt}").hello()
                p.join(room)
                victims.append((p, rtt, kind))
        time.sleep(1)
        # Members joined after the owner (1) in order: the busy ones' ids.
        busy_ids = [2 + n for n, (_, _, kind) in enumerate(victims) if kind == "busy"]
        for p, _, _ in victims:
            lab.cut(p.host)
        cut_at = time.monotonic()
        sent = 0
        # Room data flows only to the busy ones: the owner sends it to them by name.
        while time.monotonic() - cut_at < IDLE_BOUND + 15:
            if all(server.wait_for(f"{p.name} disconnected", 0) for p, _, _ in victims):
                break
            owner.request(MSG_SEND_ROOM_DATA, struct.pack("<QBBH", room, ROOM_DATA_TO_LISTED, sent & 0xFF,
                                                          len(busy_ids))
                          + struct.pack(f"<{len(busy_ids)}H", *busy_ids) + struct.pack("<I", 100) + b"v" * 100)
            sent += 1
            time.sleep(0.25)
        took = []
        for p, rtt, kind in victims:
            at = server.wait_for(f"{p.name} disconnected", 0)
            check(at is not None, f"vanished: {p.name} still there after {IDLE_BOUND + 15} s")
            check(server.wait_for(f"{p.name} dropped by the server: its host stopped answering", 0) is not None,
                  f"vanished: the console does not name the cause for {p.name}")
            took.append(f"{kind} at {rtt} ms {at - cut_at:.1f} s")
        note(f"vanished players gone after: {', '.join(took)}")
    finally:
        for line in lines:
            line.close()


def lossy_room(lab, server):
    """Members on lossy links (5% and 10%) while room events flow to them for
    a minute: TCP's back-off under loss is no sign of a dead or slow peer, so
    every one of them stays and gets every event in order."""
    owner = Player(lab.add_host("ra", "10.250.0.81"), 0x8001, "lr-owner").hello()
    room = owner.create_room(slots=16)
    members = []
    for i in range(LOSSY_ROOM_MEMBERS):
        host = lab.add_host(f"r{i}", f"10.250.0.{82 + i}")
        m = Player(host, 0x8002 + i, f"lr-{i}").hello()
        m.join(room)
        m.frame_timeout = 60
        members.append((host, m))
    for i, (host, _) in enumerate(members):
        lab.lossy(host, LOSSY_ROOM_LOSS[i % len(LOSSY_ROOM_LOSS)])
    flowing = threading.Event()
    flowing.set()
    got = [[] for _ in members]
    failed = [None for _ in members]

    def read_events(i, m):
        """Reads as a game client does, all the time, in order."""
        while flowing.is_set() or len(got[i]) < sent:
            try:
                msg_type, _, payload = m.read_frame(1)
            except (TimeoutError, socket.timeout):
                if not flowing.is_set() and len(got[i]) >= sent:
                    return
                continue
            except OSError as why:
                failed[i] = f"{type(why).__name__}: {why}"
                return
            if msg_type == EV_ROOM_DATA:
                got[i].append(struct.unpack_from("<I", payload, 16)[0])

    sent = 0
    readers = [threading.Thread(target=read_events, args=(i, m), daemon=True) for i, (_, m) in enumerate(members)]
    for r in readers:
        r.start()
    ends = time.monotonic() + LOSSY_ROOM_SECONDS
    while time.monotonic() < ends:
        owner.send_room_data(struct.pack("<I", sent) + b"z" * 1000, tag=sent & 0xFF)
        sent += 1
        time.sleep(0.1)
    flowing.clear()
    for r in readers:
        r.join(90)
    left = sum(1 for t, _ in owner.events if t == EV_MEMBER_LEFT)
    note(f"lossy room: {left} of {len(members)} members on {LOSSY_ROOM_LOSS}% lossy links dropped "
         f"in {LOSSY_ROOM_SECONDS} s")
    check(left == 0, "lossy room: a member was dropped")
    for i in range(len(members)):
        said = [line for _, line in server.lines if f"lr-{i} " in line]
        check(got[i] == list(range(sent)),
              f"lossy room: member {i} got {len(got[i])} of {sent} events in order ({failed[i] or 'no error'}; "
              f"the server said: {said})")
    owner.world_summary()
    note(f"lossy room: {len(members)} members on {LOSSY_ROOM_LOSS}% lossy links kept through {sent} events of 1 KB")


def behind_one_nat(lab, server):
    """Two players behind one masquerading router: distinct players, both
    relay, and one reconnecting leaves the other alone."""
    h1, h2 = lab.add_nat("nat", "10.250.0.60", ["n1", "n2"])
    p1 = Player(h1, 0x6001, "nat-1").hello()
    p2 = Player(h2, 0x6002, "nat-2").hello()
    check(p1.address != p2.address, "behind one NAT: both players get addresses of their own")
    u1, u2 = h1.udp(5000), h2.udp(5000)  # the same inner port: the router must tell them apart
    register_udp(p1, u1)
    register_udp(p2, u2)

    def relays(src, usrc, dst, udst, sequence):
        udst.settimeout(2)
        usrc.sendto(relay_datagram(src, dst, sequence), (SERVER, PORT))
        data, _ = udst.recvfrom(2048)
        check(data == relay_datagram(src, dst, sequence), f"behind one NAT: {src.name} -> {dst.name} differs")

    relays(p1, u1, p2, u2, 1)
    relays(p2, u2, p1, u1, 2)

    again = Player(h1, 0x6001, "nat-1").hello()  # the same player from the same public address
    check(server.wait_for("nat-1 connected again", 5) is not None, "behind one NAT: the reconnect is logged")
    register_udp(again, u1)
    p2.world_summary()
    relays(p2, u2, again, u1, 3)
    relays(again, u1, p2, u2, 4)


SCENARIOS = [idle_member_cut, busy_member_cut, owner_cut, short_cut, lossy_link, behind_one_nat, outage_table,
             vanished_players, link_falls_and_recovers, lossy_room]
NEEDS_NFT = {lossy_link, behind_one_nat, lossy_room}


def run_scenarios(lab, server, scenarios):
    failures = []

    def run(scenario):
        try:
            scenario(lab, server)
            note(f"ok: {scenario.__name__}")
        except Exception:
            failures.append(f"{scenario.__name__}: {traceback.format_exc()}")

    threads = [threading.Thread(target=run, args=(s,), daemon=True) for s in scenarios]
    for t in threads:
        t.start()
    deadline = time.monotonic() + SCENARIO_LIMIT
    for t, s in zip(threads, scenarios):
        t.join(max(0, deadline - time.monotonic()))
        if t.is_alive():
            failures.append(f"{s.__name__}: still running after {SCENARIO_LIMIT} s")
    return failures


def stop_server(process, console):
    process.terminate()
    try:
        code = process.wait(timeout=15)
    except Exception:
        process.kill()
        code = None
    _, err = console.finish()
    problems = []
    if code != 0:
        problems.append(f"server exit code {code}")
    bad = [line for line in err if "Sanitizer" in line or "runtime error" in line]
    if bad:
        problems.append("server stderr:\n" + "\n".join(err))
    return problems


def main():
    binary = sys.argv[1]
    try:
        lablib.check_available()
    except lablib.Unavailable as why:
        if os.environ.get("CI"):
            print(f"FAILED: under CI the namespace tests must run: {why}")
            return 1
        print(f"SKIPPED: {why}")
        return 77
    scenarios = SCENARIOS
    if not lablib.nft_available():
        if os.environ.get("CI"):
            print("FAILED: under CI the namespace tests need nft (nftables)")
            return 1
        print("SKIPPED: loss and NAT scenarios: nft (nftables) is missing")
        scenarios = [s for s in SCENARIOS if s not in NEEDS_NFT]

    lab = lablib.Lab()
    try:
        server_host = lab.add_host("srv", SERVER)
        process = lab.start(server_host, [binary, "--port", str(PORT)])
        console = lablib.Console(process)
        if console.wait_for("listening on TCP and UDP port", 10) is None:
            print("FAILED: the server did not start")
            return 1
        failures = run_scenarios(lab, console, scenarios)
        failures += stop_server(process, console)
    finally:
        lab.close()
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
