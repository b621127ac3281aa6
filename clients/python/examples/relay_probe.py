#!/usr/bin/env python3
"""Measures the UDP relay of a matchserver: two players of this process
register their sockets, and each probe goes from A to B through the relay and
back to A. Prints the loss and the round-trip times (p50, p99).

    python3 relay_probe.py --port 7788 [--host 127.0.0.1] [--count 200] [--size 64] [--interval 0.01]

Each probe carries its number in the header's aux2 field, which the relay
forwards unchanged, so a late answer is told from the awaited one.
"""
import argparse
import os
import sys
import time
from typing import List, Optional

try:
    import matchclient as mc
except ImportError:  # run from the source tree without installing
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import matchclient as mc

PROBE_TIMEOUT = 1.0  # seconds a probe may take before it counts as lost


def percentile(sorted_values: List[float], p: float) -> float:
    """The nearest-rank percentile of values sorted ascending."""
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


def summary(sent: int, rtts: List[float]) -> List[str]:
    lost = sent - len(rtts)
    lines = ["sent %d, received %d, lost %d (%.1f%%)" % (sent, len(rtts), lost, 100.0 * lost / max(sent, 1))]
    if rtts:
        ms = sorted(t * 1000 for t in rtts)
        lines.append("rtt ms: min %.3f, p50 %.3f, p99 %.3f, max %.3f"
                     % (ms[0], percentile(ms, 50), percentile(ms, 99), ms[-1]))
    return lines


def receive_probe(relay: mc.Relay, seq: int, deadline: float) -> Optional[mc.Datagram]:
    """The datagram of probe `seq`, skipping late ones; None at the deadline."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            got = relay.receive(timeout=left)
        except mc.Timeout:
            return None
        if got.aux2 == seq:
            return got


def probe(host: str, port: int, count: int, size: int, interval: float) -> List[str]:
    key = int.from_bytes(os.urandom(7), "little") << 1
    with mc.Client(host, port) as ca, mc.Client(host, port) as cb, \
            mc.Relay(host, port) as ua, mc.Relay(host, port) as ub:
        a, b = ca.hello(player_key=key, name="probe-a"), cb.hello(player_key=key + 1, name="probe-b")
        ua.register(a.virtual_address, a.relay_token, game_port=ua.local_port)
        ub.register(b.virtual_address, b.relay_token, game_port=ub.local_port)
        print("probing %s:%d: %d datagrams of %d bytes, %s -> %s -> %s" % (
            host, port, count, size, mc.address_text(a.virtual_address), mc.address_text(b.virtual_address),
            mc.address_text(a.virtual_address)), flush=True)
        payload = bytes(size)
        rtts: List[float] = []
        for seq in range(count):
            start = time.perf_counter()
            deadline = time.monotonic() + PROBE_TIMEOUT
            ua.send(a.virtual_address, b.virtual_address, payload, aux2=seq)
            there = receive_probe(ub, seq, deadline)
            if there is not None:
                ub.send(b.virtual_address, a.virtual_address, there.payload, aux2=seq)  # B reflects it
                if receive_probe(ua, seq, deadline) is not None:
                    rtts.append(time.perf_counter() - start)
            time.sleep(interval)
    return summary(count, rtts)


def parse_args(doc: Optional[str], argv: Optional[List[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(doc or "").split("\n\n")[0].replace("\n", " "))
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7788)
    parser.add_argument("--count", type=int, default=200, help="probes to send (default 200)")
    parser.add_argument("--size", type=int, default=64, help="payload bytes per probe (default 64)")
    parser.add_argument("--interval", type=float, default=0.01, help="seconds between probes (default 0.01)")
    return parser.parse_args(argv)


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(__doc__, argv)
    try:
        lines = probe(args.host, args.port, args.count, args.size, args.interval)
    except mc.MatchError as e:
        print("probe failed: %s" % e)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
