#!/usr/bin/env python3
"""Writes the seed scripts of the request-path fuzz target into
fuzz/corpus/request_path/: small lobby sessions in the target's script form."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "request_path")


def op(code, conn, body=b""):
    return bytes([code, conn]) + body


def connect(c, host=0):
    return op(0, c, bytes([host]))


def hello(c, key):
    # version ok, key, name byte, kind, no wish, game port, request id
    return op(3, c, bytes([1, key, ord("a") + c, 0, 0]) + struct.pack("<HH", 5000 + c, 1))


def request(c, msg_type, payload, rid=7):
    return op(4, c, bytes([msg_type]) + struct.pack("<H", len(payload)) + payload + struct.pack("<H", rid))


def empty_list():
    return struct.pack("<H", 0)


def bin_list(entries):
    out = struct.pack("<H", len(entries))
    for key, value in entries:
        out += struct.pack("<HI", key, len(value)) + value
    return out


def create_room(slots=4, flags=0x80000000, password=None):
    p = struct.pack("<IIIQ", 1, slots, flags, 99)
    p += struct.pack("<BQ", 1 if password else 0, password or 0)
    p += struct.pack("<QBBH", 5, 1, 2, 3)
    p += bin_list([(1, b"map")]) + empty_list() + bin_list([(2, b"abc")])
    p += struct.pack("<HHI", 1, 7, 3)  # int_list with one entry
    p += empty_list()
    return p


def join_room(room_id=1000, password=None):
    return struct.pack("<QBQ", room_id, 1 if password else 0, password or 0) + empty_list()


def search(world=0):
    return struct.pack("<IIIIIHH", world, 0, 0, 0, 0, 0, 0)


def register(c, port=6000):
    return op(5, c, bytes([1]) + struct.pack("<H", port) + bytes([40, 6]))


def data(c, to):
    return op(6, c, bytes([to, 8, 1]))


def read(c):
    return op(8, c)


SEEDS = {
    "hello_two": connect(0) + hello(0, 1) + connect(1) + hello(1, 2) + read(0) + read(1),
    "lobby_round": connect(0) + hello(0, 1) + connect(1) + hello(1, 2) + connect(2, 1) + hello(2, 3)
    + request(0, 7, create_room()) + request(1, 8, join_room()) + request(2, 8, join_room())
    + request(2, 11, search()) + request(1, 10, struct.pack("<Q", 1000)) + request(0, 21, struct.pack("<QH", 1000, 3))
    + read(0) + read(1) + read(2),
    "relay": connect(0) + hello(0, 1) + connect(1) + hello(1, 2) + register(0) + register(1) + data(0, 1)
    + data(1, 0) + request(0, 7, create_room(2)) + request(1, 8, join_room()) + register(1, 6001),
    "reconnect": connect(0) + hello(0, 1) + request(0, 7, create_room(flags=0)) + connect(1) + hello(1, 1)
    + connect(2, 2) + hello(2, 1),
    "password": connect(0) + hello(0, 1) + request(0, 7, create_room(password=1234)) + connect(1) + hello(1, 2)
    + request(1, 8, join_room(password=1)) + request(1, 8, join_room(password=1234)),
    "room_data": connect(0) + hello(0, 1) + connect(1) + hello(1, 2) + request(0, 7, create_room())
    + request(1, 8, join_room())
    + request(0, 22, struct.pack("<QBBHH", 1000, 2, 9, 1, 2) + struct.pack("<I", 3) + b"xyz"),
}

os.makedirs(OUT, exist_ok=True)
for name, body in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(body)
