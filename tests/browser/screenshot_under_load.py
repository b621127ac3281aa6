#!/usr/bin/env python3
"""Makes the screenshot of the status page under load that the docs show.
Not a test: run it by hand, as root, after `make release`:

    sudo tests/browser/screenshot_under_load.py build/bin docs/status-page.png

In network namespaces of its own (the lab of tests/netns) it starts a
matchserver with its metrics on the server namespace's loopback, 32
load-generator players relaying in groups of 16 at 30 Hz, and a room of named
players on links of their own: one 90 ms away each way, one 30 ms, one on the
LAN, one named in markup that keeps sending datagrams from an endpoint it
never registered, and one that reads room data more slowly than it comes
(which the server drops in time, and counts).
Chromium, in the server namespace, watches the page for 50 s, then takes
the screenshot. Everything it starts is stopped at the end.
"""
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "netns"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
import browser as chromium  # noqa: E402
import delay_line  # noqa: E402
import faults_test as game  # noqa: E402
import lab as lablib  # noqa: E402

WATCH_S = 50
LOAD_MS = 60000  # the load generator's longest run: it outlasts the watch
METRICS = "127.0.0.1:9188"
TICK_S = 0.2
ROOM_DATA_BYTES = 2300  # a tick, to each member
SLOW_READ_BYTES = 1000
SLOW_READ_S = 0.5


def keep_busy(stop, players, udp, spoofer):
    """Requests (fresh RTT samples), datagrams, the spoofer's wrong ones and
    room data a little faster than the slow reader takes it, until `stop`;
    bounded by WATCH_S + 30 s in any case."""
    far, lagged, lan, spoof = players
    to = (game.SERVER, game.PORT)
    deadline = time.monotonic() + WATCH_S + 30
    tick = 0
    while not stop.is_set() and time.monotonic() < deadline:
        tick += 1
        for p in players:
            p.world_summary()
        for src, dst in ((far, lan), (lan, far), (lagged, lan), (spoof, lan)):
            udp[src.name].sendto(game.relay_datagram(src, dst, tick), to)
        spoofer.sendto(game.relay_datagram(spoof, lan, tick), to)  # from an endpoint never registered
        lan.send_room_data(b"z" * ROOM_DATA_BYTES)
        time.sleep(TICK_S)


def read_slowly(stop, sock):
    """SLOW_READ_BYTES every SLOW_READ_S: a little less than the room data brings."""
    sock.settimeout(SLOW_READ_S)
    deadline = time.monotonic() + WATCH_S + 30
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            sock.recv(SLOW_READ_BYTES)
        except (socket.timeout, OSError):
            pass
        time.sleep(SLOW_READ_S)


def wait_for_listener(host):
    deadline = time.monotonic() + 10
    while True:
        try:
            address, port = METRICS.split(":")
            with lablib.inside(host.ns):
                socket.create_connection((address, int(port)), 1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def main():
    bin_dir, out = sys.argv[1], os.path.abspath(sys.argv[2])
    lablib.check_available()
    delay_line.check_available()
    lab = lablib.Lab()
    lines, stop = [], threading.Event()
    try:
        server_host = lab.add_host("ss", game.SERVER)
        lab.start(server_host, [os.path.join(bin_dir, "matchserver"), "--port", str(game.PORT), "--quiet",
                                "--metrics", METRICS])
        wait_for_listener(server_host)
        load = lab.start(server_host, [os.path.join(bin_dir, "relay_load"), "--port", str(game.PORT), "--mode", "game",
                                "--rooms", "2", "--hz", "30", "--threads", "2", "--ms", str(LOAD_MS)])
        lines = [delay_line.add_delayed_host(lab, "sf", "10.250.0.81", 90),
                 delay_line.add_delayed_host(lab, "sl", "10.250.0.82", 30)]
        lan_host, spoof_host, stall_host = (lab.add_host(r, f"10.250.0.{83 + i}")
                                            for i, r in enumerate(("sn", "sp", "st")))
        far = game.Player(lines[0].host, 0x9001, "far-away").hello()
        lagged = game.Player(lines[1].host, 0x9002, "lagged").hello()
        lan = game.Player(lan_host, 0x9003, "on-the-lan").hello()
        spoof = game.Player(spoof_host, 0x9004, "<b>spoof</b>").hello()
        with lablib.inside(stall_host.ns):
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.connect((game.SERVER, game.PORT))
        stalled = game.Player.__new__(game.Player)
        stalled.sock, stalled.buf, stalled.events, stalled.next_id = raw, b"", [], 100
        stalled.host, stalled.key, stalled.name, stalled.frame_timeout = stall_host, 0x9005, "stalled", 5
        stalled.hello()
        room = lan.create_room(slots=8)
        for p in (far, lagged, spoof, stalled):
            p.join(room)
        udp = {p.name: h.udp() for p, h in ((far, lines[0].host), (lagged, lines[1].host), (lan, lan_host),
                                            (spoof, spoof_host))}
        for p in (far, lagged, lan, spoof):
            game.register_udp(p, udp[p.name])
        spoofer = spoof_host.udp()
        busy = [threading.Thread(target=keep_busy, args=(stop, (far, lagged, lan, spoof), udp, spoofer)),
                threading.Thread(target=read_slowly, args=(stop, raw))]
        for t in busy:
            t.start()
        with chromium.Browser.start(prefix=("ip", "netns", "exec", server_host.ns)) as browser:
            page = browser.new_page(1400, 900)
            page.navigate(f"http://{METRICS}/")
            time.sleep(WATCH_S)
            page.screenshot(out)
            print("page problems:", page.problems() or "none")
            print("load generator:", load.poll(), "(None: still running)")
        stop.set()
        for t in busy:
            t.join(30)
        print(f"screenshot: {out}")
    finally:
        stop.set()
        for line in lines:
            line.close()
        lab.close()


if __name__ == "__main__":
    main()
