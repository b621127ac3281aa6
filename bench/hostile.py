#!/usr/bin/env python3
"""Figures of hostile players against matchserver, over 127.0.0.1: the CPU a
server spends after one spoofed datagram from its own address and port, what
a registration storm does to a full room, and how many console lines a flood
of reconnecting connections gets printed. With a second binary (an older
build) both are measured side by side, one after the other, on the same load.
Standard library only; the spoofed datagram needs a raw socket (root), and is
skipped otherwise. Every process started here is stopped here; every loop is
bounded in count and time.

Usage: hostile.py MATCHSERVER [BASELINE_MATCHSERVER]
"""
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
STORM_SECONDS = 3
FLOOD_SECONDS = 3
MSG_HELLO, MSG_CREATE_ROOM, MSG_JOIN_ROOM, MSG_SEARCH_ROOMS = 1, 7, 8, 11
EV_MEMBER_LEFT, EV_SIGNALING = 257, 264
RELAY_MAGIC, RELAY_REGISTER = 0x5256, 1


def free_port():
    for _ in range(200):
        port = random.randint(20000, 32000)
        t, u = socket.socket(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            t.bind(("0.0.0.0", port))
            u.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
        finally:
            t.close()
            u.close()
    raise RuntimeError("no free port")


class Server:
    def __init__(self, binary):
        self.port = free_port()
        self.out = open(f"/tmp/hostile-{os.getpid()}-{self.port}.log", "w+")
        self.proc = subprocess.Popen([binary, "--port", str(self.port)], stdout=self.out,
                                     stderr=subprocess.DEVNULL)
        for _ in range(50):
            self.out.seek(0)
            if "listening" in self.out.read():
                return
            time.sleep(0.1)
        raise RuntimeError("the server did not start")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def lines(self):
        self.out.seek(0)
        return self.out.read().splitlines()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        os.unlink(self.out.name)


class Player:
    def __init__(self, port, key, name, local=HOST):
        self.sock = socket.socket()
        self.sock.bind((local, 0))
        self.sock.settimeout(5)
        self.sock.connect((HOST, port))
        self.buf = b""
        self.events = []
        self.closed = False
        payload = struct.pack("<IQ", 1, key) + struct.pack("<H", len(name)) + name.encode() + struct.pack("<IHH", 0, 0, 0)
        _, _, p = self.call(MSG_HELLO, payload)
        self.address, self.token = struct.unpack_from("<HQ", p, 4)

    def send(self, msg_type, request_id, payload=b""):
        self.sock.sendall(struct.pack("<IHHI", len(payload), msg_type, 0, request_id) + payload)

    def read_frame(self, timeout=5):
        self.sock.settimeout(timeout)
        while True:
            if len(self.buf) >= 12:
                n, t, _, rid = struct.unpack_from("<IHHI", self.buf)
                if len(self.buf) >= 12 + n:
                    p, self.buf = self.buf[12:12 + n], self.buf[12 + n:]
                    return t, rid, p
            chunk = self.sock.recv(65536)
            if not chunk:
                self.closed = True
                raise ConnectionError("closed")
            self.buf += chunk

    def call(self, msg_type, payload=b"", request_id=7):
        self.send(msg_type, request_id, payload)
        while True:
            t, rid, p = self.read_frame()
            if rid == request_id and t < 256:
                return t, rid, p
            self.events.append((t, p))

    def drain(self, seconds):
        ends = time.monotonic() + seconds
        while time.monotonic() < ends:
            try:
                t, _, p = self.read_frame(max(0.01, ends - time.monotonic()))
                self.events.append((t, p))
            except (socket.timeout, TimeoutError):
                return
            except (ConnectionError, OSError):
                self.closed = True
                return


def registration(player, port):
    return struct.pack("<HHHHIHBB", RELAY_MAGIC, player.address, 0, 0, 0, 0, RELAY_REGISTER, 1) + \
        struct.pack("<QH", player.token, port)


def spoofed_loop(server):
    """CPU seconds the server spends in the 2 s after one registration whose
    source is its own address and port."""
    try:
        raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    except PermissionError:
        return None
    victim = Player(server.port, 1, "victim")
    body = registration(victim, 4000)
    raw.sendto(struct.pack("!HHHH", server.port, server.port, 8 + len(body), 0) + body, (HOST, server.port))
    raw.close()
    before = server.cpu_seconds()
    time.sleep(2)
    used = server.cpu_seconds() - before
    victim.sock.close()
    return used / 2


def registration_storm(server):
    """A member floods registrations alternating its port for STORM_SECONDS in
    a room of 16: room-mates dropped, signaling events a room-mate got, and
    'plays from port' lines."""
    owner = Player(server.port, 100, "stormer")
    create = struct.pack("<IIIQBQQBBH", 1, 16, 0, 0, 0, 0, 0, 0, 0, 0) + b"\0\0" * 5
    _, _, p = owner.call(MSG_CREATE_ROOM, create)
    (room_id,) = struct.unpack_from("<Q", p, 0 if len(p) < 26 else 26)
    mates = []
    for i in range(15):
        m = Player(server.port, 200 + i, f"mate{i}")
        m.call(MSG_JOIN_ROOM, struct.pack("<QBQH", room_id, 0, 0, 0))
        mates.append(m)
    for m in mates:
        m.drain(0.2)
        m.events.clear()
    stop = threading.Event()
    readers = [threading.Thread(target=lambda m=m: [m.drain(0.5) for _ in range(40) if not stop.is_set()])
               for m in mates]
    for r in readers:
        r.start()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    ends = time.monotonic() + STORM_SECONDS
    while time.monotonic() < ends and sent < 500000:
        udp.sendto(registration(owner, 5000 + sent % 2), (HOST, server.port))
        sent += 1
    time.sleep(1.5)
    stop.set()
    for r in readers:
        r.join(30)
    dropped = sum(1 for m in mates if m.closed)
    signaling = sum(1 for t, _ in mates[0].events if t == EV_SIGNALING)
    lines = sum(1 for line in server.lines() if "stormer plays from port" in line)
    for m in mates + [owner]:
        m.sock.close()
    udp.close()
    return sent, dropped, signaling, lines


def console_flood(server):
    """Console lines a second from 8 workers that say hello, search 40 times
    and close, again and again, from one address (127.0.0.2)."""
    before = len(server.lines())
    search = struct.pack("<IHHI", 68, MSG_SEARCH_ROOMS, 0, 9) + bytes(68)
    stop = time.monotonic() + FLOOD_SECONDS
    done = [0]

    def work(w):
        k = 0
        while time.monotonic() < stop and k < 5000:
            k += 1
            try:
                p = Player(server.port, 10000 + w * 10000 + k, f"fl{w}", local="127.0.0.2")
                p.sock.sendall(search * 40)
                for _ in range(40):
                    p.read_frame(2)
                p.sock.close()
                done[0] += 1
            except OSError:
                pass

    workers = [threading.Thread(target=work, args=(w,)) for w in range(8)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(FLOOD_SECONDS + 30)
    time.sleep(1.2)
    lines = len(server.lines()) - before
    return done[0], lines / FLOOD_SECONDS


def measure(binary):
    figures = {}
    for name, run in (("spoofed", spoofed_loop), ("storm", registration_storm), ("flood", console_flood)):
        server = Server(binary)
        try:
            figures[name] = run(server)
        finally:
            server.stop()
    return figures


def main():
    binaries = sys.argv[1:3]
    if not binaries:
        print(__doc__)
        return 2
    results = [(b, measure(b)) for b in binaries]
    print("hostile players (127.0.0.1):")
    print(f"  {'server':<44} {'CPU after 1 spoofed datagram':>28} {'storm: sent, mates dropped, signaling to one mate, port lines':>64} {'flood: connections, console lines/s':>38}")
    for binary, f in results:
        spoof = "skipped (needs root)" if f["spoofed"] is None else f"{f['spoofed'] * 100:.0f}% of a core"
        sent, dropped, signaling, lines = f["storm"]
        conns, rate = f["flood"]
        print(f"  {binary[-44:]:<44} {spoof:>28} {f'{sent}, {dropped} of 15, {signaling}, {lines}':>64} {f'{conns}, {rate:.0f}':>38}")
    print("  reproduce: python3 bench/hostile.py " + " ".join(binaries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
