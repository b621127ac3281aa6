#!/usr/bin/env python3
"""room_browser.py for asyncio: watches the rooms of a matchserver and prints
each change, polling search_rooms page by page (a player in no room gets no
events) with matchclient.aio.

    python3 room_browser_aio.py --port 7788 [--host 127.0.0.1] [--world 0] [--interval 1.0] [--polls 0]

Stops after --polls polls (0: never) or at Ctrl+C.
"""
import asyncio
import os
import sys
from typing import Dict, List, Optional

from room_browser import changes, describe, parse_args

try:
    import matchclient as mc
except ImportError:  # run from the source tree without installing
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import matchclient as mc
from matchclient import aio  # noqa: E402


async def snapshot(c: aio.Client, world: int) -> Dict[int, str]:
    rooms: Dict[int, str] = {}
    start = 0
    while True:
        page = await c.search_rooms(world=world, start=start, max_results=32)
        rooms.update((r.room_id, describe(r)) for r in page.rooms)
        start = page.start + page.count
        if page.count == 0 or start >= page.total:
            return rooms


async def browse(host: str, port: int, world: int, interval: float, polls: int) -> None:
    done = 0
    try:
        async with aio.Client(host, port) as c:
            me = await c.hello(player_key=int.from_bytes(os.urandom(8), "little"), name="browser")
            print("browsing %s:%d as %s (world %s)" % (host, port, mc.address_text(me.virtual_address),
                                                      world or "any"), flush=True)
            seen: Dict[int, str] = {}
            while polls == 0 or done < polls:
                now = await snapshot(c, world)
                for line in changes(seen, now):
                    print(line, flush=True)
                seen, done = now, done + 1
                await asyncio.sleep(interval)
    finally:
        print("stopped after %d polls" % done, flush=True)


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(__doc__, argv)
    try:
        asyncio.run(browse(args.host, args.port, args.world, args.interval, args.polls))
    except KeyboardInterrupt:
        pass
    except mc.MatchError as e:
        print("browser failed: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
