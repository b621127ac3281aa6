#!/usr/bin/env python3
"""The host's view against a known load, across network namespaces: one
player behind a link that delays every frame by a known time each way, one on
a plain link, and a server with its metrics listener. The server's /status
must read back a round-trip time near the delay for the far player and a
short one for the near player, /metrics must bucket them apart, and the
datagrams the far player sends wrong must show in its drop counts, reason by
reason, beside the ones the relay carried.

Exit 0 passed, 1 failed, 77 skipped (cannot make namespaces or TAP devices
here; under CI a skip is a failure).

Usage: host_view_test.py PATH_TO_MATCHSERVER
"""
import json
import os
import socket
import sys
import time
import types
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
import delay_line  # noqa: E402
import faults_test as game  # noqa: E402
import lab as lablib  # noqa: E402

METRICS = f"{game.SERVER}:9188"
DELAY_MS = 50  # each way: a round trip of 100 ms
# TCP's samples include the player's delayed ACK (its kernel holds an ACK for
# a while to send it with the next request): tens of milliseconds at worst.
RTT_LOW_MS, RTT_HIGH_MS = 90, 170
NEAR_RTT_HIGH_MS = 50
WAIT_S = 15
UNKNOWN_ADDRESS = 0x7777

# What the far player sends wrong, before and after it registers.
WRONG = {"bad_token": 3, "unregistered_sender": 2, "unknown_receiver": 4, "wrong_endpoint": 5}
GOOD = 6


def fetch(host, path):
    with lablib.inside(host.ns):
        with urllib.request.urlopen(f"http://{METRICS}{path}", timeout=5) as r:
            return r.read().decode()


def status_of(host):
    return json.loads(fetch(host, "/status"))


def player_named(status, name):
    for p in status["players"]:
        if p["name"] == name:
            return p
    raise AssertionError(f"{name} is not in /status")


def register(player, udp):
    """Registers the player's endpoint; how many registrations it took."""
    datagram = game.registration(player, udp)
    udp.settimeout(1.0)
    for tries in range(1, 6):
        udp.sendto(datagram, (game.SERVER, game.PORT))
        try:
            if udp.recvfrom(2048)[0] == datagram:
                return tries
        except socket.timeout:
            pass
    raise AssertionError(f"{player.name}: registration not echoed")


def check_rtt(near_host, far, near):
    # Each reply is acknowledged with the next request, so each of the
    # server's samples is one trip through the delay line each way.
    for player in (far, near):
        for _ in range(20):
            player.world_summary()
    status = status_of(near_host)
    far_rtt = player_named(status, far.name)["link"]["rtt_ms"]
    near_rtt = player_named(status, near.name)["link"]["rtt_ms"]
    game.note(f"RTT read back: far player {far_rtt:.1f} ms (link delay {2 * DELAY_MS} ms a round trip), "
              f"near player {near_rtt:.2f} ms")
    game.check(RTT_LOW_MS <= far_rtt <= RTT_HIGH_MS, f"far player's RTT {far_rtt} ms, expected about {2 * DELAY_MS}")
    game.check(near_rtt < NEAR_RTT_HIGH_MS, f"near player's RTT {near_rtt} ms")
    metrics = fetch(near_host, "/metrics")
    for line in ('matchserver_player_rtt_seconds_bucket{le="0.05"} 1',
                 'matchserver_player_rtt_seconds_bucket{le="0.25"} 2',
                 "matchserver_player_rtt_seconds_count 2"):
        game.check(line in metrics.splitlines(), f"/metrics lacks {line}")


def send_wrong_and_right(far_host, far, near, far_udp, near_udp):
    """Returns the registrations each made."""
    wrong_token = game.registration(far, far_udp)
    wrong_token = wrong_token[:16] + bytes([wrong_token[16] ^ 1]) + wrong_token[17:]
    to = (game.SERVER, game.PORT)
    for _ in range(WRONG["bad_token"]):
        far_udp.sendto(wrong_token, to)
    for i in range(WRONG["unregistered_sender"]):
        far_udp.sendto(game.relay_datagram(far, near, i), to)
    registrations = {far.name: register(far, far_udp), near.name: register(near, near_udp)}
    unknown = types.SimpleNamespace(address=UNKNOWN_ADDRESS)
    for i in range(WRONG["unknown_receiver"]):
        far_udp.sendto(game.relay_datagram(far, unknown, i), to)
    elsewhere = far_host.udp()
    for i in range(WRONG["wrong_endpoint"]):
        elsewhere.sendto(game.relay_datagram(far, near, i), to)
    elsewhere.close()
    for i in range(GOOD):
        far_udp.sendto(game.relay_datagram(far, near, 100 + i), to)
    near_udp.settimeout(5)
    for i in range(GOOD):
        data, _ = near_udp.recvfrom(2048)
        game.check(data == game.relay_datagram(far, near, 100 + i), f"relayed datagram {i} differs")
    return registrations


def check_drops(near_host, far, near, registrations):
    size = len(game.relay_datagram(far, near, 0))
    expected_far = {"dropped_by_reason": WRONG, "dropped": sum(WRONG.values()), "sent_datagrams": GOOD,
                    "sent_bytes": GOOD * size, "received_datagrams": 0, "registrations": registrations[far.name]}
    expected_near = {"dropped": 0, "sent_datagrams": 0, "received_datagrams": GOOD, "received_bytes": GOOD * size,
                     "registrations": registrations[near.name]}
    deadline = time.monotonic() + WAIT_S
    while True:
        status = status_of(near_host)
        got_far = {k: player_named(status, far.name)[k] for k in expected_far}
        got_near = {k: player_named(status, near.name)[k] for k in expected_near}
        if got_far == expected_far and got_near == expected_near:
            break
        game.check(time.monotonic() < deadline,
                   f"figures: far {got_far}, near {got_near}; expected far {expected_far}, near {expected_near}")
        time.sleep(0.2)
    game.note(f"far player's drops by reason read back as sent: {got_far['dropped_by_reason']}, "
              f"{GOOD} relayed")


def run(lab, binary):
    server_host = lab.add_host("hvs", game.SERVER)
    process = lab.start(server_host, [binary, "--port", str(game.PORT), "--quiet", "--metrics", METRICS])
    console = lablib.Console(process)
    line = delay_line.add_delayed_host(lab, "hvf", "10.250.0.71", DELAY_MS)
    try:
        near_host = lab.add_host("hvn", "10.250.0.72")
        deadline = time.monotonic() + 10
        while True:
            try:
                status_of(near_host)
                break
            except OSError:
                game.check(time.monotonic() < deadline, "the metrics listener did not answer")
                time.sleep(0.1)
        far = game.Player(line.host, 0x7101, "far").hello()
        near = game.Player(near_host, 0x7102, "near").hello()
        near.join(far.create_room())
        check_rtt(near_host, far, near)
        far_udp, near_udp = line.host.udp(), near_host.udp()
        registrations = send_wrong_and_right(line.host, far, near, far_udp, near_udp)
        check_drops(near_host, far, near, registrations)
        for s in (far.sock, near.sock, far_udp, near_udp):
            s.close()
    finally:
        line.close()
    return game.stop_server(process, console)


def main():
    binary = sys.argv[1]
    try:
        lablib.check_available()
        delay_line.check_available()
    except (lablib.Unavailable, delay_line.Unavailable) as why:
        if os.environ.get("CI"):
            print(f"FAILED: under CI the namespace tests must run: {why}")
            return 1
        print(f"SKIPPED: {why}")
        return 77
    lab = lablib.Lab()
    try:
        problems = run(lab, binary)
    except AssertionError as failure:
        problems = [str(failure)]
    finally:
        lab.close()
    for p in problems:
        print("FAILED: " + p)
    if not problems:
        print("ok: host view against a delayed link and a sender's wrong datagrams")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
