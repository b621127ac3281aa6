#!/usr/bin/env bash
# The lobby's request latency while the admin channel works, side by side
# with none: a server with a 100,000-entry ban list, paced lobby clients
# (request_load --rate), and in alternate rounds a loop of admin actions
# (a ban, which rewrites and flushes the whole list file, an unban, a kick
# of a player that is not there). Medians of ROUNDS rounds of each.
#   bench/moderation_ab.sh            (after `make release`)
#   ROUNDS=5 MS=3000 CLIENTS=50 bench/moderation_ab.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/bin
ROUNDS=${ROUNDS:-3}
MS=${MS:-3000}
CLIENTS=${CLIENTS:-50}
RATE=${RATE:-20}
DIR=$(mktemp -d /tmp/matchserver-moderation-bench-XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$DIR"
}
trap cleanup EXIT

python3 - "$DIR/bans" <<'PY'
import random, sys
random.seed(26)
with open(sys.argv[1], "w") as f:
    seen = set()
    while len(seen) < 100000:
        k = random.getrandbits(64)
        if k in seen: continue
        seen.add(k)
        f.write("key 0x%016x at=2026-12-21T11:00:00Z by=bench # entry %d\n" % (k, len(seen)))
PY

PORT=$("$BIN/bench_free_port")
MPORT=$("$BIN/bench_free_port")
"$BIN/matchserver" --quiet --port "$PORT" --metrics "127.0.0.1:$MPORT" --admin-token-file "$DIR/token" \
    --ban-list "$DIR/bans" >"$DIR/server.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$DIR/token" ] && grep -q "admin channel" "$DIR/server.log" && break; sleep 0.05; done
CTL=("$BIN/matchctl" --metrics "127.0.0.1:$MPORT" --token-file "$DIR/token")

admin_loop() {
    local i=0 deadline=$((SECONDS + MS / 1000 + 2))
    while [ $SECONDS -lt $deadline ] && [ $i -lt 10000 ]; do
        "${CTL[@]}" ban "0x$(printf '%x' $((0xabc0000 + i)))" --reason bench >/dev/null
        "${CTL[@]}" unban "0x$(printf '%x' $((0xabc0000 + i)))" >/dev/null
        "${CTL[@]}" kick nobody-here >/dev/null 2>&1 || true
        i=$((i + 1))
    done
    echo "$i" >"$DIR/admin_rounds"
}

run_load() {
    "$BIN/request_load" --port "$PORT" --clients "$CLIENTS" --threads 2 --request latency --rate "$RATE" \
        --warmup-ms 300 --ms "$MS" | sed -n 's/.*p99_us=\([^ ]*\).*/\1/p'
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
: >"$DIR/quiet"
: >"$DIR/admin"
actions=0
for r in $(seq "$ROUNDS"); do
    run_load >>"$DIR/quiet"
    admin_loop &
    loop=$!
    run_load >>"$DIR/admin"
    wait "$loop"
    actions=$((actions + $(cat "$DIR/admin_rounds") * 3))
done
q=$(median <"$DIR/quiet")
a=$(median <"$DIR/admin")
saves=$(grep -c . "$DIR/bans" || true)
echo "moderation_ab: $CLIENTS clients at $RATE requests/s each, $ROUNDS rounds of $MS ms, ban list of $saves lines"
echo "  lobby request p99, no admin load     ${q} us"
echo "  lobby request p99, admin actions     ${a} us   ($actions actions, each ban and unban a save of the whole list)"
awk -v a="$a" -v q="$q" 'BEGIN {printf "  ratio admin/quiet                    %.2f\n", a / q}'
# Turns of the lobby's loop that took long: what the lobby itself spent.
curl -s "http://127.0.0.1:$MPORT/metrics" 2>/dev/null | grep -E '^matchserver_turn_seconds_(bucket\{le="0.001"|bucket\{le="0.005"|bucket\{le="0.01"|count)' |
    sed 's/^/  /' || true
echo "reproduce: ROUNDS=$ROUNDS MS=$MS CLIENTS=$CLIENTS RATE=$RATE bench/moderation_ab.sh"
