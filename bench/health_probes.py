#!/usr/bin/env python3
"""What a flood of health probes costs the game: the round trips of lobby
requests and relayed datagrams (matchctl ping) on a quiet server, beside
clients that ask /healthz and /readyz as fast as the metrics listener
answers, and beside as many clients asking for a path it does not serve (the
same HTTP work without the probes: what is left is the probes' own cost), in
alternating rounds on 127.0.0.1. Prints the medians of the rounds, their
ratios to the quiet server, the requests answered a second, and the console
lines the probes made (none is the goal).

    bench/health_probes.py BIN_DIR [ROUNDS] [PINGS] [PROBE_CLIENTS]

Every process started here is stopped here; every loop is bounded.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))
from free_port import held_port  # noqa: E402

FLOOD_LIMIT_S = 60  # no flood outlasts this, whatever happens


def probe_flood(metrics, paths, stop, counts, index):
    """GET the paths in turn, one connection each, until stopped."""
    deadline = time.monotonic() + FLOOD_LIMIT_S
    n = 0
    while not stop.is_set() and time.monotonic() < deadline:
        path = paths[n % len(paths)]
        try:
            with socket.create_connection(("127.0.0.1", metrics), timeout=2) as s:
                s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                while s.recv(4096):
                    pass
            n += 1
        except OSError:
            time.sleep(0.001)
    counts[index] = n


def ping(bin_dir, port, pings):
    out = subprocess.run([os.path.join(bin_dir, "matchctl"), "--port", str(port), "--json", "ping", "--count",
                          str(pings)], stdout=subprocess.PIPE, timeout=120, check=True).stdout
    r = json.loads(out)
    return r["tcp"]["p50_ms"], r["tcp"]["p99_ms"], r["udp"]["p50_ms"], r["udp"]["p99_ms"]


def main(argv):
    bin_dir = argv[0]
    rounds = int(argv[1]) if len(argv) > 1 else 5
    pings = int(argv[2]) if len(argv) > 2 else 2000
    clients = int(argv[3]) if len(argv) > 3 else 4
    held = [held_port(), held_port()]
    game, metrics = held[0].number, held[1].number
    for h in held:
        h.hand_over()
    server = subprocess.Popen([os.path.join(bin_dir, "matchserver"), "--port", str(game), "--metrics",
                               "127.0.0.1:%d" % metrics], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(server.stdout), daemon=True)
    reader.start()
    try:
        time.sleep(0.5)
        modes = {"quiet": None, "probe flood": ["/healthz", "/readyz"], "404 flood": ["/nothing"]}
        figures = {m: [] for m in modes}
        rates = {m: [] for m in modes}
        for _ in range(rounds):
            for mode, paths in modes.items():
                if paths is None:
                    figures[mode].append(ping(bin_dir, game, pings))
                    continue
                stop, counts = threading.Event(), [0] * clients
                threads = [threading.Thread(target=probe_flood, args=(metrics, paths, stop, counts, i))
                           for i in range(clients)]
                start = time.monotonic()
                for t in threads:
                    t.start()
                figures[mode].append(ping(bin_dir, game, pings))
                stop.set()
                for t in threads:
                    t.join(FLOOD_LIMIT_S)
                rates[mode].append(sum(counts) / (time.monotonic() - start))
        time.sleep(1.2)  # a count line the pings cause is printed within a second
    finally:
        server.terminate()
        server.wait(10)
        reader.join(5)
        for h in held:
            h.close()
    names = ["tcp p50 ms", "tcp p99 ms", "udp p50 ms", "udp p99 ms"]
    print("%-12s %8s %12s %7s %10s %7s" % ("", "quiet", "probe flood", "ratio", "404 flood", "ratio"))
    for i, name in enumerate(names):
        q, p, n = (statistics.median(r[i] for r in figures[m]) for m in modes)
        print("%-12s %8.3f %12.3f %7.2f %10.3f %7.2f" % (name, q, p, p / q if q else 0, n, n / q if q else 0))
    print("requests answered a second (median of %d rounds, %d clients): probes %.0f, 404 %.0f"
          % (rounds, clients, statistics.median(rates["probe flood"]), statistics.median(rates["404 flood"])))
    probe_lines = [l for l in lines if b"matchctl" not in l and b"player" not in l and b"searched" not in l
                   and not l.startswith((b"Server: listening", b"Server: metrics", b"Server: status page",
                                         b"Players join"))]
    print("console lines other than matchctl's own: %d" % len(probe_lines))
    print("command: python3 bench/health_probes.py %s %d %d %d" % (bin_dir, rounds, pings, clients))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
