#!/usr/bin/env bash
# End-to-end check of the Wireshark dissector: start the real matchserver on a
# free port, capture a short scripted session on loopback with tshark, then
# compare what the dissector decodes with what the session saw.
#
# Usage: dissector_test.sh PATH_TO_MATCHSERVER
# Then check the docs' account of it: the field table and the tshark commands.
# Without tshark the test is skipped (exit 77), except when CI is set (exit 1).
set -euo pipefail

server=${1:?usage: dissector_test.sh PATH_TO_MATCHSERVER}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
dissector=$root/tools/wireshark/matchserver.lua

skip() {
    echo "SKIPPED: $1"
    if [[ -n "${CI:-}" ]]; then exit 1; fi
    exit 77
}

command -v tshark >/dev/null || skip "tshark not found"
command -v python3 >/dev/null || skip "python3 not found"

work=$(mktemp -d)
server_pid=""
capture_pid=""
# Signals one of the processes this script started, if it is still there.
signal() {
    if [[ -n "$2" ]]; then kill "-$1" "$2" 2>/dev/null || true; fi
}
cleanup() {
    signal INT "$capture_pid"
    signal INT "$server_pid"
    sleep 0.2
    signal KILL "$capture_pid"
    signal KILL "$server_pid"
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 tenths of a second for the text $1 in file $3.
wait_for() {
    for _ in $(seq "$2"); do
        grep -q "$1" "$3" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# free_port.py execs the server on a held port whose claim the server inherits,
# so no other test picks it. Where the test range overlaps the kernel's
# ephemeral ports, some socket can still be given the port before the server
# binds it; then the server says so and is started again on another port.
for attempt in 1 2 3; do
    python3 "$here/free_port.py" exec "$server" --port "{port}" >"$work/server.log" 2>&1 &
    server_pid=$!
    if wait_for "listening on TCP and UDP port" 50 "$work/server.log"; then break; fi
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    if [[ $attempt == 3 ]] || ! grep -q "cannot listen" "$work/server.log"; then
        echo "FAIL: matchserver did not start"; cat "$work/server.log"; exit 1
    fi
done
port=$(sed -n 's/^Server: listening on TCP and UDP port \([0-9]*\)$/\1/p' "$work/server.log")

timeout 90 tshark -i lo -f "port $port" -w "$work/session.pcapng" >"$work/tshark.log" 2>&1 &
capture_pid=$!
if ! wait_for "Capturing on" 100 "$work/tshark.log"; then
    cat "$work/tshark.log"
    skip "tshark cannot capture on the loopback interface here"
fi
sleep 0.5  # the filter is attached shortly after the banner

if ! timeout 30 python3 "$here/session.py" "$port" >"$work/session.json"; then
    echo "FAIL: the scripted session did not complete"; cat "$work/server.log"; exit 1
fi

sleep 0.5
kill -INT "$capture_pid"
for _ in $(seq 100); do kill -0 "$capture_pid" 2>/dev/null || break; sleep 0.1; done
wait "$capture_pid" 2>/dev/null || true
capture_pid=""

kill -INT "$server_pid"
for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
server_pid=""

# Both checks run, so one report shows every difference.
status=0
timeout 120 python3 "$here/check_dissection.py" "$work/session.pcapng" "$dissector" "$port" "$work/session.json" \
    || status=1
timeout 180 python3 "$here/check_field_table.py" "$root/docs/protocol.md" "$dissector" "$work/session.pcapng" \
    "$port" || status=1
exit $status
