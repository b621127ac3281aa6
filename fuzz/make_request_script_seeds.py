#!/usr/bin/env python3
"""Writes the seed scripts of the structured request fuzz target into
fuzz/corpus/request_script/: lobby sessions in the target's script form
(fuzz/request_script.cpp reads one operation byte, one player byte, then
what that operation takes)."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "request_script")

# Value lengths as fill_list picks them: index << 4 in the entry byte.
LEN_0, LEN_1, LEN_3, LEN_16, LEN_200, LEN_1024 = range(6)


def op(code, player, body=b""):
    return bytes([code, player]) + body


def connect(p, host=None):
    return op(0, p, bytes([p if host is None else host]))


def hello(p):
    return op(5, p, bytes([1, 0, 1]))  # own key, kind 0, no address wish


def read(p):
    return op(3, p, bytes([1]))


def read_part(p, n):
    return op(3, p, bytes([0]) + struct.pack("<H", n))


def time_passes(tenths):
    return op(1, 0, bytes([tenths]))


def bin_list(entries):
    """entries: (key 0..5, length index, fill byte)"""
    out = bytes([len(entries)])
    for key, length, fill in entries:
        out += bytes([length << 4 | key, fill])
    return out


def int_list(entries):
    out = bytes([len(entries)])
    for key, value in entries:
        out += bytes([key, 1, value])
    return out


EMPTY = bin_list([])
NO_INTS = int_list([])
BIG = bin_list([(k, LEN_1024, 0x40 + k) for k in range(6)])


def create(p, world=1, slots=8, handover=True, password=False, room=EMPTY, search=EMPTY, ints=NO_INTS):
    b = world | (0x10 if handover else 0) | (0x80 if password else 0)
    return op(6, p, bytes([b, slots, 5]) + room + EMPTY + search + ints + EMPTY)


def known(index):
    return bytes([index])


def join(p, room_index, right_password=True):
    return op(7, p, bytes([1 | (2 if right_password else 0)]) + known(room_index) + EMPTY)


# The requests below are sent by a player in a room: the first byte keeps it
# on its own room.
OWN = bytes([1])


def update_room(p, attrs=EMPTY, close=False):
    return op(8, p, OWN + bytes([(1 | 4) if close else 8]) + attrs + bytes([9]))


def update_room_search(p, ints, attrs):
    return op(9, p, OWN + ints + attrs + EMPTY)


def update_member(p, member_index, self_update, attrs=EMPTY):
    return op(10, p, known(member_index) + bytes([1 if self_update else 0, 3]) + attrs)


def set_room_params(p):
    return op(11, p, OWN + bytes([1, 2]) + struct.pack("<H", 3))


def get_member(p, member_index):
    return op(12, p, known(member_index))


def kick(p, member_index):
    return op(13, p, known(member_index))


def get_room(p, room_index):
    return op(14, p, bytes([1]) + known(room_index))


def search(p, world=0, ints=(), bins=()):
    """ints: (op, key, value); bins: (op, key, length index 0..3, fill)"""
    out = bytes([world | 0x10, 0 + 1, 10, len(ints)])
    for o, key, value in ints:
        out += bytes([o, key, value])
    out += bytes([len(bins)])
    for o, key, length, fill in bins:
        out += bytes([o, key, length, fill])
    return op(15, p, out)


def room_data(p, mode, targets=()):
    out = OWN + bytes([mode, 7, len(targets)])
    for t in targets:
        out += known(t)
    return op(16, p, out + bytes([1]))


def players(*ps):
    return b"".join(connect(p) + hello(p) for p in ps)


SEEDS = {
    "lobby": players(0, 1, 2)
    + create(0, room=bin_list([(1, LEN_3, 0x61)]), search=bin_list([(2, LEN_3, 0x62)]), ints=int_list([(1, 5)]))
    + read(0) + join(1, 0) + join(2, 0) + read(0) + read(1) + read(2)
    + update_member(1, 1, True, bin_list([(3, LEN_16, 0x63)])) + update_room(0, bin_list([(1, LEN_1, 0x64)]))
    + update_room_search(0, int_list([(1, 7)]), bin_list([(2, LEN_1, 0x65)])) + set_room_params(0)
    + get_member(2, 1) + update_member(0, 2, False) + room_data(0, 1) + room_data(1, 2, (0, 2))
    + read(0) + read(1) + read(2) + kick(0, 2) + read(0) + read(1) + read(2) + get_room(1, 0),
    "lagging": players(0, 1, 2)
    + create(0, room=BIG, search=BIG) + read(0) + join(1, 0) + join(2, 0) + read(0) + read(1) + read(2)
    + b"".join(update_room(0, bin_list([(k % 6, LEN_1024, k)])) + read(0) + read(2)
               + (read_part(1, 3000) if k % 10 == 9 else b"")
               + (time_passes(12) + time_passes(12) if k in (24, 36) else b"") for k in range(48))
    + b"".join(update_member(2, 2, True, bin_list([(k % 6, LEN_1024, k)])) + read(0) + read(2) for k in range(8))
    + time_passes(200) + read(1),
    "full": players(0, 1) + create(0) + read(0) + join(1, 0) + connect(3) + op(2, 0xF1) + connect(4) + connect(5)
    + hello(4) + read(0) + op(17, 1, bytes([4]) + OWN) + create(1) + read(1) + search(0) + read(0),
    "search": players(0, 1, 2, 3)
    + create(0, world=1, search=bin_list([(2, LEN_3, 0x61)]), ints=int_list([(1, 3)])) + read(0)
    + create(1, world=2, search=bin_list([(2, LEN_1, 0x61)]), ints=int_list([(1, 9)])) + read(1)
    + create(2, world=2, handover=False, password=True) + read(2)
    + search(3) + search(3, world=2) + search(3, ints=[(3, 1, 5)]) + search(3, ints=[(6, 1, 5), (2, 4, 0)])
    + search(3, bins=[(1, 2, 2, 0x61)]) + search(3, bins=[(2, 2, 1, 0x61), (1, 5, 0, 0)])
    + read(3) + join(3, 1, right_password=False) + join(3, 2, right_password=False) + read(3),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
