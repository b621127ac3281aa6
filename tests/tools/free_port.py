#!/usr/bin/env python3
"""Ports for tests that run in parallel, picked at random from 20000-32000 or
from MATCHSERVER_TEST_PORTS=LOW-HIGH, and held the way tests/port_range.h
holds them: a TCP and a UDP socket bound to the port on all interfaces without
listening (nobody else binds it, a connection is refused), and a claim, an
abstract Unix socket named after the port, that every picker of the tests
respects and the kernel frees when its holder exits. hand_over() closes the
two bound sockets so a server can bind the port and keeps the claim.

    port = held_port()          # port.number
    port.hand_over()            # just before a server binds it
    ...
    port.close()                # or use it as a context manager

As a command, `free_port.py exec PROGRAM ARGS...` replaces "{port}" in ARGS by
a held port, hands it over and execs PROGRAM, which inherits the claim and so
holds it for as long as it runs.
"""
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


def claim_name(port):
    """The claim's name, shared with tests/port_range.h."""
    return "matchserver-test-port-%d" % port


class held_port:
    def __init__(self):
        low, high = port_range()
        self.claim = self.tcp = self.udp = None
        for _ in range(200):
            self.number = random.randint(low, high)
            if self._take():
                return
        raise RuntimeError("no port of %d-%d could be held for TCP and UDP" % (low, high))

    def _take(self):
        """Claim first, so a port another test handed to its server is skipped."""
        try:
            self.claim = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.claim.bind("\0" + claim_name(self.number))
            # No SO_REUSEADDR: with it, a server's socket could share the port.
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.tcp.bind(("0.0.0.0", self.number))
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind(("0.0.0.0", self.number))
            return True
        except OSError:
            self.close()
            return False

    def hand_over(self):
        """Closes the bound sockets so a server can bind the port; the claim stays."""
        for s in (self.tcp, self.udp):
            if s is not None:
                s.close()
        self.tcp = self.udp = None

    def close(self):
        self.hand_over()
        if self.claim is not None:
            self.claim.close()
            self.claim = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def exec_with_port(argv):
    port = held_port()
    port.hand_over()
    os.set_inheritable(port.claim.fileno(), True)
    os.execvp(argv[0], [a.replace("{port}", str(port.number)) for a in argv])


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "exec":
        sys.exit("usage: free_port.py exec PROGRAM ARGS... (\"{port}\" in ARGS is replaced by the port)")
    try:
        exec_with_port(sys.argv[2:])
    except (ValueError, RuntimeError, OSError) as e:
        sys.exit(str(e))
