#!/usr/bin/env bash
# What idle WebSocket members cost the connection layer: resident memory and
# threads of a small echo server (bench/http/ws_server.cpp) idle, with N
# members handed to the event loops (/ws), and with N members each held by a
# handler blocked in readMessage (/ws-blocking), for comparison.
#
#   bench/http/websocket.sh BUILD_DIR      (BENCH_WS_MEMBERS=500)
set -euo pipefail

BUILD=${1:?usage: websocket.sh BUILD_DIR}
MEMBERS=${BENCH_WS_MEMBERS:-500}
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib.sh
source "$HERE/../lib.sh"

require_tools node
bench_setup ws
if ! grep -qs ws_bench_server "$BUILD/build.ninja" ||
    ! cmake --build "$BUILD" --target ws_bench_server >/dev/null 2>&1; then
    echo "websocket.sh: no ws_bench_server target in $BUILD, skipped"
    exit 0
fi
SERVER_BIN="$BUILD/ws_bench_server"

threads() { ls "/proc/$SERVER_PID/task" 2>/dev/null | wc -l; }

# Starts a fresh server; prints "rss-kib threads" idle and with MEMBERS on PATH.
measure() {
    local path=$1 port out="$WORK/members.out" idle_rss idle_threads rss n
    port=$(free_port)
    "$SERVER_BIN" "$port" >"$WORK/server.log" 2>&1 &
    SERVER_PID=$!
    wait_ready "http://127.0.0.1:$port/" || { echo "- - - -"; stop_server; return; }
    sleep 0.5
    idle_rss=$(rss_kb)
    idle_threads=$(threads)
    : >"$out"
    node "$HOLDER" "$port" "$path" "$MEMBERS" 120 ws >"$out" 2>&1 &
    HOLDER_PID=$!
    for _ in $(seq 600); do
        grep -q '^ready' "$out" && break
        [[ -d /proc/$HOLDER_PID ]] || break
        sleep 0.1
    done
    # Spare workers from the burst of handshakes leave after 10 s idle.
    sleep 12
    rss=$(rss_kb)
    n=$(threads)
    [[ $(grep '^ready' "$out" || true) == "ready $MEMBERS" ]] ||
        note "$path: members: $(tail -1 "$out")"
    kill "$HOLDER_PID" 2>/dev/null || true
    wait "$HOLDER_PID" 2>/dev/null || true
    HOLDER_PID=""
    stop_server
    echo "$idle_rss $idle_threads $rss $n"
}

read -r i_rss i_thr l_rss l_thr < <(measure /ws)
read -r _ _ b_rss b_thr < <(measure /ws-blocking)

echo "### $MEMBERS idle WebSocket members (connection layer alone, loopback, 12 s after the last joined)"
echo
echo "| members served by | RSS idle | RSS with $MEMBERS | threads idle | threads with $MEMBERS |"
echo "|---|---:|---:|---:|---:|"
echo "| event loops (listen) | $(mib "$i_rss") | $(mib "$l_rss") | $i_thr | $l_thr |"
echo "| a blocked readMessage each | $(mib "$i_rss") | $(mib "$b_rss") | $i_thr | $b_thr |"
cat "$NOTES"
