#!/usr/bin/env python3
"""Writes the seeds of the hand-over fuzz target into fuzz/corpus/handover/.
The record of a busy server is made by the target itself (mode 2), so the
seeds stay valid when the layouts change: that record as it is and with a
few bytes changed, a body of empty sections behind a fitting header (mode
1), a bare header (mode 0), and the lists as they travel ahead of a record
(every input is also read as those)."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "handover")

TAGS = [b"TOTL", b"SLOT", b"ROOM", b"RLAY", b"FIGS", b"LIST", b"HOST"]


def edits(*changes):
    return bytes([2]) + b"".join(struct.pack("<IB", at, xor) for at, xor in changes)


def empty_sections():
    return bytes([1, 0]) + b"".join(tag + struct.pack("<Q", 0) for tag in TAGS)


def lists_sent_ahead():
    """The lists as they travel ahead of a record: generation, flags, texts."""
    bans = b"key 0x0000000000000063 by=ops # cheating\naddress 10.1.0.0/16\n"
    allow = b"key 0x0000000000000001\n"
    return (struct.pack("<QB", 7, 1 | 2 | 4) + struct.pack("<Q", len(bans)) + bans +
            struct.pack("<Q", len(allow)) + allow)


def bare_header():
    empty_fnv = 0xCBF29CE484222325
    return bytes([0, 0]) + b"MSHANDOV" + struct.pack("<IIQQQ", 1, 40, 0, 0, empty_fnv)


SEEDS = {
    "busy_server": edits(),
    "busy_server_totals_changed": edits((20, 1), (600, 0x80)),
    "busy_server_slot_changed": edits((14000, 2), (15000, 0xFF)),
    "busy_server_many_changes": edits((3, 1), (9000, 4), (21000, 8), (60000, 1), (200000, 0x10)),
    "empty_sections": empty_sections(),
    "bare_header": bare_header(),
    "lists_sent_ahead": lists_sent_ahead(),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, seed in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
