#!/usr/bin/env python3
"""A server left open to the internet, across network namespaces, against
what its defences must not do to real players and hosts:

- a router reboot: 16 players behind one NAT router that forwards nothing for
  a moment, their old connections left dead on the server; all 16 come back at once, each on
  its first try, past the per-address cap that their dead connections fill;
- a host with many own addresses: 70 on the server's interface and
  --relay-any-source; a registration from the 60th address and the server's
  own port is dropped, not looped;
- readers that never read a large /status on a host whose kernel buffers
  little for a peer: every scrape is still answered, from the readers' own
  address and from another.

Figures are printed. With --measure (for an older build, side by side) the
checks are not applied and a refused player retries, so the figures show how
long the older build takes.

Exit 0 passed, 1 failed, 77 skipped (cannot make namespaces here; under CI a
skip is a failure).

Usage: exposure_test.py PATH_TO_MATCHSERVER [--measure]
"""
import json
import os
import socket
import struct
import sys
import threading
import time
import traceback
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
import faults_test as game  # noqa: E402
import lab as lablib  # noqa: E402

METRICS = f"{game.SERVER}:9188"
LAN_PLAYERS = 16  # the default cap, filled by the dead connections
OWN_ADDRESSES = 70
REBOOT_RETRY_S = 70  # --measure: how long a refused player keeps trying
SCRAPES = 30
STATUS_PLAYERS = 120
# The server's host buffers at most this much for a peer: a /status of
# STATUS_PLAYERS players is well above it.
SERVER_TCP_WMEM = "4096 8192 32768"

MEASURE = False


def check(condition, what):
    if not MEASURE:
        game.check(condition, what)


def fetch(host, path, timeout=5):
    with lablib.inside(host.ns):
        with urllib.request.urlopen(f"http://{METRICS}{path}", timeout=timeout) as r:
            return r.read().decode()


def status_of(host):
    return json.loads(fetch(host, "/status"))


def drop_silently(sock):
    """Forgets a connection at once: a zero linger sends a reset, nothing else."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def come_back(host, key, name, results, i):
    """Connects and says hello again; (seconds, tries) into results[i]."""
    started = time.monotonic()
    tries = 0
    while True:
        tries += 1
        try:
            p = game.Player(host, key, name)
            msg_type, payload = p.say_hello()
            if msg_type == game.MSG_HELLO_REPLY:
                results[i] = (time.monotonic() - started, tries, p)
                return
            p.sock.close()
        except OSError:
            pass
        if not MEASURE or time.monotonic() - started > REBOOT_RETRY_S:
            results[i] = (None, tries, None)
            return
        time.sleep(1)


def router_reboot(lab, server, viewer):
    names = [f"lan{i}" for i in range(LAN_PLAYERS)]
    hosts = lab.add_nat("lanr", "10.250.0.90", names)
    router = lab_router(lab)
    players = [game.Player(h, 0x9000 + i, names[i]).hello() for i, h in enumerate(hosts)]
    players[0].world_summary()
    # The reboot: the router forwards nothing for a moment, and what the
    # players' hosts send when they forget their connections (a reset) is
    # lost with it, so the server keeps 16 dead connections.
    router.run("nft", "-f", "-", input="table ip reboot {\n chain forward {\n"
               "  type filter hook forward priority -10; policy drop;\n }\n}\n")
    for p in players:
        drop_silently(p.sock)
    time.sleep(0.5)
    router.run("nft", "delete", "table", "ip", "reboot")
    results = [None] * LAN_PLAYERS
    started = time.monotonic()
    threads = [threading.Thread(target=come_back, args=(h, 0x9000 + i, names[i], results, i))
               for i, h in enumerate(hosts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(REBOOT_RETRY_S + 30)
    back = [r for r in results if r and r[0] is not None]
    slowest = max((r[0] for r in back), default=float("nan"))
    first_try = sum(1 for r in back if r[1] == 1)
    connections = status_of(viewer)["connections"]
    game.note(f"router reboot: {len(back)} of {LAN_PLAYERS} players back, {first_try} on the first try, "
              f"the last after {slowest:.2f} s (all of them {time.monotonic() - started:.2f} s); "
              f"{connections} connections on the server then")
    # Past the cap only a takeover is served, so the dead connections are gone.
    check(connections == LAN_PLAYERS, f"router reboot: {connections} connections, expected {LAN_PLAYERS}")
    check(len(back) == LAN_PLAYERS and first_try == LAN_PLAYERS,
          f"router reboot: {len(back)} back, {first_try} on the first try")
    for r in back:
        r[2].world_summary()
        r[2].sock.close()


def lab_router(lab):
    """The Host of the router that add_nat made last, for cut and restore."""
    role = "lanr"
    return lablib.Host(lab, role, f"{lab.prefix}-{role}", "10.250.0.90")


def raw_datagram(host, source, port, body):
    """A UDP datagram from `source`:`port` to the server, sent in `host`."""
    with lablib.inside(host.ns):
        raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    try:
        raw.bind((source, 0))
        raw.sendto(struct.pack("!HHHH", port, game.PORT, 8 + len(body), 0) + body, (game.SERVER, game.PORT))
    finally:
        raw.close()


def own_addresses(lab, server, server_host, viewer):
    player_host = lab.add_host("oap", "10.250.0.95")
    p = game.Player(player_host, 0x9500, "owned").hello()
    u = player_host.udp()
    game.register_udp(p, u)
    before = status_of(viewer)
    raw_datagram(server_host, "10.250.2.60", game.PORT, game.registration(p, u))
    time.sleep(2)
    after = status_of(viewer)
    relayed = after["datagrams_relayed"] - before["datagrams_relayed"]
    dropped = after["datagrams_dropped"]["own_address"] - before["datagrams_dropped"]["own_address"]
    # A loop would echo the registration to the server itself until the
    # player's registration budget stops it.
    echoed = next(q["registrations"] for q in after["players"] if q["name"] == "owned") - 1
    game.note(f"own addresses: one registration from the 60th of {OWN_ADDRESSES} addresses and the server's "
              f"port: {dropped} dropped as the server's own, {echoed} taken and echoed, {relayed} relayed in 2 s")
    check(dropped == 1 and echoed == 0 and relayed == 0, f"own address: {dropped} dropped, {echoed} echoed")
    p.sock.close()
    u.close()


def readers_that_do_not_read(stop, host, opened):
    """Keeps asking for /status and reading nothing, connections held 6 s."""
    held = []
    request = b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n"
    while not stop.is_set() and opened[0] < 5000:
        for _ in range(4):
            with lablib.inside(host.ns):
                s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.settimeout(2)
            try:
                s.connect((game.SERVER, 9188))
                s.sendall(request)
                held.append((time.monotonic(), s))
                opened[0] += 1
            except OSError:
                s.close()
        while held and time.monotonic() - held[0][0] > 6:
            held.pop(0)[1].close()
        time.sleep(0.05)
    for _, s in held:
        s.close()


def slow_readers(lab, server, viewer):
    hosts = [lab.add_host(f"sr{i}", f"10.250.0.{100 + i}") for i in range(STATUS_PLAYERS // 15 + 1)]
    players = []
    for i in range(STATUS_PLAYERS):
        players.append(game.Player(hosts[i // 15], 0xA000 + i, f"status-{i:04}").hello())
    body = fetch(viewer, "/status")
    readers_host = lab.add_host("srr", "10.250.0.120")
    stop, opened = threading.Event(), [0]
    reader = threading.Thread(target=readers_that_do_not_read, args=(stop, readers_host, opened))
    reader.start()
    time.sleep(2)
    answered = {"the readers' own address": 0, "another address": 0}
    started = time.monotonic()
    for i in range(SCRAPES):
        for where, host in (("the readers' own address", readers_host), ("another address", viewer)):
            try:
                answered[where] += json.loads(fetch(host, "/status", timeout=10))["player_count"] >= STATUS_PLAYERS
            except (OSError, ValueError):
                pass
    took = time.monotonic() - started
    stop.set()
    reader.join(30)
    own, other = answered["the readers' own address"], answered["another address"]
    game.note(f"readers that do not read a /status of {len(body)} bytes ({opened[0]} connections): scrapes "
              f"answered {own} of {SCRAPES} from their address, {other} of {SCRAPES} from another, in {took:.1f} s")
    check(all(n == SCRAPES for n in answered.values()), f"scrapes answered: {answered}")
    for p in players:
        p.sock.close()


SCENARIOS = [router_reboot, own_addresses, slow_readers]


def run(lab, binary):
    server_host = lab.add_host("srv", game.SERVER)
    for i in range(1, OWN_ADDRESSES + 1):
        server_host.run("ip", "addr", "add", f"10.250.2.{i}/32", "dev", "eth0")
    server_host.run("sysctl", "-q", "-w", f"net.ipv4.tcp_wmem={SERVER_TCP_WMEM}")
    process = lab.start(server_host, [binary, "--port", str(game.PORT), "--relay-any-source", "--metrics", METRICS])
    console = lablib.Console(process)
    if console.wait_for("listening on TCP and UDP port", 10) is None:
        return ["the server did not start"]
    viewer = lab.add_host("view", "10.250.0.99")
    deadline = time.monotonic() + 10
    while True:
        try:
            status_of(viewer)
            break
        except OSError:
            if time.monotonic() > deadline:
                return ["the metrics listener did not answer"]
            time.sleep(0.1)
    failures = []
    for scenario in SCENARIOS:
        try:
            if scenario is router_reboot:
                scenario(lab, console, viewer)
            elif scenario is own_addresses:
                scenario(lab, console, server_host, viewer)
            else:
                scenario(lab, console, viewer)
            game.note(f"ok: {scenario.__name__}")
        except Exception:
            failures.append(f"{scenario.__name__}: {traceback.format_exc()}")
    return failures + game.stop_server(process, console)


def main():
    global MEASURE
    binary = sys.argv[1]
    MEASURE = "--measure" in sys.argv[2:]
    try:
        lablib.check_available()
        if not lablib.nft_available():
            raise lablib.Unavailable("the NAT router needs nft (nftables)")
    except lablib.Unavailable as why:
        if os.environ.get("CI"):
            print(f"FAILED: under CI the namespace tests must run: {why}")
            return 1
        print(f"SKIPPED: {why}")
        return 77
    lab = lablib.Lab()
    try:
        failures = run(lab, binary)
    finally:
        lab.close()
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures and not MEASURE else 0


if __name__ == "__main__":
    sys.exit(main())
