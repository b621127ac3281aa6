#!/usr/bin/env python3
"""UDP burst loss at the server's socket: 256 players, each with a registered
endpoint, all send relay datagrams at once; the server host's RcvbufErrors
(/proc/net/snmp, inside its own network namespace, so no other traffic
counts) tells how many the UDP receive buffer could not hold. Prints figures;
asserts nothing. Needs root (network namespaces of its own, removed at the end).

Usage: udp_burst.py PATH_TO_MATCHSERVER [ROUNDS] [PER_PLAYER] [SIZE]
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "netns"))
import faults_test as ft  # noqa: E402
import lab as lablib  # noqa: E402

PLAYERS = 255  # every slot but one: the last is left for nobody


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    per_player = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 1200
    try:
        lablib.check_available()
    except lablib.Unavailable as why:
        print(f"SKIPPED: {why}")
        return 0
    lab = lablib.Lab()
    try:
        server_host = lab.add_host("srv", ft.SERVER)
        crowd = lab.add_host("crowd", "10.250.0.2")
        process = lab.start(server_host, [binary, "--port", str(ft.PORT), "--quiet"])
        console = lablib.Console(process)
        if console.wait_for("listening on TCP and UDP port", 10) is None:
            print("the server did not start")
            return 1
        players, sockets = [], []
        for i in range(PLAYERS):
            p = ft.Player(crowd, 0x7000 + i, f"burst-{i}").hello()
            u = crowd.udp()
            ft.register_udp(p, u)
            players.append(p)
            sockets.append(u)
        # Each player's datagrams go to the next player: every one is relayed.
        bursts = []
        for i, p in enumerate(players):
            to = players[(i + 1) % PLAYERS]
            bursts.append(struct.pack("<HHHHIHBB", ft.RELAY_MAGIC, p.address, to.address, 0, 0, 0, 0, 1)
                          + bytes(size - 16))
        total_lost = total_sent = 0
        for r in range(rounds):
            before = server_host.snmp("Udp", "RcvbufErrors")
            send_before = server_host.snmp("Udp", "SndbufErrors")
            for _ in range(per_player):
                for u, datagram in zip(sockets, bursts):
                    u.sendto(datagram, (ft.SERVER, ft.PORT))
            time.sleep(1.0)
            lost = server_host.snmp("Udp", "RcvbufErrors") - before
            send_lost = server_host.snmp("Udp", "SndbufErrors") - send_before
            sent = PLAYERS * per_player
            total_lost += lost
            total_sent += sent
            print(f"round {r + 1}: {sent} datagrams of {size} bytes at once, {lost} lost at the receive buffer, "
                  f"{send_lost} at the send buffer")
            for u in sockets:  # empty the players' own buffers for the next round
                u.setblocking(False)
                try:
                    while u.recv(65536):
                        pass
                except BlockingIOError:
                    pass
        print(f"total: {total_lost} of {total_sent} lost ({100.0 * total_lost / total_sent:.1f}%)")
        print(f"server socket: {server_host.run('ss', '-uamn', 'sport', '=', str(ft.PORT)).strip()}")
    finally:
        lab.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
