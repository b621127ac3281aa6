#!/usr/bin/env bash
# Side-by-side benchmarks, run by `make bench` after the release build: the
# UDP relay of matchserver against a minimal single-threaded forwarder, and
# its request path against redis-server, in alternating rounds on 127.0.0.1.
# Prints a table of medians and ratios and the commands to reproduce each
# figure, then sweeps players and idle connections for a chart (gnuplot).
# Every process started here is stopped here.
#
# Knobs (environment): BENCH_ROUNDS (5), BENCH_MS per run (1500),
# BENCH_SWEEP_MS (1000), BENCH_SWEEP (1; 0 skips the sweep and the chart),
# BENCH_BIN (build/bin), BENCH_OUT (build/bench).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BENCH_BIN:-$ROOT/build/bin}
OUT=${BENCH_OUT:-$ROOT/build/bench}
ROUNDS=${BENCH_ROUNDS:-5}
MS=${BENCH_MS:-1500}
SWEEP_MS=${BENCH_SWEEP_MS:-1000}
SWEEP=${BENCH_SWEEP:-1}
PLAYERS=6          # three pairs for the throughput figures
IDLE=250           # idle said-hello connections beside them: 256 slots in all
CLIENTS=50         # request clients, and redis-benchmark connections
# Generator threads for the request figures, ours and redis-benchmark's alike.
# Which count drives a server hardest depends on the machine (wake-ups across
# CPUs are dear on virtual machines), so each server is measured at each
# count and its best is its figure.
GEN_THREADS="1 2 4"
REDIS_REQUESTS=${BENCH_REDIS_REQUESTS:-100000}
RUN_TIMEOUT=60     # seconds any one generator run may take
SEED=$((RANDOM * 32768 + RANDOM + 1))

RESULTS=$OUT/results.txt
COMMANDS=$OUT/commands.txt
mkdir -p "$OUT"
: >"$RESULTS"
: >"$COMMANDS"

FAILED=0
children=()
stop_child() {
    local pid=$1
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    local pid
    for pid in "${children[@]}"; do stop_child "$pid"; done
    children=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for tool in matchserver relay_load relay_forwarder request_load room_fill bench_free_port; do
    [ -x "$BIN/$tool" ] || { echo "bench: $BIN/$tool is missing; run 'make bench' (or 'make release')" >&2; exit 1; }
done

if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "bench: installing redis-server and redis-tools for the reference figures"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q redis-server redis-tools >/dev/null || true
    fi
fi
HAVE_REDIS=0
command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null && HAVE_REDIS=1

# wait_for_line FILE TEXT: up to 5 s for TEXT to appear in FILE.
wait_for_line() {
    for _ in $(seq 50); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "bench: '$2' did not appear in $1" >&2
    cat "$1" >&2 || true
    return 1
}

# Sets SERVER_PORT and SERVER_PID.
start_matchserver() {
    SERVER_PORT=$("$BIN/bench_free_port")
    "$BIN/matchserver" --port "$SERVER_PORT" --quiet >"$OUT/matchserver-$1.log" 2>&1 &
    SERVER_PID=$!
    children+=("$SERVER_PID")
    wait_for_line "$OUT/matchserver-$1.log" "listening on TCP and UDP port"
}

start_forwarder() {
    FORWARDER_PORT=$("$BIN/bench_free_port")
    "$BIN/relay_forwarder" --port "$FORWARDER_PORT" --seed "$SEED" --max-seconds 900 >"$OUT/forwarder.log" 2>&1 &
    children+=("$!")
    wait_for_line "$OUT/forwarder.log" "listening on UDP port"
}

start_redis() {
    REDIS_PORT=$("$BIN/bench_free_port")
    redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --daemonize no \
        --loglevel warning >"$OUT/redis.log" 2>&1 &
    children+=("$!")
    for _ in $(seq 50); do redis-cli -p "$REDIS_PORT" ping 2>/dev/null | grep -q PONG && return 0; sleep 0.1; done
    echo "bench: redis-server did not answer" >&2
    return 1
}

note_command() {
    local label=$1
    shift
    grep -q "^$label:" "$COMMANDS" || echo "$label: $*" >>"$COMMANDS"
}

# run LABEL COMMAND...: one generator run; its key=value line goes to RESULTS.
run() {
    local label=$1 line
    shift
    note_command "$label" "$@"
    if ! line=$(timeout "$RUN_TIMEOUT" "$@"); then
        echo "bench: run failed: $label: $*" >&2
        FAILED=1
        return 0
    fi
    echo "$label round=$ROUND $line" >>"$RESULTS"
}

# redis-benchmark's CSV: test, rps, avg, min, p50, p95, p99, max (ms).
run_redis() {
    local label=$1 threads=$2 csv
    local cmd=(redis-benchmark -h 127.0.0.1 -p "$REDIS_PORT" -t get -c "$CLIENTS" -n "$REDIS_REQUESTS"
        --threads "$threads" --csv)
    note_command "$label" "${cmd[@]}"
    if ! csv=$(timeout "$RUN_TIMEOUT" "${cmd[@]}" | grep '^"GET"'); then
        echo "bench: run failed: $label" >&2
        FAILED=1
        return 0
    fi
    echo "$csv" | tr -d '"' | awk -F, -v l="$label" -v r="$ROUND" '{printf "%s round=%s redis rps=%s p50_us=%.1f p99_us=%.1f\n", l, r, $2, $5*1000, $7*1000}' >>"$RESULTS"
}

# Our request clients and redis-benchmark at each thread count, in turns.
run_requests() {
    local t
    for t in $GEN_THREADS; do
        run "req_latency_t$t" "$BIN/request_load" --port "$MP" --clients "$CLIENTS" --threads "$t" --request latency --ms "$MS"
        if [ "$HAVE_REDIS" = 1 ]; then run_redis "redis_get_t$t" "$t"; fi
        run "req_get_room_t$t" "$BIN/request_load" --port "$MP" --clients "$CLIENTS" --threads "$t" --request get_room --ms "$MS"
    done
}

median() {
    sort -g | awk '{a[NR]=$1} END {if (NR == 0) {print "nan"; exit} if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'
}
# med LABEL KEY: the median of KEY over the runs of LABEL.
med() { grep "^$1 " "$RESULTS" | sed -n "s/.* $2=\([^ ]*\).*/\1/p" | median; }
# best PREFIX KEY: per round the highest KEY over PREFIX_t*, then the median of those.
best() {
    grep "^$1_t[0-9]* " "$RESULTS" | sed -n "s/.* round=\([0-9]*\) .* $2=\([^ ]*\).*/\1 \2/p" |
        awk '{if (!($1 in m) || $2 > m[$1]) m[$1] = $2} END {for (r in m) print m[r]}' | median
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "nan" || b == "nan" || b == 0) print "nan"; else printf "%.2f", a/b}'; }
verdict() { awk -v r="$1" -v op="$2" -v g="$3" 'BEGIN {if (r == "nan") {print "n/a"; exit} ok = (op == ">=") ? r >= g : r <= g; print ok ? "met" : "MISSED"}'; }

start_matchserver main
start_forwarder
if [ "$HAVE_REDIS" = 1 ]; then start_redis; fi
MP=$SERVER_PORT
FP=$FORWARDER_PORT

FLOOD_S=("$BIN/relay_load" --port "$MP" --mode flood --players "$PLAYERS" --ms "$MS")
FLOOD_F=("$BIN/relay_load" --port "$FP" --target forwarder --seed "$SEED" --mode flood --players "$PLAYERS" --ms "$MS")
PING_S=("$BIN/relay_load" --port "$MP" --mode pingpong --players 2 --ms "$MS")
PING_F=("$BIN/relay_load" --port "$FP" --target forwarder --seed "$SEED" --mode pingpong --players 2 --ms "$MS")
FLOOD_IDLE=("$BIN/relay_load" --port "$MP" --mode flood --players "$PLAYERS" --idle "$IDLE" --ms "$MS")
FLOOD_IDLE_LAST=("${FLOOD_IDLE[@]}" --idle-last)

echo "bench: $ROUNDS rounds of $MS ms runs on 127.0.0.1 (matchserver port $MP, forwarder port $FP${REDIS_PORT:+, redis port $REDIS_PORT})"
for ROUND in $(seq "$ROUNDS"); do
    echo "bench: round $ROUND of $ROUNDS"
    # Who goes first alternates from round to round.
    if [ $((ROUND % 2)) = 1 ]; then
        run flood_server "${FLOOD_S[@]}"; run flood_forwarder "${FLOOD_F[@]}"
        run ping_server "${PING_S[@]}"; run ping_forwarder "${PING_F[@]}"
        run flood_idle "${FLOOD_IDLE[@]}"; run flood_idle_last "${FLOOD_IDLE_LAST[@]}"
        run_requests
    else
        run_requests
        run flood_idle_last "${FLOOD_IDLE_LAST[@]}"; run flood_idle "${FLOOD_IDLE[@]}"
        run ping_forwarder "${PING_F[@]}"; run ping_server "${PING_S[@]}"
        run flood_forwarder "${FLOOD_F[@]}"; run flood_server "${FLOOD_S[@]}"
    fi
done

ROUND=0
# Memory, each on a server of its own so that nothing earlier is counted.
for attrs in none full; do
    start_matchserver "memory-$attrs"
    flag=()
    [ "$attrs" = full ] && flag=(--attrs)
    run "memory_$attrs" "$BIN/room_fill" --port "$SERVER_PORT" --pid "$SERVER_PID" "${flag[@]}"
    stop_child "$SERVER_PID"
done

# ---------------------------------------------------------------- the table

fs=$(med flood_server dps); ff=$(med flood_forwarder dps); fi_=$(med flood_idle dps); fil=$(med flood_idle_last dps)
ps50=$(med ping_server p50_us); pf50=$(med ping_forwarder p50_us)
ps99=$(med ping_server p99_us); pf99=$(med ping_forwarder p99_us)
ps999=$(med ping_server p999_us); pf999=$(med ping_forwarder p999_us)
rl=$(best req_latency rps); rr=$(best req_get_room rps); rg=$(best redis_get rps)

r_flood=$(ratio "$fs" "$ff"); r_p99=$(ratio "$ps99" "$pf99"); r_idle=$(ratio "$fi_" "$fs")
r_lat=$(ratio "$rl" "$rg"); r_room=$(ratio "$rr" "$rg")

row() { printf '%-44s %12s %12s %7s  %-8s %s\n' "$@"; }
echo
echo "Medians of $ROUNDS rounds; request rates: per round the best over $GEN_THREADS generator threads ($MS ms each, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg))"
row "figure" "matchserver" "reference" "ratio" "goal" ""
row "relay datagrams/s, $PLAYERS players (vs forwarder)" "$fs" "$ff" "$r_flood" ">= 0.60" "$(verdict "$r_flood" ">=" 0.60)"
row "relay loss %, $PLAYERS players" "$(med flood_server loss_pct)" "$(med flood_forwarder loss_pct)" "" "" ""
row "relay round trip p50 us, 2 players" "$ps50" "$pf50" "$(ratio "$ps50" "$pf50")" "" ""
row "relay round trip p99 us, 2 players" "$ps99" "$pf99" "$r_p99" "<= 1.50" "$(verdict "$r_p99" "<=" 1.50)"
row "relay round trip p99.9 us, 2 players" "$ps999" "$pf999" "$(ratio "$ps999" "$pf999")" "" ""
row "relay datagrams/s, +$IDLE idle first (vs none)" "$fi_" "$fs" "$r_idle" ">= 0.95" "$(verdict "$r_idle" ">=" 0.95)"
row "relay datagrams/s, +$IDLE idle last (vs none)" "$fil" "$fs" "$(ratio "$fil" "$fs")" "" ""
row "requests/s latency_update, $CLIENTS clients (vs GET)" "$rl" "$rg" "$r_lat" ">= 1.00" "$(verdict "$r_lat" ">=" 1.00)"
row "requests/s get_room, $CLIENTS clients (vs GET)" "$rr" "$rg" "$r_room" "" ""
for t in $GEN_THREADS; do
    row "  $t generator thread(s): latency_update rps" "$(med "req_latency_t$t" rps)" "$(med "redis_get_t$t" rps)" \
        "$(ratio "$(med "req_latency_t$t" rps)" "$(med "redis_get_t$t" rps)")" "" ""
    row "  $t generator thread(s): latency_update p99 us" "$(med "req_latency_t$t" p99_us)" \
        "$(med "redis_get_t$t" p99_us)" "$(ratio "$(med "req_latency_t$t" p99_us)" "$(med "redis_get_t$t" p99_us)")" "" ""
done
row "RSS KiB idle server" "$(med memory_none rss_idle_kib)" "" "" "" ""
row "RSS KiB, 256 players in 16 full rooms" "$(med memory_none rss_full_kib)" "" "" "" ""
row "RSS KiB, the same, full member attributes" "$(med memory_full rss_full_kib)" "" "" "" ""
[ "$HAVE_REDIS" = 1 ] || echo "(redis-server or redis-benchmark missing: no request reference)"
echo
echo "Reproduce (matchserver: $BIN/matchserver --port $MP --quiet; forwarder: $BIN/relay_forwarder --port $FP --seed $SEED${REDIS_PORT:+; redis: redis-server --port $REDIS_PORT --bind 127.0.0.1 --save \"\" --appendonly no}):"
sed 's/^/  /' "$COMMANDS"
echo "Every run: $RESULTS"
[ "$FAILED" = 0 ] || echo "bench: some runs failed (see above); their figures are missing from the medians"

# ---------------------------------------------------------------- the sweep and the chart

[ "$SWEEP" = 1 ] || exit "$FAILED"
echo
echo "bench: sweep over players and idle connections ($SWEEP_MS ms per run)"
SWEEP_RESULTS=$OUT/sweep.txt
: >"$SWEEP_RESULTS"
sweep() {
    local label=$1 line
    shift
    line=$(timeout "$RUN_TIMEOUT" "$@") || { echo "bench: sweep run failed: $*" >&2; FAILED=1; return 0; }
    echo "$label $line" >>"$SWEEP_RESULTS"
}
field() { grep "^$1 " "$SWEEP_RESULTS" | sed -n "s/.* $2=\([^ ]*\).*/\1/p" | head -1; }

PLAYER_STEPS="2 8 32 128 256"
IDLE_STEPS="0 50 100 150 200 250"
for n in $PLAYER_STEPS; do
    sweep "fs$n" "$BIN/relay_load" --port "$MP" --players "$n" --ms "$SWEEP_MS"
    sweep "ff$n" "$BIN/relay_load" --port "$FP" --target forwarder --seed "$SEED" --players "$n" --ms "$SWEEP_MS"
    sweep "ps$n" "$BIN/relay_load" --port "$MP" --mode pingpong --players "$n" --ms "$SWEEP_MS"
    sweep "pf$n" "$BIN/relay_load" --port "$FP" --target forwarder --seed "$SEED" --mode pingpong --players "$n" --ms "$SWEEP_MS"
done
for n in $IDLE_STEPS; do
    sweep "fi$n" "$BIN/relay_load" --port "$MP" --players "$PLAYERS" --idle "$n" --ms "$SWEEP_MS"
    sweep "pi$n" "$BIN/relay_load" --port "$MP" --mode pingpong --players 2 --idle "$n" --ms "$SWEEP_MS"
done

{
    echo "# players server_dps forwarder_dps server_p50 forwarder_p50 server_p99 forwarder_p99"
    for n in $PLAYER_STEPS; do
        echo "$n $(field "fs$n" dps) $(field "ff$n" dps) $(field "ps$n" p50_us) $(field "pf$n" p50_us) $(field "ps$n" p99_us) $(field "pf$n" p99_us)"
    done
} >"$OUT/sweep_players.dat"
{
    echo "# idle server_dps server_p50 server_p99"
    for n in $IDLE_STEPS; do
        echo "$n $(field "fi$n" dps) $(field "pi$n" p50_us) $(field "pi$n" p99_us)"
    done
} >"$OUT/sweep_idle.dat"
echo "Players sweep (datagrams/s and round trip us; ping-pong with every pair in flight at once):"
column -t "$OUT/sweep_players.dat" | sed 's/^/  /'
echo "Idle sweep ($PLAYERS players flooding, 2 in ping-pong):"
column -t "$OUT/sweep_idle.dat" | sed 's/^/  /'

if ! command -v gnuplot >/dev/null; then
    echo "bench: gnuplot missing (apt-get install gnuplot-nox): no chart"
    exit "$FAILED"
fi
gnuplot <<EOF
set terminal pngcairo size 1200,900 font ",10"
set output "$OUT/relay.png"
set multiplot layout 2,2 title "Relay on 127.0.0.1: matchserver against the single-threaded forwarder"
set key top left
set grid
set logscale x 2
set xlabel "players (pairs exchanging datagrams)"
set ylabel "datagrams/s"
set yrange [0:*]
plot "$OUT/sweep_players.dat" using 1:2 with linespoints title "matchserver", \
     "" using 1:3 with linespoints title "forwarder"
set ylabel "round trip, us"
plot "$OUT/sweep_players.dat" using 1:4 with linespoints title "matchserver p50", \
     "" using 1:5 with linespoints title "forwarder p50", \
     "" using 1:6 with linespoints title "matchserver p99", \
     "" using 1:7 with linespoints title "forwarder p99"
unset logscale x
set xlabel "idle said-hello connections"
set ylabel "datagrams/s ($PLAYERS players)"
plot "$OUT/sweep_idle.dat" using 1:2 with linespoints title "matchserver"
set ylabel "round trip, us (2 players)"
plot "$OUT/sweep_idle.dat" using 1:3 with linespoints title "p50", \
     "" using 1:4 with linespoints title "p99"
unset multiplot
EOF
echo "Chart: $OUT/relay.png"
exit "$FAILED"
