#!/usr/bin/env python3
"""The status page in a real browser: headless Chromium opens GET / of a real
matchserver's metrics listener on 127.0.0.1, and the page must load without a
console error, show a room with its members once they have joined, and render
hostile names as text (no element made from them). Its clocks are stopped (as
a headless capture with virtual time has them), and still the relay rate and
a player's datagrams a second show, from the server's own clock, with the
reasons of a player's dropped datagrams and a legend of the marks. It makes
only GET requests of / and /status. A screenshot is kept as a test artifact.

Usage: status_page_test.py MATCHSERVER_BINARY ARTIFACT_DIR
Exit 0 passed, 1 failed, 77 skipped (no chromium; under CI that fails).
"""
import json
import os
import pathlib
import struct
import subprocess
import socket
import sys
import threading
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))
import browser as chromium  # noqa: E402
from free_port import held_port  # noqa: E402
from session import Conn, create_room_payload, hello  # noqa: E402

WAIT_S = 15
# Names of at most 16 bytes that are markup if a page pastes them in.
HOSTILE_OWNER = "<img src=x>"
HOSTILE_MEMBER = "&lt;b&gt;x</td>"
PLAIN = "carol"
# Names that pose as others when shown raw, and how the console shows them:
# U+202E turns "exe.txt" into "txt.exe", U+200B hides inside "admin", and
# the four characters \x01 would read as an escaped byte.
POSING = {"\u202eexe.txt": "\\u{202e}exe.txt", "a\u200bdmin": "a\\u{200b}dmin", "\\x01": "\\\\x01"}


def fail(what):
    print(f"FAILED: {what}")
    sys.exit(1)


HELD = []  # the ports' claims, kept for the life of this test


def start_server(binary):
    """(process, game port, metrics port), once /status answers."""
    for _ in range(3):
        # Held until the server has bound them, so no other test is given them.
        held = [held_port(), held_port()]
        game, metrics = held[0].number, held[1].number
        for h in held:
            h.hand_over()
        process = subprocess.Popen([binary, "--port", str(game), "--quiet", "--metrics", f"127.0.0.1:{metrics}"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        HELD.extend(held)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process.poll() is None:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{metrics}/status", timeout=2).read()
                return process, game, metrics
            except OSError:
                time.sleep(0.1)
        process.kill()
        process.wait(10)
    fail("matchserver with --metrics did not start")


def join_room(port):
    """The hostile owner's room, joined by the hostile member; carol stays in no room."""
    owner = Conn(port)
    said = hello(owner, 1, 0x7001, HOSTILE_OWNER, 5000)
    owner.address, owner.token = said["virtual_address"], said["relay_token"]
    owner.send(7, 2, create_room_payload())
    msg_type, payload = owner.reply(2)
    if msg_type != 9:
        fail(f"create_room answered with type {msg_type}")
    (room,) = struct.unpack_from("<Q", payload, 26)
    member = Conn(port)
    said = hello(member, 1, 0x7002, HOSTILE_MEMBER, 5001)
    member.address, member.token = said["virtual_address"], said["relay_token"]
    member.send(8, 2, struct.pack("<QBQH", room, 0, 0, 0))
    if member.reply(2)[0] != 9:
        fail("join_room refused")
    loner = Conn(port)
    hello(loner, 1, 0x7003, PLAIN, 5002)
    posers = []
    for i, name in enumerate(POSING):
        posers.append(Conn(port))
        hello(posers[-1], 1, 0x7100 + i, name, 5003 + i)
    return room, [owner, member, loner] + posers


ROOM_MEMBERS = """(() => {
  const row = document.querySelector('#rooms tr[data-room-id="%d"]');
  if (!row) return null;
  return Array.from(row.querySelectorAll('.member')).map(m => ({
    text: m.textContent, elements: m.childElementCount, owner: m.classList.contains('owner')}));
})()"""

PLAYER_NAMES = """Array.from(document.querySelectorAll('#players td.name')).map(
  td => ({text: td.textContent, elements: td.childElementCount}))"""


# The browser's clocks stand still: the page must not need them for its rates.
FROZEN_CLOCKS = """(() => {
  const t0 = Date.now();
  performance.now = () => 1000;
  Date.now = () => t0;
})();"""


def relay_traffic(port, players, stop):
    """The owner registers and sends datagrams to the member, who registers too,
    and registrations with a wrong token; until `stop` is set (bounded)."""
    owner, member = players[0], players[1]
    socks = []
    for conn in (owner, member):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(2)
        u.bind(("127.0.0.1", 0))
        reg = struct.pack("<HHHHIHBB", 0x5256, conn.address, 0, 0, 0, 0, 1, 1) + struct.pack("<QH", conn.token, 0)
        u.sendto(reg, ("127.0.0.1", port))
        u.recvfrom(65536)
        socks.append(u)
    wrong = struct.pack("<HHHHIHBB", 0x5256, owner.address, 0, 0, 0, 0, 1, 1) + struct.pack("<QH", owner.token + 1, 0)
    data = struct.pack("<HHHHIHBB", 0x5256, owner.address, member.address, 0, 0, 0, 0, 1) + b"x" * 20
    for _ in range(3):
        socks[0].sendto(wrong, ("127.0.0.1", port))
    deadline = time.monotonic() + 60
    while not stop.is_set() and time.monotonic() < deadline:
        socks[0].sendto(data, ("127.0.0.1", port))
        time.sleep(0.01)
    for u in socks:
        u.close()


PLAYER_ROW = """(() => {
  const name = %s;
  const row = Array.from(document.querySelectorAll('#players tbody tr')).find(
    r => r.querySelector('td.name') && r.querySelector('td.name').textContent === name);
  if (!row) return null;
  const cells = Array.from(row.querySelectorAll('td')).map(td => td.textContent);
  return {reasons: row.querySelector('td.reasons').textContent, sent: Number(cells[9]), marked: row.classList.contains('bad')};
})()"""

COUNT = """(() => {
  const c = Array.from(document.querySelectorAll('#counts .count')).find(
    c => c.querySelector('.label').textContent === %s);
  return c ? c.querySelector('.value').textContent : null;
})()"""


def check_rates_and_reasons(page, port, players):
    stop = threading.Event()
    sender = threading.Thread(target=relay_traffic, args=(port, players, stop), daemon=True)
    sender.start()
    try:
        row = page.wait_for(f"(r => r && r.sent > 10 && r)({PLAYER_ROW % json.dumps(HOSTILE_OWNER)})", WAIT_S,
                            "the sender's datagrams a second, with the browser's clocks stopped")
        if not row["reasons"].startswith("bad_token 3"):
            fail(f"the sender's drop reasons read {row['reasons']!r}")
        page.wait_for(f"Number({COUNT % json.dumps('relayed/s')}) > 10", WAIT_S,
                      "the relay rate, with the browser's clocks stopped")
    finally:
        stop.set()
        sender.join(10)
    legend = page.evaluate("document.getElementById('legend').textContent")
    for words in ("above 150 ms", "more than 6 TCP", "more than 1 %", "more than 64 KiB", "bad_token",
                  "registration with another token", "wrong_endpoint"):
        if words not in legend:
            fail(f"the legend does not say {words!r}")


def check_page(page, metrics, port):
    page.send("Page.addScriptToEvaluateOnNewDocument", {"source": FROZEN_CLOCKS})
    page.navigate(f"http://127.0.0.1:{metrics}/")
    page.wait_for("Number(document.body.dataset.updates || 0) >= 1", WAIT_S, "a first update from /status")
    if page.evaluate("document.querySelectorAll('#rooms tr[data-room-id]').length") != 0:
        fail("a room is shown before any was made")
    if page.evaluate("document.getElementById('host').offsetParent !== null"):
        fail("the admin token field is shown on a server without an admin channel")

    room, players = join_room(port)
    members = page.wait_for(ROOM_MEMBERS % room, WAIT_S, f"room {room} with two members")
    page.wait_for((ROOM_MEMBERS % room) + ".length === 2", WAIT_S, "both members listed")
    members = page.evaluate(ROOM_MEMBERS % room)
    expected = [{"text": HOSTILE_OWNER, "elements": 0, "owner": True},
                {"text": HOSTILE_MEMBER, "elements": 0, "owner": False}]
    if members != expected:
        fail(f"room {room} shows {json.dumps(members)}, expected {json.dumps(expected)}")
    shown = [HOSTILE_OWNER, HOSTILE_MEMBER, PLAIN] + list(POSING.values())
    page.wait_for(f"({PLAYER_NAMES}).length === {len(shown)}", WAIT_S, f"{len(shown)} players listed")
    names = page.evaluate(PLAYER_NAMES)
    if sorted(n["text"] for n in names) != sorted(shown) or any(n["elements"] for n in names):
        fail(f"player names shown as {json.dumps(names)}")
    # Nothing the names spell out became part of the page.
    made = page.evaluate("document.querySelectorAll('img, b, td td').length")
    if made != 0:
        fail(f"{made} elements were made from names")
    counts = page.evaluate("Array.from(document.querySelectorAll('#counts .count')).map(c => c.textContent)")
    if f"{len(shown)}players" not in counts or "1 / 256rooms" not in counts:
        fail(f"counts shown: {counts}")
    # Two more updates, so a fault that shows only on a later poll shows too.
    seen = page.evaluate("Number(document.body.dataset.updates)")
    page.wait_for(f"Number(document.body.dataset.updates) >= {seen + 2}", WAIT_S, "later updates")
    check_rates_and_reasons(page, port, players)
    return players


def check_requests(page, metrics):
    origin = f"http://127.0.0.1:{metrics}/"
    for method, url in page.requests():
        if method != "GET" or url not in (origin, origin + "status"):
            fail(f"the page asked for {method} {url}")


def main():
    binary, artifacts = sys.argv[1], pathlib.Path(sys.argv[2])
    try:
        chromium.find_chromium()
    except chromium.Missing as why:
        if os.environ.get("CI"):
            print(f"FAILED: under CI the browser test must run: {why}")
            return 1
        print(f"SKIPPED: {why}")
        return 77
    artifacts.mkdir(parents=True, exist_ok=True)
    process, port, metrics = start_server(binary)
    try:
        with chromium.Browser.start() as browser:
            page = browser.new_page(1280, 800)
            players = check_page(page, metrics, port)
            shot = page.screenshot(str(artifacts / "status-page.png"))
            problems = page.problems()
            if problems:
                fail("the page reported:\n  " + "\n  ".join(problems))
            check_requests(page, metrics)
            for p in players:
                p.sock.close()
        if not open(shot, "rb").read(8) == b"\x89PNG\r\n\x1a\n":
            fail("the screenshot is not a PNG")
        print(f"status page: room, members and hostile names as text; screenshot {shot}")
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
