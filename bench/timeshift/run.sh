#!/usr/bin/env bash
# The time-shift window of one live TS channel (bench/iptv/origin.js on loopback) with 1 and 50
# viewers: bytes written to disk and the server's CPU, measured over a short run and scaled to a
# channel-hour, beside the same viewers with the time-shift off. The target: the window is
# written once, whatever the number of viewers (disk bytes = upstream bytes).
#
#   bench/timeshift/run.sh [build-dir | path/to/tarvix]
#
# Knobs: BENCH_TIMESHIFT_SECONDS=30 (measured per run)  LIVE_RATE=262144 (bytes/s)
set -euo pipefail

ARG=${1:-}
DURATION=${BENCH_TIMESHIFT_SECONDS:-30}
export LIVE_RATE=${LIVE_RATE:-262144}
THREADS=1
CONNS=1

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# shellcheck source=../lib.sh
source "$HERE/../lib.sh"

require_tools curl node
BIN=$(resolve_bin "$ARG")
[[ -n "$BIN" && -x "$BIN" ]] || { echo "no tarvix binary at '$ARG'" >&2; exit 1; }
bench_setup timeshift

ORIGIN_PID=""
timeshift_cleanup() {
    [[ -z "$ORIGIN_PID" ]] || kill "$ORIGIN_PID" 2>/dev/null || true
    cleanup
}
trap timeshift_cleanup EXIT

mkdir -p "$WORK/origin"
ORIGIN_PORT=$(free_port)
node "$ROOT/bench/iptv/origin.js" "$ORIGIN_PORT" "$WORK/origin" >"$WORK/origin.log" 2>&1 &
ORIGIN_PID=$!
for _ in $(seq 100); do
    grep -q ready "$WORK/origin.log" && break
    sleep 0.1
done
LIVE="http://127.0.0.1:$ORIGIN_PORT/live.ts"
U=$(node -e 'console.log(encodeURIComponent(process.argv[1]))' "$LIVE")

write_bytes() { awk '/^write_bytes:/ {print $2}' "/proc/$SERVER_PID/io"; }
window_bytes() { du -sb "$1/data/timeshift" 2>/dev/null | cut -f1 || echo 0; }

# One run: COUNT viewers for DURATION seconds, the time-shift MINUTES long (0: off). Prints
# "disk-MiB-per-hour window-MiB-per-hour upstream-MiB-per-hour CPU-s-per-hour viewers-gone".
run() {
    local count=$1 minutes=$2 dir="$WORK/tarvix-$1-$2" port out="$WORK/viewers.out"
    mkdir -p "$dir"
    cp -r "$ROOT/templates" "$ROOT/static" "$dir/"
    port=$(free_port)
    TIMESHIFT_MINUTES=$minutes TARVIX_ALLOW_PRIVATE_UPSTREAMS=127.0.0.1 start_tarvix_in "$port" "$dir"
    if ! wait_ready "http://127.0.0.1:$port/healthz"; then
        not_measured "tarvix did not answer ($count viewers, time-shift $minutes min)"
        stop_server
        echo "- - - - -"
        return
    fi
    local base="http://127.0.0.1:$port/iptv/stream?u=$U"
    # The player asks for the window while it plays (every few seconds); that keeps the window's
    # writer going.
    local asker=""
    if [[ $minutes != 0 ]]; then
        curl -sf -o /dev/null "$base&window=1"
        (while sleep 5; do curl -sf -o /dev/null "$base&window=1" || true; done) &
        asker=$!
    fi
    : >"$out"
    node "$ROOT/bench/iptv/viewers.js" "$base" "$count" "$DURATION" 0 >"$out" 2>"$WORK/viewers.err" &
    HOLDER_PID=$!
    while ! grep -q '^measure' "$out"; do
        if ! [[ -d /proc/$HOLDER_PID ]]; then
            not_measured "$count viewers: $(tail -1 "$out") $(tail -1 "$WORK/viewers.err")"
            HOLDER_PID=""
            stop_server
            echo "- - - - -"
            return
        fi
        sleep 0.05
    done
    local w0 d0 c0 t0 w1 d1 c1 t1
    w0=$(window_bytes "$dir") d0=$(write_bytes) c0=$(cpu_ticks) t0=$(date +%s.%N)
    while ! grep -q '^done' "$out" && [[ -d /proc/$HOLDER_PID ]]; do
        sleep 0.05
    done
    w1=$(window_bytes "$dir") d1=$(write_bytes) c1=$(cpu_ticks) t1=$(date +%s.%N)
    wait "$HOLDER_PID" 2>/dev/null || true
    HOLDER_PID=""
    local line
    line=$(grep '^done' "$out" || echo "done 0 0 0")
    [[ -z $asker ]] || { kill "$asker"; wait "$asker" 2>/dev/null || true; }
    stop_server
    awk -v l="$line" -v n="$count" -v w="$((w1 - w0))" -v d="$((d1 - d0))" -v c="$((c1 - c0))" \
        -v k="$CLK" -v s0="$t0" -v s1="$t1" -v rate="$LIVE_RATE" 'BEGIN {
        split(l, f, " "); h = 3600 / (s1 - s0); m = 1048576
        printf "%.0f %.0f %.0f %.1f %d\n", d * h / m, w * h / m, rate * 3600 / m, c / k * h, n - f[3] }'
}

ROWS=()
for count in 1 50; do
    for minutes in 30 0; do
        read -r disk window up cpu gone < <(run "$count" "$minutes")
        ROWS+=("$count $minutes $disk $window $up $cpu $gone")
    done
done

echo "### Time-shift: disk and CPU per channel-hour (stream $((LIVE_RATE / 1024)) KiB/s, ${DURATION} s measured per run, scaled to an hour)"
echo
echo "| viewers | time-shift | disk written MiB/h | window grew MiB/h | upstream MiB/h | disk / upstream | server CPU-s/h | time-shift's CPU-s/h | viewers gone |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
declare -A OFF_CPU
for row in "${ROWS[@]}"; do
    read -r count minutes disk window up cpu gone <<<"$row"
    [[ $minutes != 0 ]] || OFF_CPU[$count]=$cpu
done
for row in "${ROWS[@]}"; do
    read -r count minutes disk window up cpu gone <<<"$row"
    label="off"
    extra="-"
    if [[ $minutes != 0 ]]; then
        label="$minutes min"
        extra=$(awk -v a="$cpu" -v b="${OFF_CPU[$count]:--}" 'BEGIN {
            if (b == "-" || a == "-") print "-"; else printf "%.1f", a - b }')
    fi
    share=$(awk -v d="$disk" -v u="$up" 'BEGIN { if (u > 0 && d != "-") printf "%.2f", d / u; else print "-" }')
    echo "| $count | $label | $disk | $window | $up | $share | $cpu | $extra | $gone |"
done
echo
echo "Disk written: the server's write_bytes (/proc/PID/io) over the run; window grew: the bytes"
echo "added under data/timeshift/. Time-shift's CPU: the run's server CPU minus the same viewers'"
echo "with the time-shift off. Target: disk written per hour the same for 1 and 50 viewers, about"
echo "the upstream's bytes (the window is written once)."
w1=$(awk -v r="${ROWS[0]}" 'BEGIN { split(r, f, " "); print f[4] }')
w50=$(awk -v r="${ROWS[2]}" 'BEGIN { split(r, f, " "); print f[4] }')
check_target "$(awk -v a="$w50" -v b="$w1" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')" below 1.1
echo "Window bytes with 50 viewers / with 1: target below 1.1: $VERDICT."
cat "$NOTES"
bench_exit
