#!/usr/bin/env python3
"""The status page's moderation in a real browser: headless Chromium opens a
matchserver started with the admin channel. Without the token the page shows
no button and stays read-only; a wrong token is refused and forgotten; with
the right one the kick, ban and end-room buttons act on the real server
(the kicked player's connection closes, the ban reaches the list file, the
room's members are taken out). The token lives in the tab's session storage,
never in a cookie.

Usage: moderation_page_test.py MATCHSERVER_BINARY ARTIFACT_DIR
Exit 0 passed, 1 failed, 77 skipped (no chromium; under CI that fails).
"""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))
import browser as chromium  # noqa: E402
from free_port import held_port  # noqa: E402
from session import Conn, create_room_payload, hello  # noqa: E402

WAIT_S = 15
HELD = []


def fail(what):
    print(f"FAILED: {what}")
    sys.exit(1)


def start_server(binary, folder):
    for _ in range(3):
        held = [held_port(), held_port()]
        game, metrics = held[0].number, held[1].number
        for h in held:
            h.hand_over()
        process = subprocess.Popen([binary, "--port", str(game), "--metrics", f"127.0.0.1:{metrics}",
                                    "--admin-token-file", f"{folder}/token", "--ban-list", f"{folder}/bans"],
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
    fail("matchserver with the admin channel did not start")


def players(port):
    owner = Conn(port)
    hello(owner, 1, 0x7101, "owner", 5000)
    owner.send(7, 2, create_room_payload())
    msg_type, payload = owner.reply(2)
    if msg_type != 9:
        fail(f"create_room answered with type {msg_type}")
    (room,) = struct.unpack_from("<Q", payload, 26)
    member = Conn(port)
    hello(member, 1, 0x7102, "member", 5001)
    member.send(8, 2, struct.pack("<QBQH", room, 0, 0, 0))
    if member.reply(2)[0] != 9:
        fail("join_room refused")
    loner = Conn(port)
    hello(loner, 1, 0x7103, "loner", 5002)
    return room, owner, member, loner


def closed(conn, timeout=WAIT_S):
    """True once the server has closed the connection (frames before it are read and dropped)."""
    deadline = time.monotonic() + timeout
    conn.sock.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            if conn.sock.recv(65536) == b"":
                return True
        except (TimeoutError, OSError) as e:
            if not isinstance(e, TimeoutError) and "timed out" not in str(e):
                return True
    return False


VISIBLE_BUTTONS = "Array.from(document.querySelectorAll('button.kick, button.ban, button.end-room'))" \
                  ".filter(b => b.offsetParent !== null).length"


def click(page, selector_js, what):
    page.wait_for(f"(() => {{ const b = {selector_js}; return b && b.offsetParent !== null; }})()", WAIT_S, what)
    page.evaluate(f"{selector_js}.click()")


def player_button(name, cls):
    return (f"Array.from(document.querySelectorAll('#players tr')).find(tr => tr.querySelector('td.name') && "
            f"tr.querySelector('td.name').textContent === '{name}').querySelector('button.{cls}')")


def use_token(page, token):
    page.evaluate(f"document.getElementById('token').value = {token!r}")
    page.evaluate("document.getElementById('token-use').click()")


def check(page, metrics, port, folder):
    page.navigate(f"http://127.0.0.1:{metrics}/")
    room, owner, member, loner = players(port)
    page.wait_for("document.querySelectorAll('#players tr[data-player-id]').length === 3", WAIT_S, "three players")
    if page.evaluate(VISIBLE_BUTTONS) != 0:
        fail("buttons are shown before a token was entered")

    use_token(page, "not-the-token")
    click(page, player_button("loner", "kick"), "a kick button once a token is entered")
    page.wait_for("document.getElementById('host-result').textContent.includes('not authorised')", WAIT_S,
                  "a wrong token refused")
    if page.evaluate(VISIBLE_BUTTONS) != 0 or page.evaluate("sessionStorage.length") != 0:
        fail("a refused token is not forgotten")

    token = open(f"{folder}/token").read().strip()
    use_token(page, token)
    if page.evaluate("document.cookie") != "":
        fail("the page set a cookie")
    page.evaluate("document.getElementById('reason').value = 'page test'")
    click(page, player_button("loner", "kick"), "the loner's kick button")
    page.wait_for("document.getElementById('host-result').textContent === 'kicked loner'", WAIT_S, "the kick confirmed")
    if not closed(loner):
        fail("the kicked player's connection stayed open")

    click(page, player_button("member", "ban"), "the member's ban button")
    page.wait_for("document.getElementById('host-result').textContent === 'banned member'", WAIT_S, "the ban confirmed")
    if not closed(member):
        fail("the banned player's connection stayed open")
    bans = open(f"{folder}/bans").read()
    if "key 0x0000000000007102 until=" not in bans or "by=status-page # page test" not in bans:
        fail(f"the ban list holds:\n{bans}")

    click(page, f"document.querySelector('#rooms tr[data-room-id=\"{room}\"] button.end-room')", "end room")
    page.wait_for(f"document.getElementById('host-result').textContent === 'ended room {room}'", WAIT_S,
                  "the end of the room confirmed")
    msg_type, _, _ = owner.read_frame()
    while msg_type != 258:
        msg_type, _, _ = owner.read_frame()
    page.wait_for(f"!document.querySelector('#rooms tr[data-room-id=\"{room}\"]')", WAIT_S, "the room gone")
    return [owner, member, loner]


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
    folder = tempfile.mkdtemp(prefix="matchserver-page-")
    process, port, metrics = start_server(binary, folder)
    try:
        with chromium.Browser.start() as browser:
            page = browser.new_page(1280, 800)
            conns = check(page, metrics, port, folder)
            page.screenshot(str(artifacts / "status-page-moderating.png"))
            # The refused token's answer is the one error the page may log.
            problems = [p for p in page.problems() if "status of 401" not in p]
            if problems:
                fail("the page reported:\n  " + "\n  ".join(problems))
            for c in conns:
                c.sock.close()
        print("moderation page: hidden without a token, a wrong one refused, kick, ban and end room done")
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
