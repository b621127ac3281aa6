#!/usr/bin/env python3
"""relay_probe.py for asyncio: two players of this process register their
sockets with matchclient.aio, and each probe goes from A to B through the
relay and back to A. Prints the loss and the round-trip times (p50, p99).

    python3 relay_probe_aio.py --port 7788 [--host 127.0.0.1] [--count 200] [--size 64] [--interval 0.01]
"""
import asyncio
import os
import sys
import time
from typing import List, Optional

from relay_probe import PROBE_TIMEOUT, parse_args, summary

try:
    import matchclient as mc
except ImportError:  # run from the source tree without installing
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import matchclient as mc
from matchclient import aio  # noqa: E402


async def receive_probe(relay: aio.Relay, seq: int) -> Optional[mc.Datagram]:
    """The datagram of probe `seq`, skipping late ones; None after PROBE_TIMEOUT."""
    try:
        async with asyncio.timeout(PROBE_TIMEOUT):
            while True:
                got = await relay.receive(timeout=PROBE_TIMEOUT)
                if got.aux2 == seq:
                    return got
    except (TimeoutError, mc.Timeout):
        return None


async def probe(host: str, port: int, count: int, size: int, interval: float) -> List[str]:
    key = int.from_bytes(os.urandom(7), "little") << 1
    async with aio.Client(host, port) as ca, aio.Client(host, port) as cb, \
            aio.Relay(host, port) as ua, aio.Relay(host, port) as ub:
        a, b = await asyncio.gather(ca.hello(player_key=key, name="probe-a"),
                                    cb.hello(player_key=key + 1, name="probe-b"))
        await asyncio.gather(ua.register(a.virtual_address, a.relay_token, game_port=ua.local_port),
                             ub.register(b.virtual_address, b.relay_token, game_port=ub.local_port))
        print("probing %s:%d: %d datagrams of %d bytes, %s -> %s -> %s" % (
            host, port, count, size, mc.address_text(a.virtual_address), mc.address_text(b.virtual_address),
            mc.address_text(a.virtual_address)), flush=True)
        payload = bytes(size)
        rtts: List[float] = []
        for seq in range(count):
            start = time.perf_counter()
            ua.send(a.virtual_address, b.virtual_address, payload, aux2=seq)
            there = await receive_probe(ub, seq)
            if there is not None:
                ub.send(b.virtual_address, a.virtual_address, there.payload, aux2=seq)  # B reflects it
                if await receive_probe(ua, seq) is not None:
                    rtts.append(time.perf_counter() - start)
            await asyncio.sleep(interval)
    return summary(count, rtts)


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(__doc__, argv)
    try:
        lines = asyncio.run(probe(args.host, args.port, args.count, args.size, args.interval))
    except mc.MatchError as e:
        print("probe failed: %s" % e)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
