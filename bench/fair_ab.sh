#!/usr/bin/env bash
# The busy full room (bench/fair_room.cpp) against this matchserver and,
# with a second binary, an older one, scenario by scenario in alternating
# rounds on 127.0.0.1: a fresh server for every run, so a dropped or lagging
# member of one run costs the next nothing. Prints every run's line, then a
# table of medians per scenario and server. Every process started here is
# stopped here.
#
# Usage: bench/fair_ab.sh MATCHSERVER [BASELINE_MATCHSERVER]
# Knobs: FAIR_ROUNDS (3), FAIR_SECONDS per run (15), FAIR_SCENARIOS (all of
# them), BENCH_BIN (build/bin).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BENCH_BIN:-$ROOT/build/bin}
ROUNDS=${FAIR_ROUNDS:-3}
SECONDS_PER_RUN=${FAIR_SECONDS:-15}
SCENARIOS=${FAIR_SCENARIOS:-"busy slow_1mbit slow_256kbit slow_3x256kbit churn_256kbit pause_2s flood"}
NEW=$1
OLD=${2:-}
OUT=$(mktemp -d /tmp/fair-ab.XXXXXX)
children=()
cleanup() {
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# run_one LABEL BINARY SCENARIO: one fresh server, one run, one line.
run_one() {
    local port log pid
    port=$("$BIN/bench_free_port")
    log=$OUT/server-$1-$3.log
    "$2" --port "$port" --quiet >"$log" 2>&1 &
    pid=$!
    children+=("$pid")
    for _ in $(seq 50); do grep -q "listening on TCP and UDP port" "$log" && break; sleep 0.1; done
    printf 'server=%s ' "$1"
    "$BIN/fair_room" --port "$port" --pid "$pid" --scenario "$3" --seconds "$SECONDS_PER_RUN" ||
        echo "scenario=$3 failed"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

RESULTS=$OUT/runs.txt
for round in $(seq "$ROUNDS"); do
    for s in $SCENARIOS; do
        run_one new "$NEW" "$s" | tee -a "$RESULTS"
        [ -n "$OLD" ] && run_one old "$OLD" "$s" | tee -a "$RESULTS"
    done
done

echo
echo "Medians of $ROUNDS rounds of ${SECONDS_PER_RUN} s (new: $NEW${OLD:+, old: $OLD}):"
python3 - "$RESULTS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
    if "others_p99_ms" not in f:
        continue
    rows.setdefault((f["scenario"], f["server"]), []).append(f)
keys = ["others_p99_ms", "others_max_ms", "others_dropped", "slow_own_p50_ms", "slow_own_max_ms",
        "slow_dropped", "mate_room_updates_kb_per_s", "server_cpu_pct", "other_room_p99_ms"]
print("%-16s %-4s " % ("scenario", "srv") + " ".join("%14s" % k[:14] for k in keys))
for (scenario, server), runs in sorted(rows.items()):
    cells = []
    for k in keys:
        vals = [r[k] for r in runs if k in r]
        if not vals:
            cells.append("%14s" % "-")
        elif "/" in vals[0]:
            cells.append("%14s" % ",".join(vals))
        else:
            cells.append("%14.1f" % statistics.median(float(v) for v in vals))
    print("%-16s %-4s " % (scenario, server) + " ".join(cells))
PY
echo "Every run: $RESULTS"
