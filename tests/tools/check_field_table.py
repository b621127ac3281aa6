#!/usr/bin/env python3
"""Checks docs/protocol.md's account of the Wireshark dissector: its table of
field names equals what `tshark -G fields` lists for the dissector (in the
dissector's order, matchserver before msrelay),
and every tshark command of its command block runs on a real capture and
prints something (the capture command itself is left out).

Usage: check_field_table.py DOC DISSECTOR CAPTURE PORT
"""
import os
import re
import shlex
import subprocess
import sys

TSHARK_TIMEOUT = 60


def doc_field_table(lines):
    at = lines.index("<!-- table dissector_fields -->")
    rows = []
    for line in lines[at + 3:]:
        if not line.startswith("|"):
            break
        cells = [c.strip().strip("`") for c in line.strip().strip("|").split("|")]
        rows.append((cells[0], cells[1], cells[2]))
    return rows


def doc_commands(lines):
    at = lines.index("<!-- tshark commands -->")
    fence = at + 1
    while not lines[fence].startswith("```"):
        fence += 1
    commands = []
    for line in lines[fence + 1:]:
        if line.startswith("```"):
            break
        if line.startswith("tshark "):
            commands.append(line)
    return commands


def main():
    doc, dissector, capture, port = sys.argv[1:5]
    root = os.path.dirname(os.path.dirname(os.path.abspath(doc)))
    with open(doc) as f:
        lines = f.read().splitlines()
    failures = []

    out = subprocess.run(["tshark", "-G", "fields", "-X", "lua_script:" + dissector], capture_output=True,
                         text=True, timeout=TSHARK_TIMEOUT, check=True).stdout
    listed = [(c[2], c[3], c[1]) for c in (l.split("\t") for l in out.splitlines())
              if len(c) > 4 and c[0] == "F" and c[4] in ("matchserver", "msrelay")]
    # tshark's order of protocols varies from run to run; within one it is the
    # dissector's order of registration.
    listed.sort(key=lambda f: f[0].split(".")[0])
    documented = doc_field_table(lines)
    for name in sorted({f[0] for f in listed} ^ {f[0] for f in documented}):
        where = "the docs" if name in {f[0] for f in documented} else "the dissector"
        failures.append(f"field {name} is only in {where}")
    if not failures and listed != documented:
        for got, want in zip(listed, documented):
            if got != want:
                failures.append(f"field table differs first at {want}: the dissector has {got}")
                break

    commands = doc_commands(lines)
    if not any(re.search(r"^tshark -G fields", c) for c in commands):
        failures.append("the command block does not start from tshark -G fields")
    for command in commands:
        if " -i " in command:
            continue  # a live capture; the test made its own
        line = command.replace("session.pcapng", shlex.quote(capture)).replace("7788", port)
        run = subprocess.run(["bash", "-o", "pipefail", "-c", line], capture_output=True, text=True,
                             timeout=TSHARK_TIMEOUT, cwd=root)
        if run.returncode != 0 or not run.stdout.strip():
            failures.append(f"documented command failed or printed nothing: {command}\n{run.stderr[-500:]}")

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(f"dissector docs: {len(listed)} fields as documented, {len(commands)} commands run")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
