#!/usr/bin/env python3
"""The client examples against the real server, run as a tool author runs
them. A room browser must see rooms appear, change and end, more than one
search page of them; a relay probe must report its loss and round trips.

    examples_test.py browser|probe SOURCE_DIR MATCHSERVER -- COMMAND...
COMMAND is the example with its options; `--port N` is added. Exit 1 on a failure.
"""
import os
import queue
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from server_process import running_server  # noqa: E402

WAIT = 15.0  # for one line of the example's output
PAGE_AND_MORE = 35  # rooms: more than the 32 of one search page
failures = []


def check(ok, what):
    print("%s %s" % ("PASS" if ok else "FAIL", what))
    if not ok:
        failures.append(what)
    return ok


class example_process:
    """The example as a child process, its output lines in a queue."""

    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, pattern, count=1):
        """True once `count` lines matching `pattern` came (each line counts once)."""
        deadline = time.monotonic() + WAIT
        got = 0
        while got < count:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            if re.search(pattern, line):
                got += 1
        return check(got == count, "%d line(s) like %r (got %d)" % (count, pattern, got))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)


def browse(source, server, command):
    sys.path.insert(0, os.path.join(source, "clients", "python"))
    import matchclient as mc
    browser = example_process(command + ["--port", str(server.port)])
    players = []
    try:
        if not browser.wait_for(r"^browsing 127\.0\.0\.1:%d" % server.port):
            return

        def player(name):
            c = mc.Client("127.0.0.1", server.port, timeout=WAIT)
            players.append(c)
            c.me = c.hello(player_key=len(players) + 1000, name=name)
            return c

        many = [player("p%d" % i) for i in range(PAGE_AND_MORE)]
        for c in many:
            c.create_room(world=5, slots=2)
        browser.wait_for(r"^\+ room \d+: world 5, 1/2 players", PAGE_AND_MORE)
        for c in many:
            c.close()
        browser.wait_for(r"^- room \d+$", PAGE_AND_MORE)

        ann, bob = player("ann"), player("bob")
        room = ann.create_room(world=3, slots=4, password=9)
        rid = room.room_id
        browser.wait_for(r"^\+ room %d: world 3, 1/4 players, owner ann, password$" % rid)
        bob.join_room(rid, password=9)
        browser.wait_for(r"^~ room %d: world 3, 2/4 players, owner ann, password$" % rid)
        ann.update_room(rid, flag_mask=mc.ROOM_FLAG_CLOSED, flag_values=mc.ROOM_FLAG_CLOSED)
        browser.wait_for(r"^~ room %d: world 3, 2/4 players, owner ann, closed, password$" % rid)
        ann.leave_room(rid)  # no hand-over: the room ends
        browser.wait_for(r"^- room %d$" % rid)
    finally:
        for c in players:
            c.close()
        browser.stop()
        print("\n".join("  | " + line for line in browser.seen[:8] + ["..."] + browser.seen[-6:]))


def probe(server, command):
    count = 50
    r = subprocess.run(command + ["--port", str(server.port), "--count", str(count)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    out = r.stdout.decode("utf-8", "replace")
    print("\n".join("  | " + line for line in out.splitlines()))
    check(r.returncode == 0, "the probe exits 0 (got %d)" % r.returncode)
    sent = re.search(r"^sent (\d+), received (\d+), lost (\d+) \([\d.]+%\)$", out, re.M)
    if check(sent is not None, "a line with the probes sent, received and lost"):
        s, got, lost = (int(g) for g in sent.groups())
        check(s == count and got + lost == count and got > 0, "%d sent, the received and lost add up" % count)
    check(re.search(r"^rtt ms: min [\d.]+, p50 [\d.]+, p99 [\d.]+, max [\d.]+$", out, re.M) is not None,
          "a line with the round-trip times")


def main(argv):
    if len(argv) < 5 or argv[0] not in ("browser", "probe") or argv[3] != "--":
        sys.stderr.write(__doc__)
        return 2
    mode, source, server_bin, command = argv[0], argv[1], argv[2], argv[4:]
    with running_server(server_bin) as server:
        if mode == "browser":
            browse(source, server, command)
        else:
            probe(server, command)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
