#!/usr/bin/env python3
"""A short scripted matchserver session over raw sockets, standard library only.

Two players say hello; A asks for the world summary, tries to join a room that
does not exist, creates a room (sent in two TCP segments) and registers its UDP
endpoint, then relays one datagram to itself; B joins A's room. A then sends
requests with short payloads that the server reads as 0, and a third player
sends three that the server refuses (values over 1,024 bytes, a short hello). Every read has a time-out. The values the
server handed out are printed as JSON, so a caller can compare them with what a
decoder shows for the same traffic.

Usage: session.py PORT
"""
import json
import socket
import struct
import sys
import time

TIMEOUT = 5.0
HOST = "127.0.0.1"


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=TIMEOUT)
        self.sock.settimeout(TIMEOUT)
        # One frame a segment: the capture is checked packet by packet.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.events = []

    def send(self, msg_type, request_id, payload=b"", split=None):
        frame = struct.pack("<IHHI", len(payload), msg_type, 0, request_id) + payload
        if split is None:
            self.sock.sendall(frame)
            # Frames sent back to back could still share a segment when the
            # first waits in the socket; a short pause keeps them apart.
            time.sleep(0.02)
            return
        # Two TCP segments, so a decoder has to reassemble the frame.
        self.sock.sendall(frame[:split])
        time.sleep(0.2)
        self.sock.sendall(frame[split:])

    def read_frame(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 12:
                length, msg_type, _, request_id = struct.unpack_from("<IHHI", self.buf)
                if len(self.buf) >= 12 + length:
                    payload = self.buf[12 : 12 + length]
                    self.buf = self.buf[12 + length :]
                    return msg_type, request_id, payload
            if time.monotonic() > deadline:
                raise TimeoutError("no complete frame from the server")
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("server closed the connection")
            self.buf += chunk

    def reply(self, request_id):
        """The reply to request_id; events that come first are kept."""
        for _ in range(64):
            msg_type, rid, payload = self.read_frame()
            if msg_type >= 256:
                self.events.append((msg_type, payload))
                continue
            if rid != request_id:
                raise RuntimeError(f"reply for request {rid}, expected {request_id}")
            return msg_type, payload
        raise RuntimeError("too many frames without the reply")

    def event(self, wanted):
        for i, (msg_type, payload) in enumerate(self.events):
            if msg_type == wanted:
                del self.events[i]
                return payload
        for _ in range(64):
            msg_type, _, payload = self.read_frame()
            if msg_type == wanted:
                return payload
            self.events.append((msg_type, payload))
        raise RuntimeError(f"no event {wanted}")


def string(text):
    data = text.encode()
    return struct.pack("<H", len(data)) + data


def read_string(payload, pos):
    (n,) = struct.unpack_from("<H", payload, pos)
    return payload[pos + 2 : pos + 2 + n].decode(errors="replace"), pos + 2 + n


def hello(conn, request_id, key, name, game_port):
    conn.send(1, request_id, struct.pack("<IQ", 1, key) + string(name) + struct.pack("<IHH", 0, 0, game_port))
    msg_type, p = conn.reply(request_id)
    if msg_type != 2:
        raise RuntimeError(f"hello answered with type {msg_type}")
    version, vaddr, token, port, _, _ = struct.unpack_from("<IHQHHI", p)
    server_name, _ = read_string(p, 22)
    return {"version": version, "virtual_address": vaddr, "relay_token": token, "server_port": port,
            "server_name": server_name}


def create_room_payload():
    room_attrs = struct.pack("<HHI", 1, 1, 3) + b"abc"
    empty = struct.pack("<H", 0)
    return (struct.pack("<IIIQBQQBBH", 3, 4, 0x80000000, 77, 0, 0, 88, 1, 2, 3)
            + room_attrs + empty + empty + empty + empty)


def udp_roundtrip(sock, datagram, port):
    sock.sendto(datagram, (HOST, port))
    data, _ = sock.recvfrom(65536)
    return data


def main():
    port = int(sys.argv[1])
    out = {}
    a = Conn(port)
    out["a"] = hello(a, 1, 0x1122334455667788, "alice", 5000)

    a.send(5, 2)
    msg_type, _ = a.reply(2)
    if msg_type != 6:
        raise RuntimeError("world summary missing")

    a.send(8, 3, struct.pack("<QBQH", 424242, 0, 0, 0))
    msg_type, p = a.reply(3)
    code, = struct.unpack_from("<I", p)
    out["error_code"], out["error_text"] = code, read_string(p, 4)[0]

    a.send(7, 4, create_room_payload(), split=20)
    msg_type, p = a.reply(4)
    if msg_type != 9:
        raise RuntimeError(f"create_room answered with type {msg_type}")
    out["room_id"], = struct.unpack_from("<Q", p, 26)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(TIMEOUT)
    udp.bind((HOST, 0))
    vaddr = out["a"]["virtual_address"]
    register = struct.pack("<HHHHIHBB", 0x5256, vaddr, 0, 0, 0, 0, 1, 1)
    register += struct.pack("<QHI", out["a"]["relay_token"], udp.getsockname()[1], 40)
    for attempt in range(5):
        try:
            echo = udp_roundtrip(udp, register, port)
            break
        except socket.timeout:
            if attempt == 4:
                raise
    if echo != register:
        raise RuntimeError("registration echo differs")
    data = struct.pack("<HHHHIHBB", 0x5256, vaddr, vaddr, 7, 8, 9, 0, 1) + b"ping"
    if udp_roundtrip(udp, data, port) != data:
        raise RuntimeError("relayed datagram differs")
    out["udp_port"] = udp.getsockname()[1]

    b = Conn(port)
    out["b"] = hello(b, 1, 0x99AABBCCDDEEFF00, "bob", 5002)
    b.send(8, 2, struct.pack("<QBQH", out["room_id"], 0, 0, 0))
    msg_type, _ = b.reply(2)
    if msg_type != 9:
        raise RuntimeError(f"join answered with type {msg_type}")
    a.event(256)
    a.event(264)
    b.event(264)

    # Short payloads the server reads missing fields of as 0, each answered.
    for rid, msg_type, payload, want in ((20, 23, struct.pack("<Q", 0), 24), (21, 28, b"", 3),
                                         (22, 20, struct.pack("<Q", out["room_id"]), 3), (23, 13, b"", 12)):
        a.send(msg_type, rid, payload)
        got, _ = a.reply(rid)
        if got != want:
            raise RuntimeError(f"short request {msg_type} answered with type {got}")

    # Requests the server refuses: a list value and a search filter over 1,024
    # bytes, and a hello that ends inside its fields.
    c = Conn(port)
    out["c"] = hello(c, 1, 0x0102030405060708, "carol", 5004)
    long_value = struct.pack("<HHI", 1, 1, 1025) + b"v" * 1025
    empty = struct.pack("<H", 0)
    c.send(7, 2, struct.pack("<IIIQBQQBBH", 1, 2, 0, 0, 0, 0, 0, 0, 0, 0) + long_value + empty * 4)
    c.send(11, 3, struct.pack("<IIIIIH", 0, 0, 0, 0, 0, 0) + struct.pack("<HBHI", 1, 1, 1, 1025) + b"f" * 1025)
    c.send(1, 4, struct.pack("<IQ", 1, 7))
    out["refusals"] = []
    for rid in (2, 3, 4):
        msg_type, p = c.reply(rid)
        out["refusals"].append(read_string(p, 4)[0] if msg_type == 4 else f"type {msg_type}")

    c.sock.close()
    b.sock.close()
    a.sock.close()
    udp.close()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
