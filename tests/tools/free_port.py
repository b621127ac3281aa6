#!/usr/bin/env python3
"""Prints a port number that is free for both TCP and UDP on 127.0.0.1."""
import socket
import sys

for _ in range(50):
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 0))
    port = tcp.getsockname()[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        udp.bind(("0.0.0.0", port))
    except OSError:
        continue
    finally:
        udp.close()
        tcp.close()
    print(port)
    sys.exit(0)
sys.exit("no free port found")
