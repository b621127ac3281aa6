#!/usr/bin/env bash
# The relay of two builds side by side: the matchserver of an earlier commit
# (built from `git archive REV` in build/ab-REV/, no work tree touched)
# against the one in build/bin, in alternating rounds on 127.0.0.1 with the
# same load generator: flood throughput with 6 players, ping-pong round
# trips with 2, and the relay's CPU under game-shaped load (16 rooms of 16 at
# 30 Hz). One more row floods the new build while its /status is read ten
# times a second, for the cost of a scrape. Prints medians and ratios. Every
# process started here is stopped here.
#
#   bench/relay_ab.sh REV      e.g. bench/relay_ab.sh HEAD~5
#
# Knobs (environment): BENCH_ROUNDS (7), BENCH_MS per run (1500),
# BENCH_GAME_MS (2000), JOBS for the build of REV (4).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
REV=${1:?usage: bench/relay_ab.sh REV}
ROUNDS=${BENCH_ROUNDS:-7}
MS=${BENCH_MS:-1500}
GAME_MS=${BENCH_GAME_MS:-2000}
JOBS=${JOBS:-4}
NEW=$ROOT/build/bin
COMMIT=$(git -C "$ROOT" rev-parse --short "$REV")
AB=$ROOT/build/ab-$COMMIT
OUT=$AB/results.txt
RUN_TIMEOUT=60
POLL_PERIOD_S=0.1

for tool in matchserver relay_load bench_free_port; do
    [ -x "$NEW/$tool" ] || { echo "relay_ab: $NEW/$tool is missing; run 'make release'" >&2; exit 1; }
done
if [ ! -x "$AB/build/bin/matchserver" ]; then
    echo "relay_ab: building matchserver of $COMMIT in $AB"
    rm -rf "$AB/src" && mkdir -p "$AB/src"
    git -C "$ROOT" archive "$COMMIT" | tar -x -C "$AB/src"
    cmake -S "$AB/src" -B "$AB/build" -DCMAKE_BUILD_TYPE=Release -DMS_TESTS=OFF -DMS_BENCH=OFF >/dev/null
    cmake --build "$AB/build" -j "$JOBS" --target matchserver >/dev/null
fi
OLD=$AB/build/bin
: >"$OUT"

children=()
cleanup() {
    local pid
    for pid in "${children[@]}"; do
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NAME BIN [ARGS...]: sets PORT and PID.
start() {
    local name=$1 bin=$2
    shift 2
    PORT=$("$NEW/bench_free_port")
    "$bin/matchserver" --port "$PORT" --quiet "$@" >"$AB/server-$name.log" 2>&1 &
    PID=$!
    children+=("$PID")
    for _ in $(seq 50); do grep -q "listening on TCP and UDP port" "$AB/server-$name.log" && return 0; sleep 0.1; done
    echo "relay_ab: the $name server did not start" >&2
    exit 1
}

start old "$OLD"
OP=$PORT OPID=$PID
start new "$NEW"
NP=$PORT NPID=$PID
METRICS_PORT=$("$NEW/bench_free_port")
start scraped "$NEW" --metrics "127.0.0.1:$METRICS_PORT"
SP=$PORT SPID=$PID

run() {
    local label=$1 line
    shift
    line=$(timeout "$RUN_TIMEOUT" "$@") || { echo "relay_ab: run failed: $label: $*" >&2; return 0; }
    echo "$label round=$ROUND $line" >>"$OUT"
}

# The scrape row: /status read every POLL_PERIOD_S while the flood runs, for
# as long as it runs and no longer than RUN_TIMEOUT.
run_scraped() {
    local end=$((SECONDS + RUN_TIMEOUT)) poller
    (while [ $SECONDS -lt $end ]; do
        curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$METRICS_PORT/status" || true
        sleep "$POLL_PERIOD_S"
    done) &
    poller=$!
    run flood_scraped "$NEW/relay_load" --port "$SP" --pid "$SPID" --mode flood --players 6 --ms "$MS"
    kill "$poller" 2>/dev/null || true
    wait "$poller" 2>/dev/null || true
}

one_round() {
    local first=$1 second=$2
    for side in $first $second; do
        if [ "$side" = old ]; then p=$OP pid=$OPID; else p=$NP pid=$NPID; fi
        run "flood_$side" "$NEW/relay_load" --port "$p" --pid "$pid" --mode flood --players 6 --ms "$MS"
        run "ping_$side" "$NEW/relay_load" --port "$p" --mode pingpong --players 2 --ms "$MS"
        run "game_$side" "$NEW/relay_load" --port "$p" --pid "$pid" --mode game --rooms 16 --hz 30 --spin \
            --threads 2 --ms "$GAME_MS"
    done
}

command -v curl >/dev/null || echo "relay_ab: curl missing: no scrape row"
echo "relay_ab: $ROUNDS rounds of $MS ms runs: $COMMIT (port $OP) against build/bin (port $NP)"
for ROUND in $(seq "$ROUNDS"); do
    if [ $((ROUND % 2)) = 1 ]; then one_round old new; else one_round new old; fi
    if command -v curl >/dev/null; then run_scraped; fi
done

median() {
    sort -g | awk '{a[NR]=$1} END {if (NR == 0) {print "nan"; exit} if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'
}
med() { grep "^$1 " "$OUT" | sed -n "s/.* $2=\([^ ]*\).*/\1/p" | median; }
# per_cpu LABEL: per run, datagrams a second over the relay's share of a CPU,
# then the median; steadier than either on a machine that others load too.
per_cpu() {
    grep "^$1 " "$OUT" | sed -n "s/.* dps=\([^ ]*\).* relay_cpu_pct=\([^ ]*\).*/\2 \1/p" |
        awk '$1 > 0 {printf "%.0f\n", $2 / ($1 / 100)}' | median
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "nan" || b == "nan" || b == 0) print "nan"; else printf "%.3f", a/b}'; }
row() { printf '%-44s %12s %12s %8s\n' "$@"; }

echo
echo "Medians of $ROUNDS rounds ($(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg))"
row "figure" "$COMMIT" "build/bin" "new/old"
for f in "flood dps" "flood relay_cpu_pct" "ping p50_us" "ping p99_us" "game relay_cpu_pct" "game loss_pct"; do
    set -- $f
    o=$(med "$1_old" "$2")
    n=$(med "$1_new" "$2")
    row "$1 $2" "$o" "$n" "$(ratio "$n" "$o")"
done
o=$(per_cpu flood_old)
n=$(per_cpu flood_new)
row "flood datagrams per relay CPU-second" "$o" "$n" "$(ratio "$n" "$o")"
n=$(med flood_new dps)
s=$(med flood_scraped dps)
row "flood dps, /status read 10/s (vs not read)" "" "$s" "$(ratio "$s" "$n")"
n=$(per_cpu flood_new)
s=$(per_cpu flood_scraped)
row "  per relay CPU-second (vs not read)" "" "$s" "$(ratio "$s" "$n")"
echo
echo "Every run: $OUT"
