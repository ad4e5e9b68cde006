#!/usr/bin/env bash
# Static file serving, tarvix beside nginx and caddy in the same run:
#   (a) 1 MiB range GETs at random offsets of a 64 MiB file,
#   (b) GETs of a 4 KiB file,
#   (c) resident memory idle and with 2,000 idle keep-alive connections,
#   (d) p99 latency of 4 KiB GETs alone and with 1,000 slowloris connections
#       open (headers that never end, one byte every 10 s),
# and, for tarvix's connection layer alone, what 500 idle WebSocket members
# cost (bench/http/websocket.sh).
# Each server runs alone on loopback while it is measured. Figures are given per
# wall second and per second of server CPU (the machine is shared and noisy,
# so the second is the fairer comparison).
#
#   bench/http/run.sh [path/to/tarvix | build-dir]
#
# Without a usable tarvix binary only the reference servers run. Knobs:
#   BENCH_SERVERS="tarvix nginx caddy"  BENCH_DURATION=10  BENCH_IDLE_CONNS=2000
#   BENCH_SLOW_CONNS=1000
set -euo pipefail

BIN=${1:-}
DURATION=${BENCH_DURATION:-10}
IDLE_CONNS=${BENCH_IDLE_CONNS:-2000}
SLOW_CONNS=${BENCH_SLOW_CONNS:-1000}
SERVERS=${BENCH_SERVERS:-"tarvix nginx caddy"}
THREADS=2
CONNS=64

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIG_SIZE=$((64 * 1024 * 1024))
CHUNK=$((1024 * 1024))
# shellcheck source=../lib.sh
source "$HERE/../lib.sh"

require_tools wrk curl node
BIN=$(resolve_bin "$BIN")
bench_setup http

# --- the files every server serves -------------------------------------------
mkdir -p "$WORK/www/static"
head -c "$BIG_SIZE" /dev/urandom >"$WORK/www/static/big.bin"
head -c 4096 /dev/urandom >"$WORK/www/static/small.bin"
chmod -R a+rX "$WORK/www"

start_tarvix() {
    local port=$1 dir="$WORK/tarvix"
    mkdir -p "$dir/static" "$dir/templates"
    # Hard links: the same pages in the page cache for every server.
    ln "$WORK/www/static/big.bin" "$WORK/www/static/small.bin" "$dir/static/"
    if compgen -G "$ROOT/templates/*.html" >/dev/null; then
        cp "$ROOT"/templates/*.html "$dir/templates/"
    else
        echo '<!doctype html><title>bench</title>' >"$dir/templates/index.html"
    fi
    start_tarvix_in "$port" "$dir"
}

start_nginx() { start_nginx_root "$1" "$WORK/www"; }
start_caddy() { start_caddy_root "$1" "$WORK/www"; }

# Checks one unaligned range and the small file byte for byte before any load.
check_answers() {
    local base=$1 off=$((BIG_SIZE / 2 + 12345)) got="$WORK/got.bin" code
    code=$(curl -s -o "$got" -w '%{http_code}' -H "Range: bytes=$off-$((off + CHUNK - 1))" \
        "$base/static/big.bin")
    [[ $code == 206 ]] || { echo "range answer $code"; return 1; }
    if [[ $(stat -c %s "$got") != "$CHUNK" ]] ||
        ! cmp -s -i "$off:0" -n "$CHUNK" "$WORK/www/static/big.bin" "$got"; then
        echo "range bytes differ"
        return 1
    fi
    code=$(curl -s -o "$got" -w '%{http_code}' "$base/static/small.bin")
    if [[ $code != 200 ]] || ! cmp -s "$got" "$WORK/www/static/small.bin"; then
        echo "small file answer $code"
        return 1
    fi
}

# p99 latency in ms of 4 KiB GETs under the usual load.
latency_p99() {
    local url=$1 out
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "$url")
    awk '/^ +99%/ {v=$2; u=v; gsub(/[0-9.]/, "", u); v+=0;
        if (u=="us") v/=1000; else if (u=="s") v*=1000; else if (u=="m") v*=60000;
        printf "%.2f", v}' <<<"$out"
}

# Holds COUNT slowloris connections open while running latency_p99.
latency_p99_beside_slowloris() {
    local port=$1 url=$2 count=$3 out="$WORK/slow.out" p99
    : >"$out"
    node "$HOLDER" "$port" /static/small.bin "$count" 300 slow >"$out" 2>&1 &
    HOLDER_PID=$!
    for _ in $(seq 600); do
        grep -q '^ready' "$out" && break
        [[ -d /proc/$HOLDER_PID ]] || break
        sleep 0.1
    done
    [[ $(grep '^ready' "$out" || true) == "ready $count" ]] ||
        note "$CURRENT: slowloris connections: $(tail -1 "$out")"
    p99=$(latency_p99 "$url")
    kill "$HOLDER_PID" 2>/dev/null || true
    wait "$HOLDER_PID" 2>/dev/null || true
    HOLDER_PID=""
    echo "$p99"
}

ROWS=()
LAT_ROWS=()
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
for server in $SERVERS; do
    CURRENT=$server
    case $server in
    tarvix)
        if [[ -z "$BIN" || ! -x "$BIN" ]]; then
            note "tarvix: no binary at '${1:-}', skipped"
            continue
        fi
        ;;
    nginx | caddy)
        command -v "$server" >/dev/null || { note "$server: not installed, skipped"; continue; }
        ;;
    *) note "$server: unknown, skipped"; continue ;;
    esac
    port=$(free_port)
    "start_$server" "$port"
    base="http://127.0.0.1:$port"
    if ! wait_ready "$base/static/small.bin"; then
        not_measured "$server: did not answer on $base"
        stop_server
        continue
    fi
    if ! why=$(check_answers "$base"); then
        not_measured "$server: wrong answers ($why)"
        stop_server
        continue
    fi
    sleep 1
    idle=$(rss_kb)
    held=$(rss_with_idle_conns "$port" /static/small.bin "$IDLE_CONNS")
    sleep 1
    read -r r_rps r_mib r_cpu r_err < <(load "$base/static/big.bin" -s "$HERE/ranges.lua")
    read -r s_rps _ s_cpu s_err < <(load "$base/static/small.bin")
    ROWS+=("| $server | $r_rps | $r_mib | $r_cpu | $s_rps | $s_cpu | $(mib "$idle") | $(mib "$held") | $((r_err + s_err)) |")
    p99_alone=$(latency_p99 "$base/static/small.bin")
    p99_slow=$(latency_p99_beside_slowloris "$port" "$base/static/small.bin" "$SLOW_CONNS")
    LAT_ROWS+=("| $server | $p99_alone ms | $p99_slow ms |")
    stop_server
done

echo "### HTTP static files ($(nproc) cores, $SETUP, wrk -t$THREADS -c$CONNS -d${DURATION}s, loopback)"
echo
echo "| server | 1 MiB ranges req/s | MiB/s | req per CPU-s | 4 KiB req/s | req per CPU-s | RSS idle | RSS $IDLE_CONNS idle conns | errors |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for row in "${ROWS[@]}"; do
    echo "$row"
done
echo
echo "CPU-s = user + system time of the server process and its workers during the run."
echo "Errors = non-2xx answers plus socket errors reported by wrk."
echo "Load average (1/5/15 min) at start $LOAD_START, at end $(cut -d' ' -f1-3 /proc/loadavg)."
echo
echo "### 4 KiB GET latency beside slowloris clients (wrk -t$THREADS -c$CONNS -d${DURATION}s --latency)"
echo
echo "| server | p99 alone | p99 with $SLOW_CONNS slowloris connections |"
echo "|---|---:|---:|"
for row in "${LAT_ROWS[@]}"; do
    echo "$row"
done
cat "$NOTES"
: >"$NOTES"
if [[ -n "$BIN" && -x "$BIN" ]]; then
    echo
    bash "$HERE/websocket.sh" "$(dirname "$BIN")" || not_measured "websocket.sh failed"
fi
bench_exit
