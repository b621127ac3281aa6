#!/usr/bin/env bash
# Side-by-side benchmarks, run by `make bench` after the release build: the
# UDP relay of matchserver against two minimal single-threaded forwarders (one
# receive and one send per datagram, and batched receives and sends) and, at
# 1, 2 and 4 relay threads, against the batched forwarder with as many
# threads; its request path against redis-server; lobby requests while the
# relay floods; game-shaped relay load for capacity tables (by rooms and rate,
# and 16 rooms by rate and relay threads), in alternating rounds on
# 127.0.0.1; then the server's memory under attacks on its TCP side, hostile
# players, and a busy full room with slow, flooding, churning and pausing
# members (bench/fair_ab.sh), and what players notice of live upgrades
# under load (bench/upgrade_gap). Prints a
# table of medians and ratios and the commands to reproduce each figure, then
# sweeps players and idle connections for a chart (gnuplot). Every process
# started here is stopped here.
#
# Knobs (environment): BENCH_ROUNDS (5), BENCH_MS per run (1500),
# BENCH_GAME_MS per game-shaped run (2000), BENCH_SWEEP_MS (1000),
# BENCH_SWEEP (1; 0 skips the sweep and the chart), BENCH_BIN (build/bin),
# BENCH_SERVER (the matchserver to measure, $BENCH_BIN/matchserver; one
# without --relay-threads is started alike for every thread count),
# BENCH_OUT (build/bench), BENCH_BASELINE (an older matchserver for the
# hostile-player figures side by side), BENCH_UPGRADES (10 live upgrades).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BENCH_BIN:-$ROOT/build/bin}
SERVER_BIN=${BENCH_SERVER:-$BIN/matchserver}
OUT=${BENCH_OUT:-$ROOT/build/bench}
ROUNDS=${BENCH_ROUNDS:-5}
MS=${BENCH_MS:-1500}
GAME_MS=${BENCH_GAME_MS:-2000}
SWEEP_MS=${BENCH_SWEEP_MS:-1000}
SWEEP=${BENCH_SWEEP:-1}
UPGRADES=${BENCH_UPGRADES:-10}
PLAYERS=6          # three pairs for the throughput figures
IDLE=250           # idle said-hello connections beside them: 256 slots in all
CLIENTS=50         # request clients, and redis-benchmark connections
MIXED_THREADS=2    # generator threads of the lobby clients beside the flood, and of their idle reference
LOBBY_RATE=100     # requests per second of each of those lobby clients
GAME_ROOMS="1 4 8 16"
GAME_HZ="30 60"
# The relay at several thread counts, each against the batched forwarder with
# as many threads: enough players that the kernel spreads them over every
# socket, and enough generator threads and datagrams in flight to offer more
# than either can take.
RELAY_THREADS="1 2 4"
WIDE_PLAYERS=64
WIDE_GEN_THREADS=8
WIDE_WINDOW=8
WIDE_STALL_MS=200
CAPACITY_HZ="30 60 120"
GAME_GEN_THREADS=4
# Generator threads for the request figures, ours and redis-benchmark's alike.
# Which count drives a server hardest depends on the machine (wake-ups across
# CPUs are dear on virtual machines), so each server is measured at each
# count and its best is its figure.
GEN_THREADS="1 2 4"
REDIS_REQUESTS=${BENCH_REDIS_REQUESTS:-100000}
# The room reads: a page of PAGE_ROOMS rooms of 4, and 16 full rooms; one
# request at a time and PIPELINE at once, from READ_THREADS generator threads.
PAGE_ROOMS=12
PIPELINE=16
READ_THREADS=2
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

for tool in relay_load relay_forwarder request_load room_fill memory_attack bench_free_port fair_room upgrade_gap; do
    [ -x "$BIN/$tool" ] || { echo "bench: $BIN/$tool is missing; run 'make bench' (or 'make release')" >&2; exit 1; }
done
[ -x "$SERVER_BIN" ] || { echo "bench: $SERVER_BIN is missing; run 'make bench' (or 'make release')" >&2; exit 1; }
HAS_RELAY_THREADS=0
"$SERVER_BIN" --help | grep -q -- --relay-threads && HAS_RELAY_THREADS=1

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

# start_matchserver NAME [RELAY_THREADS]: sets SERVER_PORT and SERVER_PID.
start_matchserver() {
    local threads=()
    [ -n "${2:-}" ] && [ "$HAS_RELAY_THREADS" = 1 ] && threads=(--relay-threads "$2")
    SERVER_PORT=$("$BIN/bench_free_port")
    "$SERVER_BIN" --port "$SERVER_PORT" --quiet "${threads[@]}" >"$OUT/matchserver-$1.log" 2>&1 &
    SERVER_PID=$!
    children+=("$SERVER_PID")
    wait_for_line "$OUT/matchserver-$1.log" "listening on TCP and UDP port"
}

# start_forwarder NAME [--batch]: sets FORWARDER_PORT and FORWARDER_PID.
start_forwarder() {
    local name=$1
    shift
    FORWARDER_PORT=$("$BIN/bench_free_port")
    "$BIN/relay_forwarder" --port "$FORWARDER_PORT" --seed "$SEED" --max-seconds 900 "$@" >"$OUT/forwarder-$name.log" 2>&1 &
    FORWARDER_PID=$!
    children+=("$FORWARDER_PID")
    wait_for_line "$OUT/forwarder-$name.log" "listening on UDP port"
}

start_redis() {
    REDIS_PORT=$("$BIN/bench_free_port")
    redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --daemonize no \
        --loglevel warning >"$OUT/redis.log" 2>&1 &
    REDIS_PID=$!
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

# CPU ticks (user and system) that process PID has used.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# redis-benchmark's CSV: test, rps, avg, min, p50, p95, p99, max (ms); with
# its server's CPU time per request. run_redis LABEL THREADS [PIPELINE].
run_redis() {
    local label=$1 threads=$2 pipeline=${3:-1} csv c0 c1
    local cmd=(redis-benchmark -h 127.0.0.1 -p "$REDIS_PORT" -t get -c "$CLIENTS" -n "$REDIS_REQUESTS"
        --threads "$threads" -P "$pipeline" --csv)
    note_command "$label" "${cmd[@]}"
    c0=$(cpu_ticks "$REDIS_PID")
    if ! csv=$(timeout "$RUN_TIMEOUT" "${cmd[@]}" | grep '^"GET"'); then
        echo "bench: run failed: $label" >&2
        FAILED=1
        return 0
    fi
    c1=$(cpu_ticks "$REDIS_PID")
    echo "$csv" | tr -d '"' | awk -F, -v l="$label" -v r="$ROUND" -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" -v n="$REDIS_REQUESTS" \
        '{printf "%s round=%s redis rps=%s p50_us=%.1f p99_us=%.1f cpu_us=%.2f\n", l, r, $2, $5*1000, $7*1000, c*1e6/hz/n}' >>"$RESULTS"
}

# Our request clients and redis-benchmark at each thread count, in turns;
# then the room reads with the server's CPU per request, one request at a
# time and pipelined, over a page of rooms of 4 and over a full server.
run_requests() {
    local t k
    for t in $GEN_THREADS; do
        run "req_latency_t$t" "$BIN/request_load" --port "$MP" --clients "$CLIENTS" --threads "$t" --request latency --ms "$MS"
        if [ "$HAVE_REDIS" = 1 ]; then run_redis "redis_get_t$t" "$t"; fi
        run "req_get_room_t$t" "$BIN/request_load" --port "$MP" --clients "$CLIENTS" --threads "$t" --request get_room --ms "$MS"
    done
    for k in search get_room; do
        run "rooms_${k}_p1" "$BIN/request_load" --port "$MP" --pid "$MPID" --clients "$CLIENTS" --threads "$READ_THREADS" \
            --request "$k" --rooms "$PAGE_ROOMS" --room-size 4 --ms "$MS"
        run "rooms_${k}_p$PIPELINE" "$BIN/request_load" --port "$MP" --pid "$MPID" --clients "$CLIENTS" --threads "$READ_THREADS" \
            --request "$k" --rooms "$PAGE_ROOMS" --room-size 4 --pipeline "$PIPELINE" --ms "$MS"
        run "full_${k}_p$PIPELINE" "$BIN/request_load" --port "$MP" --pid "$MPID" --clients "$CLIENTS" --threads "$READ_THREADS" \
            --request "$k" --rooms 16 --room-size 16 --pipeline "$PIPELINE" --ms "$MS"
    done
    if [ "$HAVE_REDIS" = 1 ]; then
        run_redis redis_get_p1 "$READ_THREADS"
        run_redis "redis_get_p$PIPELINE" "$READ_THREADS" "$PIPELINE"
    fi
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
MP=$SERVER_PORT
MPID=$SERVER_PID
start_forwarder simple
FP=$FORWARDER_PORT
start_forwarder batched --batch
FB=$FORWARDER_PORT
FBPID=$FORWARDER_PID
# The batched forwarder again, with a receive buffer of 4 MiB where the
# relay's socket has the system's default.
start_forwarder buffered --batch --receive-buffer 4194304
FBB=$FORWARDER_PORT
FBBPID=$FORWARDER_PID
if [ "$HAVE_REDIS" = 1 ]; then start_redis; fi
# A server and a forwarder at each thread count; MS_n and FW_n name their ports.
declare -A MSP MSPID FWP FWPID
for n in $RELAY_THREADS; do
    start_matchserver "t$n" "$n"
    MSP[$n]=$SERVER_PORT
    MSPID[$n]=$SERVER_PID
    start_forwarder "t$n" --batch --threads "$n" --receive-buffer 4194304
    FWP[$n]=$FORWARDER_PORT
    FWPID[$n]=$FORWARDER_PID
done

# The single-threaded references are measured against the server with one
# relay thread; with several, which of them a few players land on is chance.
M1=${MSP[1]}
M1PID=${MSPID[1]}
FLOOD_S=("$BIN/relay_load" --port "$M1" --pid "$M1PID" --mode flood --players "$PLAYERS" --ms "$MS")
FLOOD_F=("$BIN/relay_load" --port "$FP" --target forwarder --seed "$SEED" --mode flood --players "$PLAYERS" --ms "$MS")
FLOOD_B=("$BIN/relay_load" --port "$FB" --target forwarder --seed "$SEED" --mode flood --players "$PLAYERS" --ms "$MS")
PING_S=("$BIN/relay_load" --port "$M1" --mode pingpong --players 2 --ms "$MS")
# The same light game on the server with the most relay threads (this
# machine's default when it has 8 cores or more).
TOP_THREADS=${RELAY_THREADS##* }
PING_TOP=("$BIN/relay_load" --port "${MSP[$TOP_THREADS]}" --mode pingpong --players 2 --ms "$MS")
PING_F=("$BIN/relay_load" --port "$FP" --target forwarder --seed "$SEED" --mode pingpong --players 2 --ms "$MS")
PING_B=("$BIN/relay_load" --port "$FB" --target forwarder --seed "$SEED" --mode pingpong --players 2 --ms "$MS")
FLOOD_IDLE=("$BIN/relay_load" --port "$M1" --mode flood --players "$PLAYERS" --idle "$IDLE" --ms "$MS")
FLOOD_IDLE_LAST=("${FLOOD_IDLE[@]}" --idle-last)
# Lobby requests beside a flood, both measured over the same window, and the
# same requests on an idle relay, on the server with one relay thread, which
# the flood saturates. The lobby clients are paced, as players are; clients
# asking as fast as answered would be a second flood.
LOBBY=("$BIN/request_load" --port "${MSP[1]}" --clients "$CLIENTS" --threads "$MIXED_THREADS" --request latency --rate "$LOBBY_RATE" --warmup-ms 500 --ms "$MS")
MIXED_FLOOD=("$BIN/relay_load" --port "${MSP[1]}" --pid "${MSPID[1]}" --mode flood --players "$PLAYERS" --warmup-ms 500 --ms "$MS")

run_mixed() {
    local flood
    run lobby_idle "${LOBBY[@]}"
    run mixed_alone "${MIXED_FLOOD[@]}"
    run mixed_flood "${MIXED_FLOOD[@]}" &
    flood=$!
    run mixed_lobby "${LOBBY[@]}"
    wait "$flood"
}

# The relay and the forwarder at each thread count, and 16 full rooms at
# each rate and thread count.
run_threads() {
    local n h
    for n in $RELAY_THREADS; do
        run "wide_server_t$n" "$BIN/relay_load" --port "${MSP[$n]}" --pid "${MSPID[$n]}" --mode flood --players "$WIDE_PLAYERS" --threads "$WIDE_GEN_THREADS" --window "$WIDE_WINDOW" --stall-ms "$WIDE_STALL_MS" --ms "$MS"
        run "wide_forwarder_t$n" "$BIN/relay_load" --port "${FWP[$n]}" --pid "${FWPID[$n]}" --target forwarder --seed "$SEED" --mode flood --players "$WIDE_PLAYERS" --threads "$WIDE_GEN_THREADS" --window "$WIDE_WINDOW" --stall-ms "$WIDE_STALL_MS" --ms "$MS"
        for h in $CAPACITY_HZ; do
            run "cap_t${n}_h$h" "$BIN/relay_load" --port "${MSP[$n]}" --pid "${MSPID[$n]}" --spread "$n" --mode game --rooms 16 --hz "$h" --spin --threads "$GAME_GEN_THREADS" --ms "$GAME_MS"
        done
    done
}

# Game-shaped load: rooms of 16, each member sending to its 15 room-mates.
# The capacity table's receivers poll (on loopback a sleeping receiver's
# wake-up is billed to the relay's send); one row shows sleeping receivers.
run_game() {
    local r h
    for r in $GAME_ROOMS; do
        for h in $GAME_HZ; do
            run "game_r${r}_h$h" "$BIN/relay_load" --port "$MP" --pid "$MPID" --mode game --rooms "$r" --hz "$h" --spin --threads 2 --ms "$GAME_MS"
        done
    done
    run game_sleeping "$BIN/relay_load" --port "$MP" --pid "$MPID" --mode game --rooms 16 --hz 30 --threads 4 --ms "$GAME_MS"
    run game_batched "$BIN/relay_load" --port "$FB" --pid "$FBPID" --target forwarder --seed "$SEED" --mode game --rooms 16 --hz 30 --spin --threads 2 --ms "$GAME_MS"
    run game_buffered "$BIN/relay_load" --port "$FBB" --pid "$FBBPID" --target forwarder --seed "$SEED" --mode game --rooms 16 --hz 30 --spin --threads 2 --ms "$GAME_MS"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo "bench: $ROUNDS rounds of $MS ms runs on 127.0.0.1 (matchserver port $MP, forwarders on ports $FP and $FB${REDIS_PORT:+, redis port $REDIS_PORT})"
for ROUND in $(seq "$ROUNDS"); do
    echo "bench: round $ROUND of $ROUNDS"
    # Who goes first alternates from round to round.
    if [ $((ROUND % 2)) = 1 ]; then
        run flood_server "${FLOOD_S[@]}"; run flood_forwarder "${FLOOD_F[@]}"; run flood_batched "${FLOOD_B[@]}"
        run ping_server "${PING_S[@]}"; run ping_forwarder "${PING_F[@]}"; run ping_batched "${PING_B[@]}"; run ping_top "${PING_TOP[@]}"
        run flood_idle "${FLOOD_IDLE[@]}"; run flood_idle_last "${FLOOD_IDLE_LAST[@]}"
        run_mixed
        run_threads
        run_requests
        run_game
    else
        run_game
        run_requests
        run_threads
        run_mixed
        run flood_idle_last "${FLOOD_IDLE_LAST[@]}"; run flood_idle "${FLOOD_IDLE[@]}"
        run ping_top "${PING_TOP[@]}"; run ping_batched "${PING_B[@]}"; run ping_forwarder "${PING_F[@]}"; run ping_server "${PING_S[@]}"
        run flood_batched "${FLOOD_B[@]}"; run flood_forwarder "${FLOOD_F[@]}"; run flood_server "${FLOOD_S[@]}"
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
for attack in partial non-readers; do
    start_matchserver "attack-$attack"
    run "attack_${attack//-/_}" "$BIN/memory_attack" --port "$SERVER_PORT" --pid "$SERVER_PID" --attack "$attack"
    stop_child "$SERVER_PID"
done

# ---------------------------------------------------------------- the table

fs=$(med flood_server dps); ff=$(med flood_forwarder dps); fb=$(med flood_batched dps)
fi_=$(med flood_idle dps); fil=$(med flood_idle_last dps)
ps50=$(med ping_server p50_us); pf50=$(med ping_forwarder p50_us)
ps99=$(med ping_server p99_us); pf99=$(med ping_forwarder p99_us); pb99=$(med ping_batched p99_us)
ps999=$(med ping_server p999_us); pf999=$(med ping_forwarder p999_us)
rl=$(best req_latency rps); rr=$(best req_get_room rps); rg=$(best redis_get rps)

r_flood=$(ratio "$fs" "$ff"); r_batched=$(ratio "$fs" "$fb"); r_p99=$(ratio "$ps99" "$pf99"); r_idle=$(ratio "$fi_" "$fs")
li99=$(med lobby_idle p99_us); lm99=$(med mixed_lobby p99_us); mf=$(med mixed_flood dps); ma=$(med mixed_alone dps)
li50=$(med lobby_idle p50_us); lm50=$(med mixed_lobby p50_us)
r_lobby=$(ratio "$lm99" "$li99"); r_mixed=$(ratio "$mf" "$ma")
r_lat=$(ratio "$rl" "$rg"); r_room=$(ratio "$rr" "$rg")

row() { printf '%-44s %12s %12s %7s  %-8s %s\n' "$@"; }
echo
echo "Medians of $ROUNDS rounds; request rates: per round the best over $GEN_THREADS generator threads ($MS ms each, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end, $LOAD_BEFORE before)"
row "figure" "matchserver" "reference" "ratio" "goal" ""
row "relay datagrams/s, $PLAYERS players (vs batched fwd)" "$fs" "$fb" "$r_batched" ">= 1.00" "$(verdict "$r_batched" ">=" 1.00)"
row "relay datagrams/s, $PLAYERS players (vs simple fwd)" "$fs" "$ff" "$r_flood" ">= 1.25" "$(verdict "$r_flood" ">=" 1.25)"
row "relay loss %, $PLAYERS players (vs simple fwd)" "$(med flood_server loss_pct)" "$(med flood_forwarder loss_pct)" "" "" ""
row "relay CPU %, $PLAYERS players flooding" "$(med flood_server relay_cpu_pct)" "" "" "" ""
row "relay round trip p50 us, 2 players (simple)" "$ps50" "$pf50" "$(ratio "$ps50" "$pf50")" "" ""
row "relay round trip p99 us, 2 players (simple)" "$ps99" "$pf99" "$r_p99" "<= 1.00" "$(verdict "$r_p99" "<=" 1.00)"
row "relay round trip p99 us, 2 players (batched)" "$ps99" "$pb99" "$(ratio "$ps99" "$pb99")" "" ""
row "relay round trip p99.9 us, 2 players (simple)" "$ps999" "$pf999" "$(ratio "$ps999" "$pf999")" "" ""
pt50=$(med ping_top p50_us); pt99=$(med ping_top p99_us)
r_t50=$(ratio "$pt50" "$pf50"); r_t99=$(ratio "$pt99" "$pf99")
row "relay round trip p50 us, $TOP_THREADS threads (vs simple)" "$pt50" "$pf50" "$r_t50" "<= 1.10" "$(verdict "$r_t50" "<=" 1.10)"
row "relay round trip p99 us, $TOP_THREADS threads (vs simple)" "$pt99" "$pf99" "$r_t99" "<= 1.10" "$(verdict "$r_t99" "<=" 1.10)"
row "lobby p50 us, $CLIENTS clients x $LOBBY_RATE/s, flood (vs idle)" "$lm50" "$li50" "$(ratio "$lm50" "$li50")" "" ""
row "lobby p99 us, $CLIENTS clients x $LOBBY_RATE/s, flood (vs idle)" "$lm99" "$li99" "$r_lobby" "<= 1.50" "$(verdict "$r_lobby" "<=" 1.50)"
row "lobby requests/s, flood (vs idle)" "$(med mixed_lobby rps)" "$(med lobby_idle rps)" "$(ratio "$(med mixed_lobby rps)" "$(med lobby_idle rps)")" "" ""
row "relay datagrams/s beside the lobby (vs alone)" "$mf" "$ma" "$r_mixed" ">= 0.95" "$(verdict "$r_mixed" ">=" 0.95)"
row "  relay CPU % beside the lobby (alone)" "$(med mixed_flood relay_cpu_pct)" "$(med mixed_alone relay_cpu_pct)" "" "" ""
for n in $RELAY_THREADS; do
    ws=$(med "wide_server_t$n" dps); wf=$(med "wide_forwarder_t$n" dps); rw=$(ratio "$ws" "$wf")
    row "relay datagrams/s, $WIDE_PLAYERS players, $n thread(s) (vs fwd)" "$ws" "$wf" "$rw" ">= 0.95" "$(verdict "$rw" ">=" 0.95)"
    row "  loss %, CPU % (server; forwarder)" "$(med "wide_server_t$n" loss_pct) $(med "wide_server_t$n" relay_cpu_pct)" \
        "$(med "wide_forwarder_t$n" loss_pct) $(med "wide_forwarder_t$n" relay_cpu_pct)" "" "" ""
done
row "relay datagrams/s, +$IDLE idle first (vs none)" "$fi_" "$fs" "$r_idle" ">= 0.95" "$(verdict "$r_idle" ">=" 0.95)"
row "relay datagrams/s, +$IDLE idle last (vs none)" "$fil" "$fs" "$(ratio "$fil" "$fs")" "" ""
row "requests/s latency_update, $CLIENTS clients (vs GET)" "$rl" "$rg" "$r_lat" ">= 1.00" "$(verdict "$r_lat" ">=" 1.00)"
row "requests/s get_room, $CLIENTS clients (vs GET)" "$rr" "$rg" "$r_room" ">= 0.95" "$(verdict "$r_room" ">=" 0.95)"
sp=rooms_search_p$PIPELINE; gp=rooms_get_room_p$PIPELINE; fsp=full_search_p$PIPELINE; fgp=full_get_room_p$PIPELINE; rp=redis_get_p$PIPELINE
row "search CPU us/request, $PAGE_ROOMS rooms of 4 (vs get_room)" "$(med rooms_search_p1 cpu_us)" "$(med rooms_get_room_p1 cpu_us)" \
    "$(ratio "$(med rooms_search_p1 cpu_us)" "$(med rooms_get_room_p1 cpu_us)")" "" ""
row "  pipelined $PIPELINE (vs get_room)" "$(med "$sp" cpu_us)" "$(med "$gp" cpu_us)" "$(ratio "$(med "$sp" cpu_us)" "$(med "$gp" cpu_us)")" "" ""
row "  pipelined $PIPELINE (vs redis GET)" "$(med "$sp" cpu_us)" "$(med "$rp" cpu_us)" "$(ratio "$(med "$sp" cpu_us)" "$(med "$rp" cpu_us)")" "" ""
r_full=$(ratio "$(med "$fsp" cpu_us)" "$(med "$fgp" cpu_us)")
row "search CPU us/request, 16 rooms of 16, pipelined (vs get_room)" "$(med "$fsp" cpu_us)" "$(med "$fgp" cpu_us)" "$r_full" "<= 2.00" "$(verdict "$r_full" "<=" 2.00)"
r_g1=$(ratio "$(med rooms_get_room_p1 rps)" "$(med redis_get_p1 rps)"); r_gp=$(ratio "$(med "$gp" rps)" "$(med "$rp" rps)")
row "get_room requests/s, $READ_THREADS gen. threads (vs GET)" "$(med rooms_get_room_p1 rps)" "$(med redis_get_p1 rps)" "$r_g1" ">= 0.95" "$(verdict "$r_g1" ">=" 0.95)"
row "  pipelined $PIPELINE (vs GET -P $PIPELINE)" "$(med "$gp" rps)" "$(med "$rp" rps)" "$r_gp" ">= 0.95" "$(verdict "$r_gp" ">=" 0.95)"
row "search requests/s, $READ_THREADS gen. threads (vs GET)" "$(med rooms_search_p1 rps)" "$(med redis_get_p1 rps)" \
    "$(ratio "$(med rooms_search_p1 rps)" "$(med redis_get_p1 rps)")" "" ""
row "  pipelined $PIPELINE (vs GET -P $PIPELINE)" "$(med "$sp" rps)" "$(med "$rp" rps)" "$(ratio "$(med "$sp" rps)" "$(med "$rp" rps)")" "" ""
for t in $GEN_THREADS; do
    row "  $t generator thread(s): latency_update rps" "$(med "req_latency_t$t" rps)" "$(med "redis_get_t$t" rps)" \
        "$(ratio "$(med "req_latency_t$t" rps)" "$(med "redis_get_t$t" rps)")" "" ""
    row "  $t generator thread(s): latency_update p99 us" "$(med "req_latency_t$t" p99_us)" \
        "$(med "redis_get_t$t" p99_us)" "$(ratio "$(med "req_latency_t$t" p99_us)" "$(med "redis_get_t$t" p99_us)")" "" ""
done
row "RSS KiB idle server" "$(med memory_none rss_idle_kib)" "" "" "" ""
row "RSS KiB, 256 players in 16 full rooms" "$(med memory_none rss_full_kib)" "" "" "" ""
row "RSS KiB, the same, full member attributes" "$(med memory_full rss_full_kib)" "" "" "" ""
row "RSS KiB idle, before partial frames" "$(med attack_partial rss_idle_kib)" "" "" "" ""
row "RSS KiB, 256 partial frames of 256 KiB" "$(med attack_partial rss_during_kib)" "" "" "" ""
row "RSS KiB after they close (vs idle)" "$(med attack_partial rss_after_kib)" "$(med attack_partial rss_idle_kib)" \
    "$(ratio "$(med attack_partial rss_after_kib)" "$(med attack_partial rss_idle_kib)")" "+4 MiB" \
    "$(awk -v a="$(med attack_partial rss_after_kib)" -v i="$(med attack_partial rss_idle_kib)" 'BEGIN {if (a == "nan" || i == "nan") print "n/a"; else print (a - i <= 4096) ? "met" : "MISSED"}')"
row "255 non-readers: kernel TCP KiB (sockstat)" "$(med attack_non_readers tcp_mem_kib_during)" "$(med attack_non_readers tcp_mem_kib_before)" "" "" ""
row "  server send queues KiB (ss)" "$(med attack_non_readers server_sendq_kib)" "" "" "" ""
row "  server receive queues KiB (ss)" "$(med attack_non_readers server_recvq_kib)" "" "" "" ""
row "  their receive queues KiB (ss)" "$(med attack_non_readers client_recvq_kib)" "" "" "" ""
row "  server RSS KiB during (vs idle)" "$(med attack_non_readers rss_during_kib)" "$(med attack_non_readers rss_idle_kib)" "" "" ""
row "  server RSS KiB after they close" "$(med attack_non_readers rss_after_kib)" "" "" "" ""
row "  non-readers dropped after ms" "$(med attack_non_readers dropped_after_ms)" "" "" "" ""
echo
echo "Capacity: rooms of 16, 100-byte datagrams to each of 15 room-mates (receivers polling; medians of $ROUNDS rounds of $GAME_MS ms)"
crow() { printf '%-28s %12s %12s %9s %9s %12s %7s\n' "$1" "$2" "$3" "$4" "$5" "$6" "${7:-}"; }
crow "load" "offered/s" "delivered/s" "loss %" "CPU %" "socket drops"
for r in $GAME_ROOMS; do
    for h in $GAME_HZ; do
        l="game_r${r}_h$h"
        crow "$r room(s) at $h Hz" "$(med "$l" offered_dps)" "$(med "$l" dps)" "$(med "$l" loss_pct)" \
            "$(med "$l" relay_cpu_pct)" "$(med "$l" relay_socket_drops)"
    done
done
crow "16 at 30 Hz, sleeping recv." "$(med game_sleeping offered_dps)" "$(med game_sleeping dps)" "$(med game_sleeping loss_pct)" \
    "$(med game_sleeping relay_cpu_pct)" "$(med game_sleeping relay_socket_drops)"
crow "16 at 30 Hz, batched fwd" "$(med game_batched offered_dps)" "$(med game_batched dps)" "$(med game_batched loss_pct)" \
    "$(med game_batched relay_cpu_pct)" "$(med game_batched relay_socket_drops)"
crow "  the same, 4 MiB buffer" "$(med game_buffered offered_dps)" "$(med game_buffered dps)" "$(med game_buffered loss_pct)" \
    "$(med game_buffered relay_cpu_pct)" "$(med game_buffered relay_socket_drops)"
gl=$(med game_r16_h30 loss_pct)
echo "goal: 16 rooms at 30 Hz, loss below 0.1 % on one core: loss $gl %, CPU $(med game_r16_h30 relay_cpu_pct) %: $(verdict "$gl" "<=" 0.0999)"
echo
echo "Capacity by relay threads: 16 rooms of 16 (256 players), 100-byte datagrams to each room-mate, $GAME_GEN_THREADS polling generator threads; CPU % of one core, the whole server; spread: the busiest relay thread's CPU over the quietest's"
crow "load" "offered/s" "delivered/s" "loss %" "CPU %" "socket drops" "spread"
for n in $RELAY_THREADS; do
    for h in $CAPACITY_HZ; do
        l="cap_t${n}_h$h"
        crow "16 at $h Hz, $n thread(s)" "$(med "$l" offered_dps)" "$(med "$l" dps)" "$(med "$l" loss_pct)" \
            "$(med "$l" relay_cpu_pct)" "$(med "$l" relay_socket_drops)" "$(med "$l" thread_spread)"
    done
done
g60=$(med cap_t2_h60 loss_pct)
echo "goal: 16 rooms at 60 Hz, loss below 0.1 % on 2 relay threads: loss $g60 %, CPU $(med cap_t2_h60 relay_cpu_pct) %: $(verdict "$g60" "<=" 0.0999)"
[ "$HAS_RELAY_THREADS" = 1 ] || echo "($SERVER_BIN has no --relay-threads: every thread count above is the same server)"
[ "$HAVE_REDIS" = 1 ] || echo "(redis-server or redis-benchmark missing: no request reference)"
echo
echo "Reproduce (matchserver: $SERVER_BIN --port $MP --quiet, pid $MPID in --pid; with --relay-threads N on ports $(for n in $RELAY_THREADS; do printf '%s ' "${MSP[$n]}"; done)and forwarders with --batch --threads N --receive-buffer 4194304 on $(for n in $RELAY_THREADS; do printf '%s ' "${FWP[$n]}"; done); forwarders: $BIN/relay_forwarder --port $FP --seed $SEED, the same --port $FB --batch, and --port $FBB --batch --receive-buffer 4194304${REDIS_PORT:+; redis: redis-server --port $REDIS_PORT --bind 127.0.0.1 --save \"\" --appendonly no}; memory rows: a fresh matchserver each):"
sed 's/^/  /' "$COMMANDS"
echo "Every run: $RESULTS"
[ "$FAILED" = 0 ] || echo "bench: some runs failed (see above); their figures are missing from the medians"

# ---------------------------------------------------------------- hostile players

# The loop one spoofed datagram would start, a registration storm, a console
# flood by reconnecting; BENCH_BASELINE (another build's matchserver) is
# measured beside this one on the same load.
echo
python3 "$ROOT/bench/hostile.py" "$BIN/matchserver" ${BENCH_BASELINE:+"$BENCH_BASELINE"} || FAILED=1

# ---------------------------------------------------------------- a busy room and its slow members

# Slow, flooding, churning and pausing members of a busy full room; with
# BENCH_BASELINE side by side (FAIR_ROUNDS, FAIR_SECONDS, FAIR_SCENARIOS).
echo
BENCH_BIN=$BIN bash "$ROOT/bench/fair_ab.sh" "$BIN/matchserver" ${BENCH_BASELINE:+"$BENCH_BASELINE"} || FAILED=1

# ---------------------------------------------------------------- live upgrades

# 64 players in 4 full rooms (relay, room data, lobby requests) while the
# server is upgraded in place BENCH_UPGRADES times; per hand-over the relay's
# gap, datagrams lost and the latency of the requests in flight.
echo
echo "bench: live upgrades under load: $BIN/upgrade_gap --server $SERVER_BIN --upgrades $UPGRADES"
timeout "$((RUN_TIMEOUT * 5))" "$BIN/upgrade_gap" --server "$SERVER_BIN" --upgrades "$UPGRADES" || FAILED=1

# ---------------------------------------------------------------- the sweep and the chart

[ "$SWEEP" = 1 ] || exit "$FAILED"
echo
echo "bench: sweep over players and idle connections ($SWEEP_MS ms per run, the server with one relay thread)"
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
    sweep "fs$n" "$BIN/relay_load" --port "$M1" --players "$n" --ms "$SWEEP_MS"
    sweep "ff$n" "$BIN/relay_load" --port "$FP" --target forwarder --seed "$SEED" --players "$n" --ms "$SWEEP_MS"
    sweep "ps$n" "$BIN/relay_load" --port "$M1" --mode pingpong --players "$n" --ms "$SWEEP_MS"
    sweep "pf$n" "$BIN/relay_load" --port "$FP" --target forwarder --seed "$SEED" --mode pingpong --players "$n" --ms "$SWEEP_MS"
done
for n in $IDLE_STEPS; do
    sweep "fi$n" "$BIN/relay_load" --port "$M1" --players "$PLAYERS" --idle "$n" --ms "$SWEEP_MS"
    sweep "pi$n" "$BIN/relay_load" --port "$M1" --mode pingpong --players 2 --idle "$n" --ms "$SWEEP_MS"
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
