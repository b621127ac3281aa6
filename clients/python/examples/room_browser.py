#!/usr/bin/env python3
"""Watches the rooms of a matchserver and prints each change: a room that
appears (+), changes (~) or ends (-). A player in no room gets no events, so
the browser polls search_rooms, page by page, and compares each snapshot
with the one before.

    python3 room_browser.py --port 7788 [--host 127.0.0.1] [--world 0] [--interval 1.0] [--polls 0]

Stops after --polls polls (0: never) or at Ctrl+C.
"""
import argparse
import os
import sys
import time
from typing import Dict, List, Optional

try:
    import matchclient as mc
except ImportError:  # run from the source tree without installing
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import matchclient as mc


def describe(room: mc.Room) -> str:
    """One line for a room: what a browser would show of it."""
    owner = room.member(room.owner_id)
    text = "world %d, %d/%d players, owner %s" % (room.world, len(room.members), room.slots,
                                                  owner.name.decode("utf-8", "replace") if owner else "none")
    if room.flags & mc.ROOM_FLAG_CLOSED:
        text += ", closed"
    if room.has_password:
        text += ", password"
    return text


def snapshot(c: mc.Client, world: int) -> Dict[int, str]:
    """Every live room of the world (0: all), by id; a search answers one page at a time."""
    rooms: Dict[int, str] = {}
    start = 0
    while True:
        page = c.search_rooms(world=world, start=start, max_results=32)
        rooms.update((r.room_id, describe(r)) for r in page.rooms)
        start = page.start + page.count
        if page.count == 0 or start >= page.total:
            return rooms


def changes(before: Dict[int, str], now: Dict[int, str]) -> List[str]:
    lines = ["+ room %d: %s" % (i, now[i]) for i in sorted(now.keys() - before.keys())]
    lines += ["~ room %d: %s" % (i, now[i]) for i in sorted(now.keys() & before.keys()) if now[i] != before[i]]
    lines += ["- room %d" % i for i in sorted(before.keys() - now.keys())]
    return lines


def browse(host: str, port: int, world: int, interval: float, polls: int) -> int:
    done = 0
    with mc.Client(host, port) as c:
        me = c.hello(player_key=int.from_bytes(os.urandom(8), "little"), name="browser")
        print("browsing %s:%d as %s (world %s)" % (host, port, mc.address_text(me.virtual_address), world or "any"),
              flush=True)
        seen: Dict[int, str] = {}
        try:
            while polls == 0 or done < polls:
                now = snapshot(c, world)
                for line in changes(seen, now):
                    print(line, flush=True)
                seen, done = now, done + 1
                time.sleep(interval)
        except KeyboardInterrupt:
            pass
    print("stopped after %d polls" % done)
    return done


def parse_args(doc: Optional[str], argv: Optional[List[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(doc or "").split("\n\n")[0].replace("\n", " "))
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7788)
    parser.add_argument("--world", type=int, default=0, help="only rooms of this world (default: any)")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between polls (default 1.0)")
    parser.add_argument("--polls", type=int, default=0, help="stop after this many polls (default: never)")
    return parser.parse_args(argv)


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(__doc__, argv)
    try:
        browse(args.host, args.port, args.world, args.interval, args.polls)
    except mc.MatchError as e:
        print("browser failed: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
