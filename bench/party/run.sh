#!/usr/bin/env bash
# Watch-together rooms under load (bench/party/party_load.cpp drives them on loopback):
#   (a) one room of 500 WebSocket members (/ws/sync), one state change every 100 ms from one
#       of them: delivery latency (each message, and each change until its last member),
#       server CPU per delivered message, memory and threads; tarvix beside the same room
#       served with two threads per member (bench/party/threads_server.cpp: a handler blocked
#       in readMessage and a writer thread per member, on the same connection layer);
#   (b) 5,000 HTTP pollers of /api/sync at one request a second each (keep-alive, spread over
#       the second): server CPU and RSS, tarvix beside nginx serving a saved answer of the
#       same route as a static file.
# Each server runs alone on loopback while it is measured.
#
#   bench/party/run.sh BUILD_DIR
#
# Knobs: BENCH_PARTY_MEMBERS=500 BENCH_PARTY_POLLERS=5000 BENCH_PARTY_SECONDS=20
#        BENCH_PARTY_TARVIX=path/to/other/tarvix
set -euo pipefail

BUILD=${1:?usage: run.sh BUILD_DIR}
MEMBERS=${BENCH_PARTY_MEMBERS:-500}
POLLERS=${BENCH_PARTY_POLLERS:-5000}
SECONDS_=${BENCH_PARTY_SECONDS:-20}
INTERVAL_MS=100

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# shellcheck source=../lib.sh
source "$HERE/../lib.sh"

require_tools curl node
BUILD=$(dirname "$(resolve_bin "$BUILD")")
# BENCH_PARTY_TARVIX measures another tarvix binary (an older build) with this build's tools.
BIN=$(resolve_bin "${BENCH_PARTY_TARVIX:-$BUILD}")
bench_setup party
TITLE="### Watch-together rooms ($(nproc) cores, $SETUP, loopback)"

give_up() {
    not_measured "$*"
    echo "$TITLE"
    echo
    cat "$NOTES"
    bench_exit
}

[[ -x "$BIN" ]] || give_up "tarvix: no binary at '$BIN', nothing measured"
if ! cmake --build "$BUILD" --target party_load party_threads_server >"$WORK/build.log" 2>&1; then
    give_up "party_load/party_threads_server did not build ($(tail -1 "$WORK/build.log"))"
fi
LOADER="$BUILD/party_load"
THREADS_SERVER="$BUILD/party_threads_server"

# The server's processes, comma-separated (nginx: master and workers).
pid_list() { server_pids "$SERVER_PID" | paste -sd, -; }

# Value of KEY in a party_load output file ("-" when missing).
val() { awk -v k="$2" '$1 == k {print $2; found=1} END {if (!found) print "-"}' "$1"; }

start_tarvix() {
    local port=$1 dir="$WORK/tarvix"
    rm -rf "$dir"
    mkdir -p "$dir"
    cp -r "$ROOT/templates" "$ROOT/static" "$dir/"
    start_tarvix_in "$port" "$dir"
}

threads_of() { awk '/^Threads:/ {print $2}' "/proc/$SERVER_PID/status" 2>/dev/null || echo -; }

# Runs the WebSocket load against the server just started; output in FILE.
ws_load() {
    local port=$1 out=$2
    "$LOADER" ws "$port" "/ws/sync?room=bench" "$MEMBERS" "$SECONDS_" "$INTERVAL_MS" \
        "$(pid_list)" >"$out" 2>&1 ||
        not_measured "$CURRENT: party_load ws failed: $(tail -1 "$out") ($(val "$out" joined) joined, $(val "$out" closed_while_joining) of them closed by the server before the changes began)"
}

ws_row() {
    local name=$1 out=$2 idle_rss=$3 idle_thr=$4
    local joined delivered expected
    joined=$(val "$out" joined)
    delivered=$(val "$out" delivered)
    expected=$(val "$out" expected)
    [[ $delivered == "$expected" ]] ||
        note "$name: $delivered of $expected state messages delivered ($(val "$out" closed_in_window) members closed in the window, $(val "$out" skipped) changes skipped)"
    echo "| $name | $joined | $(val "$out" changes) | $delivered | $(val "$out" p50_ms) ms | $(val "$out" p99_ms) ms | $(val "$out" all_p50_ms) ms | $(val "$out" all_p99_ms) ms | $(val "$out" cpu_s) | $(val "$out" cpu_us_per_msg) µs | $(mib "$idle_rss") → $(mib "$(val "$out" rss_kb)") | $idle_thr → $(val "$out" threads) |"
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
WS_ROWS=()

# --- (a) tarvix: members on the event loops -----------------------------------------------------
CURRENT=tarvix
port=$(free_port)
start_tarvix "$port"
if wait_ready "http://127.0.0.1:$port/robots.txt"; then
    sleep 1
    idle_rss=$(rss_kb)
    idle_thr=$(threads_of)
    ws_load "$port" "$WORK/ws-tarvix.out"
    WS_ROWS+=("$(ws_row "tarvix /ws/sync (event loops, queued sends)" "$WORK/ws-tarvix.out" "$idle_rss" "$idle_thr")")
else
    not_measured "tarvix: did not answer on port $port"
fi
stop_server

# --- (a) baseline: two threads per member -------------------------------------------------------
CURRENT=threads
port=$(free_port)
"$THREADS_SERVER" "$port" >"$WORK/threads.log" 2>&1 &
SERVER_PID=$!
if wait_ready "http://127.0.0.1:$port/"; then
    sleep 1
    idle_rss=$(rss_kb)
    idle_thr=$(threads_of)
    ws_load "$port" "$WORK/ws-threads.out"
    WS_ROWS+=("$(ws_row "two threads per member (reader + writer)" "$WORK/ws-threads.out" "$idle_rss" "$idle_thr")")
else
    not_measured "party_threads_server: did not answer on port $port"
fi
stop_server

# --- (b) pollers ---------------------------------------------------------------------------------
POLL_ROWS=()
poll_row() {
    local name=$1 out=$2 idle_rss=$3
    echo "| $name | $(val "$out" pollers) | $(val "$out" req_per_s) | $(val "$out" p50_ms) ms | $(val "$out" p99_ms) ms | $(val "$out" cpu_pct) % | $(val "$out" cpu_us_per_req) µs | $(mib "$idle_rss") → $(mib "$(val "$out" rss_kb)") | $(val "$out" threads) | $(val "$out" errors) |"
}
poll_load() {
    local port=$1 out=$2
    "$LOADER" poll "$port" "/api/sync?room=bench" "$POLLERS" "$SECONDS_" "$(pid_list)" \
        >"$out" 2>&1 || not_measured "$CURRENT: party_load poll failed: $(tail -1 "$out")"
    [[ $(val "$out" late) == 0 ]] ||
        note "$CURRENT: $(val "$out" late) polls skipped because the previous answer had not come"
}

WWW="$WORK/www"
mkdir -p "$WWW/api"
CURRENT=tarvix
port=$(free_port)
start_tarvix "$port"
base="http://127.0.0.1:$port"
if wait_ready "$base/robots.txt"; then
    # A room with a state, as the players leave it; its answer is what nginx serves.
    curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
        --data '{"video":"bench","t":12.5,"playing":true}' "$base/api/sync?room=bench&peer=p0"
    curl -sf -o "$WWW/api/sync" "$base/api/sync?room=bench&peer=p0"
    chmod -R a+rX "$WWW"
    sleep 1
    idle_rss=$(rss_kb)
    poll_load "$port" "$WORK/poll-tarvix.out"
    POLL_ROWS+=("$(poll_row "tarvix /api/sync (peers counted)" "$WORK/poll-tarvix.out" "$idle_rss")")
else
    not_measured "tarvix: did not answer on port $port"
fi
stop_server

CURRENT=nginx
if ! command -v nginx >/dev/null; then
    note "nginx: not installed, skipped"
elif [[ ! -s "$WWW/api/sync" ]]; then
    note "nginx: no saved answer to serve, skipped"
else
    port=$(free_port)
    start_nginx_root "$port" "$WWW"
    if wait_ready "http://127.0.0.1:$port/api/sync"; then
        sleep 1
        idle_rss=$(rss_kb)
        poll_load "$port" "$WORK/poll-nginx.out"
        POLL_ROWS+=("$(poll_row "nginx (the same JSON, static file)" "$WORK/poll-nginx.out" "$idle_rss")")
    else
        not_measured "nginx: did not answer on port $port"
    fi
    stop_server
fi

echo "$TITLE"
echo
echo "One room, $MEMBERS WebSocket members, one state change every $INTERVAL_MS ms from one member for ${SECONDS_} s:"
echo
echo "| server | members | changes | delivered | p50 | p99 | p50 to all | p99 to all | CPU-s | CPU per delivered message | RSS idle → loaded | threads idle → loaded |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for row in "${WS_ROWS[@]}"; do echo "$row"; done
echo
echo "$POLLERS HTTP pollers of one room, one request a second each, keep-alive, for ${SECONDS_} s:"
echo
echo "| server | pollers | req/s | p50 | p99 | server CPU | CPU per request | RSS idle → loaded | threads | errors |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for row in "${POLL_ROWS[@]}"; do echo "$row"; done
echo
echo "Delivery latency: from member 0's send to each member's receipt, every member (the sender"
echo "too) counted; \"to all\": until the last member had the change. CPU = user + system time"
echo "of the server's processes over the measured window; per delivered message = CPU-s over"
echo "state messages received. Server CPU in % of one core."
echo "Load average (1/5/15 min) at start $LOAD_START, at end $(cut -d' ' -f1-3 /proc/loadavg)."
cat "$NOTES"
bench_exit
