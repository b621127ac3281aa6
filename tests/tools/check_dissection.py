#!/usr/bin/env python3
"""Compares what the Wireshark dissector decodes from a capture with the values
that session.py obtained from the server over the same traffic.

Usage: check_dissection.py CAPTURE DISSECTOR PORT SESSION_JSON
Exit code 0 when every check holds; each failure is printed.
"""
import json
import subprocess
import sys

TSHARK_TIMEOUT = 60


def main():
    capture, dissector, port, session_file = sys.argv[1:5]
    with open(session_file) as f:
        s = json.load(f)
    failures = []

    def fields(display_filter, *names):
        cmd = ["tshark", "-r", capture, "-X", "lua_script:" + dissector, "-o", f"matchserver.port:{port}",
               "-Y", display_filter, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a",
               "-E", "aggregator=,"]
        for n in names:
            cmd += ["-e", n]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=TSHARK_TIMEOUT, check=True).stdout
        return [line.split("|") for line in out.splitlines() if line.strip()]

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: decoded {got!r}, expected {want!r}")

    # hello and its reply, for both players.
    rows = fields("matchserver.type == 1", "matchserver.protocol_version", "matchserver.name",
                  "matchserver.player_key", "matchserver.request_id")
    # The last one ends inside its name: no name, and flagged as malformed below.
    expect("hello requests", rows, [["1", "alice", "0x1122334455667788", "1"],
                                    ["1", "bob", "0x99aabbccddeeff00", "1"],
                                    ["1", "carol", "0x0102030405060708", "1"],
                                    ["1", "", "0x0000000000000007", "4"]])
    rows = fields("matchserver.type == 2", "matchserver.virtual_address", "matchserver.relay_token",
                  "matchserver.server_port", "matchserver.server_name", "matchserver.request_id")
    want = [[hex(p["virtual_address"]), str(p["relay_token"]), str(p["server_port"]), p["server_name"], "1"]
            for p in (s["a"], s["b"], s["c"])]
    expect("hello replies", [[r[0].lower()] + r[1:] for r in rows],
           [[f"0x{int(w[0], 16):04x}"] + w[1:] for w in want])

    # World summary: sixteen worlds, world 1 first.
    rows = fields("matchserver.type == 6", "matchserver.count", "matchserver.world")
    expect("world summary", rows, [["16", ",".join(str(w) for w in range(1, 17))]])

    # The error reply to the join of a room that does not exist.
    rows = fields("matchserver.type == 4", "matchserver.error_code", "matchserver.error_text",
                  "matchserver.request_id")
    expect("error replies", rows, [[f"0x{s['error_code']:08x}", s["error_text"], "3"],
                                   ["0x80550c03", "bad create request", "2"], ["0x80550c03", "bad search", "3"],
                                   ["0x80550c03", "protocol version mismatch", "4"]])

    # create_room arrived in two segments and is decoded once, reassembled.
    rows = fields("matchserver.type == 7", "matchserver.world", "matchserver.slots", "matchserver.param3",
                  "matchserver.attr_key", "tcp.segment.count")
    expect("create_room (reassembled)", rows, [["3", "4", "3", "1", "2"], ["1", "2", "0", "1", ""]])

    # Several frames may share a TCP segment (a reply and the events behind it),
    # and tshark then lists the fields of all of them in one row. So the
    # checks below use fields that only the message under test carries.
    room = str(s["room_id"])
    rows = fields("matchserver.type == 9", "matchserver.self_id", "matchserver.member_count",
                  "matchserver.room_marker", "matchserver.name")
    expect("room replies", rows, [["1", "1", "1", "alice"], ["2", "2", "1", "alice,bob"]])
    rows = fields("matchserver.type == 9", "matchserver.room_id")
    expect("room reply ids", sorted({v for r in rows for v in r[0].split(",")}), [room])

    # Events: member_joined to alice about bob, signaling both ways; alice's
    # latency (40, from her registration) plus bob's (unset) in both.
    rows = fields("matchserver.type == 256", "matchserver.name", "matchserver.member_marker")
    expect("member_joined", rows, [["bob", "2"]])
    rows = fields("matchserver.type == 264", "matchserver.combined_latency")
    expect("signaling", sorted(v for r in rows for v in r[0].split(",")), ["40", "40"])

    # UDP: the registration and its echo, then one relayed data datagram both ways.
    rows = fields("msrelay.kind == 1", "msrelay.magic", "msrelay.src_address", "msrelay.relay_token",
                  "msrelay.game_port", "msrelay.latency", "msrelay.version")
    reg = ["0x5256", f"0x{s['a']['virtual_address']:04x}", str(s["a"]["relay_token"]), str(s["udp_port"]), "40", "1"]
    expect("registrations", rows, [reg, reg])
    rows = fields("msrelay.kind == 0", "msrelay.src_address", "msrelay.dst_address", "msrelay.aux1",
                  "msrelay.aux2", "msrelay.aux3", "msrelay.payload")
    vaddr = f"0x{s['a']['virtual_address']:04x}"
    data = [vaddr, vaddr, "0x0007", "0x00000008", "0x0009", "70696e67"]
    expect("relayed data", rows, [data, data])

    # Short payloads the server reads as 0 are shown so, not as malformed.
    rows = fields("matchserver.missing", "matchserver.type")
    expect("requests with missing fields", rows, [["23"], ["28"], ["20"], ["13"]])
    rows = fields("matchserver.type == 23", "matchserver.latency")
    expect("latency read as 0", rows, [["0"]])

    # What the server refuses: the values over 1,024 bytes are flagged (and the
    # server did refuse both), the hello cut short is malformed.
    expect("refusals", s["refusals"], ["bad create request", "bad search", "protocol version mismatch"])
    rows = fields("matchserver.value_too_long", "matchserver.type", "matchserver.blob_len")
    expect("values over 1,024 bytes", rows, [["7", "1025"], ["11", "1025"]])

    # Nothing else decoded as malformed, and no Lua error anywhere.
    rows = fields("_ws.malformed || _ws.expert.severity >= error || matchserver.truncated", "matchserver.type",
                  "matchserver.request_id")
    expect("malformed frames", rows, [["1", "4"]])
    verbose = subprocess.run(["tshark", "-r", capture, "-X", "lua_script:" + dissector, "-o",
                              f"matchserver.port:{port}", "-V"], capture_output=True, text=True,
                             timeout=TSHARK_TIMEOUT, check=True).stdout
    if "Lua Error" in verbose:
        failures.append("the dissector raised a Lua error")

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("dissector: all decoded fields match the session")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
