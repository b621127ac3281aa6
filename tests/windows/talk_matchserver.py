#!/usr/bin/env python3
"""Drives matchserver.exe under Wine over 127.0.0.1 and checks what it does.

Starts the server on a free port, waits for its start-up line, then: two
players say hello, the world summary, a room is created and joined (with the
member_joined and signaling events), both register their UDP endpoints and a
game datagram is relayed; then 120 connections at once; finally Ctrl+C (SIGINT) stops the server. Prints one
"PASS name" or "FAIL name: why" line per check; exit code 1 when any failed.

    talk_matchserver.py <wine> <matchserver.exe>
"""
import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from free_port import held_port  # noqa: E402  the tests' shared port range

READ_TIMEOUT = 10.0
START_TIMEOUT = 60.0
STOP_TIMEOUT = 20.0
MANY_CONNECTIONS = 120

MSG_HELLO, MSG_HELLO_REPLY, MSG_OK, MSG_ERROR = 1, 2, 3, 4
MSG_WORLD_SUMMARY_REQUEST, MSG_WORLD_SUMMARY = 5, 6
MSG_CREATE_ROOM, MSG_JOIN_ROOM, MSG_ROOM_REPLY = 7, 8, 9
MSG_MEMBER_JOINED, MSG_SIGNALING = 256, 264
RELAY_MAGIC, RELAY_DATA, RELAY_REGISTER, RELAY_VERSION = 0x5256, 0, 1, 1
SERVER_NAME = b"Vantrel PC match server"

results = []


def check(name, ok, why=""):
    results.append(ok)
    print("PASS %s" % name if ok else "FAIL %s: %s" % (name, why), flush=True)
    return ok


class server_output:
    """The server's console lines, read by a thread so every wait is bounded."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in stream:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def wait_for(self, fragment, timeout):
        if any(fragment in line for line in self.seen):
            return True
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                return False
            if line is None:
                return False
            self.seen.append(line)
            if fragment in line:
                return True
        return False


class lobby_client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=READ_TIMEOUT)
        self.sock.settimeout(READ_TIMEOUT)
        self.next_id = 1

    def request(self, kind, payload):
        request_id = self.next_id
        self.next_id += 1
        self.sock.sendall(struct.pack("<IHHI", len(payload), kind, 0, request_id) + payload)
        return request_id

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("the server closed the connection")
            data += chunk
        return data

    def read_frame(self):
        length, kind, _, request_id = struct.unpack("<IHHI", self.read_exact(12))
        return kind, request_id, self.read_exact(length)

    def close(self):
        self.sock.close()


def string(b):
    return struct.pack("<H", len(b)) + b


EMPTY_LIST = b"\x00\x00"


def hello(client, key, name, game_port):
    rid = client.request(MSG_HELLO, struct.pack("<IQ", 1, key) + string(name) + struct.pack("<IHH", 0, 0, game_port))
    kind, got_id, body = client.read_frame()
    if kind != MSG_HELLO_REPLY or got_id != rid:
        raise AssertionError("hello answered with type %d id %d" % (kind, got_id))
    version, address, token, port, _, _ = struct.unpack_from("<IHQHHI", body, 0)
    (name_len,) = struct.unpack_from("<H", body, 22)
    return {"version": version, "address": address, "token": token, "port": port,
            "server_name": body[24:24 + name_len]}


def world_summary(client):
    rid = client.request(MSG_WORLD_SUMMARY_REQUEST, b"")
    kind, got_id, body = client.read_frame()
    if kind != MSG_WORLD_SUMMARY or got_id != rid or len(body) != 196:
        raise AssertionError("world summary answered with type %d id %d, %d bytes" % (kind, got_id, len(body)))
    count = struct.unpack_from("<I", body, 0)[0]
    worlds = {}
    for i in range(count):
        world, rooms, members = struct.unpack_from("<III", body, 4 + 12 * i)
        worlds[world] = (rooms, members)
    return worlds


def room_fields(body):
    """room_id, member_count and self_id of a room record."""
    (self_id,) = struct.unpack_from("<H", body, 4)
    (room_id,) = struct.unpack_from("<Q", body, 26)
    # Four empty attribute lists follow the fixed part of 63 bytes.
    (member_count,) = struct.unpack_from("<H", body, 63 + 4 * 2)
    return room_id, member_count, self_id


def relay_header(src, dst, kind):
    return struct.pack("<HHHHIHBB", RELAY_MAGIC, src, dst, 7, 8, 9, kind, RELAY_VERSION)


def udp_exchange(sock, datagram, target):
    """Sends until a datagram comes back (the server drops, never answers errors)."""
    for _ in range(20):
        sock.sendto(datagram, target)
        try:
            return sock.recvfrom(2048)[0]
        except socket.timeout:
            continue
    return None


def run_lobby_checks(port, output):
    alice, bob = lobby_client(port), lobby_client(port)
    try:
        a = hello(alice, 0x1111, b"alice", 5001)
        check("hello reply", a["version"] == 1 and a["port"] == port and a["server_name"] == SERVER_NAME
              and a["address"] != 0, repr(a))
        b = hello(bob, 0x2222, b"bob", 5002)
        check("distinct virtual addresses", a["address"] != b["address"], "%d %d" % (a["address"], b["address"]))
        check("hello logged", output.wait_for("Server: alice connected (address 10.77.", READ_TIMEOUT))

        worlds = world_summary(alice)
        check("world summary before any room", sorted(worlds) == list(range(1, 17))
              and all(v == (0, 0) for v in worlds.values()), repr(worlds))

        create = struct.pack("<IIIQBQQBBH", 3, 4, 0, 42, 0, 0, 43, 0, 0, 0) + EMPTY_LIST * 4 + b"\x00\x00" + EMPTY_LIST
        rid = alice.request(MSG_CREATE_ROOM, create)
        kind, got_id, body = alice.read_frame()
        room_id, count, self_id = room_fields(body)
        check("room created", kind == MSG_ROOM_REPLY and got_id == rid and room_id >= 1000 and count == 1
              and self_id == 1, "type %d room %d count %d" % (kind, room_id, count))

        rid = bob.request(MSG_JOIN_ROOM, struct.pack("<QBQ", room_id, 0, 0) + EMPTY_LIST)
        kind, got_id, body = bob.read_frame()
        joined_id, count, self_id = room_fields(body)
        check("room joined", kind == MSG_ROOM_REPLY and got_id == rid and joined_id == room_id and count == 2
              and self_id == 2, "type %d count %d self %d" % (kind, count, self_id))
        kind, _, body = bob.read_frame()
        check("joiner introduced to the owner", kind == MSG_SIGNALING
              and struct.unpack_from("<H", body, 11)[0] == a["address"], "type %d" % kind)
        kinds = [alice.read_frame()[0] for _ in range(2)]
        check("owner told of the join", kinds == [MSG_MEMBER_JOINED, MSG_SIGNALING], repr(kinds))
        check("join logged", output.wait_for("Server: bob joined room %d (2 of 4)" % room_id, READ_TIMEOUT))

        worlds = world_summary(bob)
        check("world summary counts the room", worlds.get(3) == (1, 2), repr(worlds.get(3)))

        run_relay_checks(port, a, b)
    finally:
        alice.close()
        bob.close()


def run_relay_checks(port, a, b):
    target = ("127.0.0.1", port)
    ua = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ub = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for s in (ua, ub):
            s.bind(("127.0.0.1", 0))
            s.settimeout(0.5)
        for name, s, player in (("alice", ua, a), ("bob", ub, b)):
            registration = relay_header(player["address"], 0, RELAY_REGISTER) + struct.pack("<QH", player["token"], 0)
            echo = udp_exchange(s, registration, target)
            check("%s registration echoed" % name, echo == registration, repr(echo))
        datagram = relay_header(a["address"], b["address"], RELAY_DATA) + b"game bytes \x00\xff"
        ua.sendto(datagram, target)
        try:
            got = ub.recvfrom(2048)[0]
        except socket.timeout:
            got = None
        check("datagram relayed", got == datagram, repr(got))
        forged = relay_header(a["address"], 0, RELAY_REGISTER) + struct.pack("<QH", a["token"] ^ 1, 0)
        ub.sendto(forged, target)
        try:
            answer = ub.recvfrom(2048)[0]
        except socket.timeout:
            answer = None
        check("wrong token not answered", answer is None, repr(answer))
    finally:
        ua.close()
        ub.close()


def run_many_connections_check(port):
    """More connections than a default select set holds, all served at once."""
    clients = []
    try:
        for _ in range(MANY_CONNECTIONS):
            clients.append(lobby_client(port))
        answered = 0
        for i, c in enumerate(clients):
            c.request(MSG_HELLO, struct.pack("<IQ", 1, 0x9000 + i) + string(b"p%d" % i) + struct.pack("<IHH", 0, 0, 0))
        for c in clients:
            if c.read_frame()[0] == MSG_HELLO_REPLY:
                answered += 1
        check("%d connections served at once" % MANY_CONNECTIONS, answered == MANY_CONNECTIONS,
              "%d answered" % answered)
    finally:
        for c in clients:
            c.close()


def stop_server(process, output):
    process.send_signal(signal.SIGINT)
    try:
        code = process.wait(timeout=STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        code = None
    check("stops on Ctrl+C with exit code 0", code == 0, "exit code %r" % code)


def main():
    wine, exe = sys.argv[1], sys.argv[2]
    held = held_port()  # the claim is kept while the server runs
    port = held.number
    held.hand_over()
    process = subprocess.Popen(["timeout", "-s", "KILL", "300", wine, exe, "--port", str(port)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    output = server_output(process.stdout)
    try:
        started = output.wait_for("Server: listening on TCP and UDP port %d" % port, START_TIMEOUT)
        if check("start-up line", started, "not seen in %.0f s; output: %r" % (START_TIMEOUT, output.seen)):
            try:
                run_lobby_checks(port, output)
                run_many_connections_check(port)
            except (OSError, AssertionError, struct.error) as e:
                check("lobby conversation", False, repr(e))
    finally:
        if process.poll() is None:
            stop_server(process, output)
        held.close()
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
