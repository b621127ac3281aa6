#!/usr/bin/env python3
"""Writes the seed corpora of the wire decoder fuzz targets from the byte
examples of the protocol. Run from anywhere; rewrites fuzz/corpus/<target>/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v)
def u64(v): return struct.pack('<Q', v)


def bin_list(entries):
    out = u16(len(entries))
    for key, value in entries:
        out += u16(key) + u32(len(value)) + value
    return out


def int_list(entries):
    return u16(len(entries)) + b''.join(u16(k) + u32(v) for k, v in entries)


def member(name=b'', attrs=(), member_id=1):
    numbers = u16(member_id) + u16(0x0102) + u16(3658) + bytes([0, 2]) + u32(0x80000000) + u32(1) + u32(30)
    numbers += u64(0x1122334455667788) + u64(63_900_000_000_000_000)
    return numbers + u16(len(name)) + name + bin_list(list(attrs))


def room(members=(), attrs=(), ints=(), search_attrs=()):
    head = u16(1) + u16(1) + u16(0) + u32(3) + u32(8) + u32(0x80000000)
    head += u64(7) + u64(1000) + u64(9) + u64((1 << len(members)) - 1) + u64(0) + bytes([0, 1, 2]) + u16(3)
    return head + bin_list(list(attrs)) + bin_list([]) + bin_list(list(search_attrs)) + int_list(list(ints)) + \
        u16(len(members)) + b''.join(members)


def search(ints=(), bins=()):
    out = u32(3) + u32(0) + u32(20) + u32(0x40000000) + u32(0)
    out += u16(len(ints)) + b''.join(bytes([op]) + u16(k) + u32(v) for op, k, v in ints)
    out += u16(len(bins)) + b''.join(bytes([op]) + u16(k) + u32(len(v)) + v for op, k, v in bins)
    return out


def string(text):
    return u16(len(text)) + text


def frame(msg_type, payload, request_id=0):
    return u32(len(payload)) + u16(msg_type) + u16(0) + u32(request_id) + payload


def client_stream(piece, *frames):
    """A stream the client reads, fed to it in pieces of `piece` bytes (0: whole)."""
    return bytes([piece]) + b''.join(frames)


HELLO_REPLY = u32(1) + u16(0x0102) + u64(0x1122334455667788) + u16(7788) + u16(1) + u32(1) + \
    string(b'Vantrel PC match server')
SIGNALING = u64(1000) + u16(2) + bytes([1]) + u16(0x0103) + u16(5000) + u32(60)

SEEDS = {
    'frame_header': {
        'empty_frame': bytes.fromhex('000000000300000007000000'),
        'max_payload': u32(0x40000) + u16(12) + u16(0xffff) + u32(5),
        'too_long': u32(0x40001) + u16(1) + u16(0) + u32(1),
        'with_reads': u32(6) + u16(1) + u16(0) + u32(9) + bytes([0, 0, 1, 0, 6, 17, 5, 1]) + u16(20) + b'A' * 20,
    },
    'lists': {
        'empty': u16(0) + u16(0),
        'two_same_keys': bin_list([(5, b'first'), (5, b'second')]) + int_list([(7, 4), (8, 0xffffffff)]),
        'count_nine': u16(9) + b'\0' * 60,
        'long_value': bin_list([(1, b'a'), (2, b'x' * 1025)]),
        'full_value': bin_list([(1, b'v' * 1024)]) + int_list([(i, i) for i in range(8)]),
    },
    'member': {
        'empty': member(),
        'named': member(b'Kit', [(9, b'v')]),
        'long_name': member(b'ABCDEFGHIJKLMNOPQRST', [(4, b'ok')]),
        'nul_in_name': member(b'ab\0cd'),
    },
    'room': {
        'empty': room(),
        'three_members': room([member(b'a', member_id=1), member(b'bb', member_id=2), member(b'ccc', member_id=3)],
                              attrs=[(1, b'room')], ints=[(7, 3)], search_attrs=[(2, b'abc')]),
        'seventeen': room()[:-2] + u16(17) + member() * 17,
        'cut_third': room([member(b'a'), member(b'b'), member(b'c')])[:-20],
    },
    'search': {
        'empty': b'\0' * 24,
        'filters': search([(1, 7, 0), (3, 7, 4), (9, 1, 1)], [(1, 2, b'abc'), (2, 2, b'')]) + room(),
        'nine_ints': b'\0' * 20 + u16(9) + b'\0' * 70,
        'long_value': b'\0' * 22 + u16(1) + bytes([1]) + u16(2) + u32(1025) + b'v' * 1025,
    },
    'client_decoders': {
        'lobby_replies': client_stream(
            0, frame(2, HELLO_REPLY, 1), frame(4, u32(0x80550C03) + string(b'hello first'), 2),
            frame(6, u32(16) + b''.join(u32(w) + u32(w % 3) + u32(w % 5) for w in range(1, 17)), 3),
            frame(24, u32(1000), 4), frame(16, member(b'Kit', [(9, b'v')]), 5), frame(3, b'', 6)),
        'room_replies': client_stream(
            7, frame(9, room([member(b'a', member_id=1), member(b'bb', member_id=2)], attrs=[(1, b'room')]), 1),
            frame(12, u32(0) + u32(2) + u32(2) + room() + room([member(b'c')]), 2)),
        'events': client_stream(
            1, frame(256, u64(1000) + member(b'bob', member_id=2) + bytes([1]) + u32(0)),
            frame(257, u64(1000) + member(b'bob', member_id=2) + bytes([4]) + u32(0)),
            frame(258, u64(1000) + bytes([2]) + u32(0)), frame(259, u64(1000) + bytes([1]) + u32(0)),
            frame(260, u64(1000) + u16(1) + u16(2) + bytes([1, 1]) + u64(99) + u32(0)),
            frame(261, u64(1000) + u32(0x80000000) + room()), frame(262, u64(1000) + member(b'ann')),
            frame(263, u64(1000) + u16(1) + bytes([0, 7]) + u32(3) + b'abc'), frame(264, SIGNALING)),
        'cut_payloads': client_stream(
            3, frame(2, HELLO_REPLY[:-4]), frame(264, SIGNALING[:-1]), frame(12, u32(0) + u32(9) + u32(9) + room()),
            frame(263, u64(1) + u16(1) + bytes([0, 0]) + u32(50) + b'short')),
        'broken_stream': client_stream(5, frame(24, u32(7)), u32(0x40001) + u16(2) + u16(0) + u32(1) + b'\0' * 8),
    },
    'relay_header': {
        'data': bytes.fromhex('5652020104030000000000000000' '0001'),
        'register': bytes.fromhex('5652020100000000000000000000' '0101') + u64(0x0123456789abcdef),
        'bad_version': bytes.fromhex('5652020104030000000000000000' '0002'),
        'short': bytes.fromhex('565202010403000000000000000000'),
    },
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
