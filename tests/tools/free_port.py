#!/usr/bin/env python3
"""Prints a port number that is free for both TCP and UDP just now, picked at
random from 20000-32000 or from MATCHSERVER_TEST_PORTS=LOW-HIGH (the same
range as the C++ tests use). Importable: free_port() returns one."""
import os
import random
import socket
import sys

DEFAULT_RANGE = (20000, 32000)


def port_range(text=None):
    """(low, high) from MATCHSERVER_TEST_PORTS, or the default; ValueError when malformed."""
    if text is None:
        text = os.environ.get("MATCHSERVER_TEST_PORTS", "")
    if not text:
        return DEFAULT_RANGE
    try:
        low, high = (int(part) for part in text.split("-"))
    except ValueError:
        low = high = 0
    if not 1024 <= low <= high <= 65535:
        raise ValueError("MATCHSERVER_TEST_PORTS=%s: want LOW-HIGH with 1024 <= LOW <= HIGH <= 65535" % text)
    return low, high


def bindable(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def free_port():
    low, high = port_range()
    for _ in range(200):
        port = random.randint(low, high)
        if bindable(socket.SOCK_STREAM, port) and bindable(socket.SOCK_DGRAM, port):
            return port
    raise RuntimeError("no port free for TCP and UDP in %d-%d" % (low, high))


if __name__ == "__main__":
    try:
        print(free_port())
    except (ValueError, RuntimeError) as e:
        sys.exit(str(e))
