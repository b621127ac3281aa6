#!/usr/bin/env python3
"""Writes the seed scripts of the relay-model fuzz target into
fuzz/corpus/relay_model/: slots changing hands under readers that hold old
tables, registrations from two ports on two readers, effects applied late."""
import os

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "relay_model")

# The operations of the target, with the bytes each one reads.
def connect(peer=0, wish=0):
    return bytes([0, peer, wish])

def disconnect(conn):
    return bytes([2, conn])

def enter_or_leave(reader):
    return bytes([3, reader])

def publish():
    return bytes([4])

def register(conn, reader, port, latency=5, endpoint=0):
    # shape 1: a port byte and a latency byte follow; the right token
    return bytes([5, conn, reader, 1, port, latency, endpoint])

def data(a, b, reader, endpoint=0, extra=4):
    return bytes([7, a, b, reader, extra, endpoint])

def apply(reader):
    return bytes([9, reader])

def lobby_register(conn, port, latency=6, endpoint=0):
    return bytes([10, conn, 1, port, latency, endpoint])

def lobby_data(a, b, endpoint=0, extra=4):
    return bytes([11, a, b, extra, endpoint])

def late_store(conn, endpoint=0):
    return bytes([12, conn, endpoint])

SEEDS = {
    # Alice leaves while a reader holds her table; Bob takes her slot and
    # address and registers on another reader; her late registration follows.
    "late_registration": connect() + enter_or_leave(0) + disconnect(0) + connect() + register(1, 1, 1)
    + register(0, 0, 0) + late_store(0) + apply(1) + apply(0) + connect(0, 1) + lobby_register(2, 2)
    + lobby_data(2, 1) + data(2, 1, 0) + data(2, 1, 1),
    # One player registers from two ports on two readers; the lobby takes the
    # newer reader's effects first.
    "two_readers": connect() + connect(1, 1) + register(0, 0, 0) + register(0, 1, 1, 7, 1) + apply(1)
    + apply(0) + lobby_register(1, 3) + data(1, 0, 2) + data(0, 1, 2, 1),
    # Slots change hands again and again under readers of three ages.
    "churn": connect() + enter_or_leave(0) + connect(0, 1) + register(0, 1, 0) + register(1, 1, 1)
    + enter_or_leave(2) + disconnect(0) + connect(1) + publish() + register(2, 0, 2) + data(1, 0, 0)
    + data(1, 2, 1) + disconnect(1) + connect(0, 1) + enter_or_leave(1) + register(3, 1, 3)
    + data(3, 2, 2) + apply(0) + apply(2) + apply(1) + lobby_data(2, 3),
}

def main():
    os.makedirs(OUT, exist_ok=True)
    for name, script in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(script)

if __name__ == "__main__":
    main()
