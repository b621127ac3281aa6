#!/usr/bin/env python3
"""The host's documents against what the programs do, so they cannot drift:

    docs_agree_test.py options MATCHSERVER SOURCE_DIR
        the options of `matchserver --help`, of man/matchserver.1 (its
        synopsis and its OPTIONS) and of docs/protocol.md are one list
    docs_agree_test.py host-view MATCHSERVER SOURCE_DIR
        the keys of docs/host-view.md's /status tables are exactly the keys a
        real server's /status sends (players in a room, relay drops, a drain)
    docs_agree_test.py readme SOURCE_DIR
        every sample count line of README.md is marked as an example

Prints PASS/FAIL lines; exit 1 on a failure.
"""
import atexit
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from free_port import held_port  # noqa: E402
from session import Conn, create_room_payload, hello  # noqa: E402

failures = []


def check(ok, what):
    print("%s %s" % ("PASS" if ok else "FAIL", what))
    if not ok:
        failures.append(what)
    return ok


def read(source, path):
    with open(os.path.join(source, path), encoding="utf-8") as f:
        return f.read()


# ---------------------------------------------------------------- options

def help_options(binary):
    out = subprocess.run([binary, "--help"], stdout=subprocess.PIPE, timeout=30, check=True).stdout.decode()
    return {m for m in re.findall(r"^  (--[a-z][a-z-]*)", out, re.M)}


def man_options(text):
    """(the synopsis's options, the OPTIONS section's), from roff."""
    plain = text.replace("\\-", "-")
    synopsis = plain.split(".SH SYNOPSIS", 1)[1].split(".SH ", 1)[0]
    section = plain.split(".SH OPTIONS", 1)[1].split("\n.SH ", 1)[0]
    entries = re.findall(r"^\.TP\n\.B[IR]? (--[a-z][a-z-]*)", section, re.M)
    return set(re.findall(r"(--[a-z][a-z-]*)", synopsis)), set(entries)


def marked_list(text, name):
    """The backticked options of the paragraph after `<!-- check NAME -->`."""
    part = text.split("<!-- check %s -->" % name, 1)
    if len(part) < 2:
        return set()
    paragraph = re.split(r"\n\s*\n", part[1], 1)[0]
    return set(re.findall(r"`(--[a-z][a-z-]*)`", paragraph))


def check_options(binary, source):
    wanted = help_options(binary)
    check(len(wanted) >= 2, "matchserver --help lists its options: %s" % sorted(wanted))
    synopsis, entries = man_options(read(source, "man/matchserver.1"))
    doc = marked_list(read(source, "docs/protocol.md"), "options")
    for name, got in (("man/matchserver.1 SYNOPSIS", synopsis), ("man/matchserver.1 OPTIONS", entries),
                      ("docs/protocol.md's list", doc)):
        check(got == wanted, "%s names the options of --help%s" % (
            name, "" if got == wanted else ": missing %s, extra %s" % (sorted(wanted - got), sorted(got - wanted))))


# ---------------------------------------------------------------- /status

def table_keys(text, name):
    """The backticked names of the first column of the table under the mark."""
    part = text.split("<!-- check %s -->" % name, 1)
    if len(part) < 2:
        return None
    keys = set()
    for row in part[1].lstrip("\n").splitlines()[2:]:
        if not row.startswith("|"):
            break
        keys |= set(re.findall(r"`([a-z_.]+)`", row.strip("|").split("|")[0]))
    return keys


def start_server(binary):
    held = [held_port(), held_port()]
    game, metrics = held[0].number, held[1].number
    for h in held:
        h.hand_over()
    # With the admin channel, so that the key that says so is sent too.
    token_dir = tempfile.mkdtemp(prefix="matchserver-docs-")
    atexit.register(shutil.rmtree, token_dir, True)
    process = subprocess.Popen([binary, "--port", str(game), "--quiet", "--metrics", "127.0.0.1:%d" % metrics,
                                "--admin-token-file", os.path.join(token_dir, "token")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/status" % metrics, timeout=2).read()
            return process, held, game, metrics
        except OSError:
            time.sleep(0.1)
    process.kill()
    raise RuntimeError("matchserver with --metrics did not start")


def status(metrics):
    return json.loads(urllib.request.urlopen("http://127.0.0.1:%d/status" % metrics, timeout=5).read())


def busy_server(game):
    """Two players in a room, one registered over UDP, with a dropped datagram of its own."""
    owner, member = Conn(game), Conn(game)
    said = hello(owner, 1, 0x2901, "owner", 5000)
    hello(member, 1, 0x2902, "member", 5001)
    owner.send(7, 2, create_room_payload())
    _, payload = owner.reply(2)
    (room,) = struct.unpack_from("<Q", payload, 26)
    member.send(8, 2, struct.pack("<QBQH", room, 0, 0, 0))
    member.reply(2)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(3)
    header = struct.pack("<HHHHIHBB", 0x5256, said["virtual_address"], 0, 0, 0, 0, 1, 1)
    u.sendto(header + struct.pack("<QH", said["relay_token"], 0), ("127.0.0.1", game))
    u.recvfrom(65536)
    u.sendto(header + struct.pack("<QH", said["relay_token"] + 1, 0), ("127.0.0.1", game))  # dropped: bad token
    return [owner, member, u]


def check_host_view(binary, source):
    text = read(source, "docs/host-view.md")
    process, held, game, metrics = start_server(binary)
    try:
        keep = busy_server(game)
        sent = {"": set(), "players": set(), "players.link": set(), "rooms": set()}
        for attempt in range(50):
            s = status(metrics)
            if s["players"] and all(p["link"] for p in s["players"]) and any(p["dropped"] for p in s["players"]):
                break
            time.sleep(0.1)
        process.send_signal(signal.SIGUSR1)  # a drain, which adds its deadline
        for attempt in range(50):
            s2 = status(metrics)
            if "drain_seconds_left" in s2:
                break
            time.sleep(0.1)
        for reading in (s, s2):
            sent[""] |= set(reading)
            for p in reading["players"]:
                sent["players"] |= set(p)
                sent["players.link"] |= set(p["link"] or {})
            for r in reading["rooms"]:
                sent["rooms"] |= set(r)
        for k in keep:
            k.close() if hasattr(k, "close") else k.sock.close()
    finally:
        process.kill()
        process.wait(10)
        for h in held:
            h.close()
    top, players, rooms = (table_keys(text, n) for n in ("status", "status players", "status rooms"))
    check(top is not None and players is not None and rooms is not None, "docs/host-view.md has the three tables")
    if None in (top, players, rooms):
        return
    documented = {"": top, "players": {k for k in players if "." not in k},
                  "players.link": {k.split(".", 1)[1] for k in players if k.startswith("link.")}, "rooms": rooms}
    for where, keys in sent.items():
        name = where or "the top level"
        got = documented[where]
        check(got == keys, "/status %s: docs/host-view.md names exactly the keys sent%s" % (
            name, "" if got == keys else ": undocumented %s, not sent %s" % (sorted(keys - got), sorted(got - keys))))


# ---------------------------------------------------------------- README

def check_readme(source):
    text = read(source, "README.md")
    paragraphs = re.split(r"\n\s*\n", text)
    count_lines = 0
    for i, p in enumerate(paragraphs):
        if not re.search(r"\d+ passed, \d+ failed", p):
            continue
        count_lines += 1
        before = " ".join(paragraphs[max(0, i - 1):i + 1])
        check("for example" in before, "README's sample counts are marked as an example: %s"
              % p.strip().splitlines()[1 if p.startswith("```") else 0][:60])
    check(count_lines > 0, "README shows what make test prints")


def main(argv):
    if len(argv) < 2 or argv[0] not in ("options", "host-view", "readme"):
        sys.stderr.write(__doc__)
        return 2
    if argv[0] == "options":
        check_options(argv[1], argv[2])
    elif argv[0] == "host-view":
        check_host_view(argv[1], argv[2])
    else:
        check_readme(argv[1])
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
