#!/usr/bin/env bash
# The IPTV stream proxy beside nginx (proxy_pass, buffering off) and caddy (reverse_proxy) in
# the same run, all relaying one local origin (bench/iptv/origin.js) on loopback:
#   (a) 8 concurrent relays of a 64 MiB TS file: MiB per proxy CPU-second,
#   (b) a master playlist through the proxy (tarvix rewrites it; the others pass it on as it is):
#       requests per proxy CPU-second (wrk),
#   (c) 500 concurrent slow viewers of one live TS stream (each reading an eighth of the stream
#       rate): resident memory per viewer,
#   (d) 200 viewers of one live TS stream: upstream connections, proxy CPU-seconds per
#       viewer-GiB, resident memory per viewer,
# and, for tarvix alone, (e) a 40 MiB XMLTV guide downloaded and parsed: peak memory.
#
#   bench/iptv/run.sh [build-dir | path/to/tarvix]
#
# Knobs: BENCH_SERVERS="tarvix nginx caddy"  BENCH_DURATION=10  BENCH_RELAY_ROUNDS=2
#        BENCH_SLOW_VIEWERS=500  BENCH_LIVE_VIEWERS=200  LIVE_RATE=262144 (bytes/s)
#        BENCH_RELAYS_ONLY=1 (only (a), the relay row)
set -euo pipefail

ARG=${1:-}
DURATION=${BENCH_DURATION:-10}
SERVERS=${BENCH_SERVERS:-"tarvix nginx caddy"}
ROUNDS=${BENCH_RELAY_ROUNDS:-2}
SLOW_VIEWERS=${BENCH_SLOW_VIEWERS:-500}
LIVE_VIEWERS=${BENCH_LIVE_VIEWERS:-200}
export LIVE_RATE=${LIVE_RATE:-262144}
SLOW_RATE=$((LIVE_RATE / 8))
THREADS=2
CONNS=64

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# shellcheck source=../lib.sh
source "$HERE/../lib.sh"

require_tools wrk curl node python3
BIN=$(resolve_bin "$ARG")
BUILD=""
[[ -z "$BIN" ]] || BUILD=$(dirname "$BIN")
bench_setup iptv

ORIGIN_PID=""
iptv_cleanup() {
    [[ -z "$ORIGIN_PID" ]] || kill "$ORIGIN_PID" 2>/dev/null || true
    cleanup
}
trap iptv_cleanup EXIT

# --- the origin --------------------------------------------------------------
mkdir -p "$WORK/origin"
python3 - "$WORK/origin/big.ts" <<'PY'
import os, sys
n = 64 * 1024 * 1024 // 188
data = bytearray(os.urandom(n * 188))
data[0::188] = b"\x47" * n
open(sys.argv[1], "wb").write(data)
PY
python3 "$HERE/make_guide.py" "$WORK/origin/guide.xml"
ORIGIN_PORT=$(free_port)
node "$HERE/origin.js" "$ORIGIN_PORT" "$WORK/origin" >"$WORK/origin.log" 2>&1 &
ORIGIN_PID=$!
for _ in $(seq 100); do
    grep -q ready "$WORK/origin.log" && break
    sleep 0.1
done
ORIGIN="http://127.0.0.1:$ORIGIN_PORT"
BIG_SIZE=$(stat -c %s "$WORK/origin/big.ts")

live_stats() { curl -s "$ORIGIN/stats"; }
live_open() { live_stats | sed 's/.*"liveOpen":\([0-9]*\).*/\1/'; }

# --- the proxies -------------------------------------------------------------
start_tarvix() {
    local port=$1 dir="$WORK/tarvix"
    mkdir -p "$dir"
    cp -r "$ROOT/templates" "$ROOT/static" "$dir/"
    TARVIX_ALLOW_PRIVATE_UPSTREAMS=127.0.0.1 start_tarvix_in "$port" "$dir"
}

start_nginx() {
    local port=$1 dir="$WORK/nginx" user=""
    mkdir -p "$dir"
    [[ $(id -u) == 0 ]] && user="user nobody nogroup;"
    cat >"$dir/nginx.conf" <<NGINX
$user
worker_processes $(nginx_workers);
worker_rlimit_nofile 16384;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    upstream origin { server 127.0.0.1:$ORIGIN_PORT; keepalive 32; }
    server {
        listen 127.0.0.1:$port;
        location / {
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }
    }
}
NGINX
    "${PIN[@]}" nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" &
    SERVER_PID=$!
}

start_caddy() {
    local port=$1 dir="$WORK/caddy"
    mkdir -p "$dir"
    cat >"$dir/Caddyfile" <<CADDY
{
	admin off
	auto_https off
}
http://127.0.0.1:$port {
	bind 127.0.0.1
	reverse_proxy 127.0.0.1:$ORIGIN_PORT {
		flush_interval -1
	}
}
CADDY
    HOME=$dir XDG_DATA_HOME=$dir XDG_CONFIG_HOME=$dir \
        "${PIN[@]}" caddy run --config "$dir/Caddyfile" --adapter caddyfile >"$dir/out.log" 2>&1 &
    SERVER_PID=$!
}

# The proxied address of an origin path on the proxy being measured.
proxied() {
    local base=$1 path=$2
    if [[ $CURRENT == tarvix ]]; then
        echo "$base/iptv/stream?u=$(node -e 'console.log(encodeURIComponent(process.argv[1]))' "$ORIGIN$path")"
    else
        echo "$base$path"
    fi
}

# ROUNDS times 8 concurrent relays of the 64 MiB file. Prints "MiB/s MiB-per-CPU-s CPU-ticks".
relays() {
    local url=$1 before after t0 t1 pids=() i bytes=0 n
    before=$(cpu_ticks)
    t0=$(date +%s.%N)
    for _ in $(seq "$ROUNDS"); do
        pids=()
        for i in $(seq 8); do
            curl -s -o /dev/null -w '%{size_download}\n' "$url" >"$WORK/relay.$i" &
            pids+=($!)
        done
        wait "${pids[@]}"
        for i in $(seq 8); do
            n=$(cat "$WORK/relay.$i")
            [[ $n == "$BIG_SIZE" ]] || note "$CURRENT: a relay ended after $n of $BIG_SIZE bytes"
            bytes=$((bytes + n))
        done
    done
    t1=$(date +%s.%N)
    after=$(cpu_ticks)
    awk -v b="$bytes" -v t="$((after - before))" -v c="$CLK" -v s0="$t0" -v s1="$t1" 'BEGIN {
        m = b / 1048576; s = t / c;
        printf "%.0f %s %d\n", m / (s1 - s0), (s > 0 ? sprintf("%.0f", m / s) : "-"), t }'
}

# COUNT viewers of the live stream reading at RATE bytes/s (0: all) for DURATION seconds.
# Prints "viewer-MiB/s CPU-s-per-viewer-GiB RSS-per-viewer-KiB upstreams still-open misaligned".
viewers() {
    local url=$1 count=$2 rate=$3 out="$WORK/viewers.out" base_rss rss before after ups line
    sleep 1
    base_rss=$(rss_kb)
    : >"$out"
    node "$HERE/viewers.js" "$url" "$count" "$DURATION" "$rate" >"$out" 2>"$WORK/viewers.err" &
    HOLDER_PID=$!
    while ! grep -q '^measure' "$out"; do
        if ! [[ -d /proc/$HOLDER_PID ]]; then
            note "$CURRENT: $count viewers: $(tail -1 "$out") $(tail -1 "$WORK/viewers.err")"
            HOLDER_PID=""
            echo "- - - - - -"
            return
        fi
        sleep 0.1
    done
    before=$(cpu_ticks)
    sleep $((DURATION / 2))
    rss=$(rss_kb)
    ups=$(live_open)
    while ! grep -q '^done' "$out" && [[ -d /proc/$HOLDER_PID ]]; do
        sleep 0.1
    done
    after=$(cpu_ticks)
    wait "$HOLDER_PID" 2>/dev/null || true
    HOLDER_PID=""
    line=$(grep '^done' "$out" || echo "done 0 0 0")
    awk -v l="$line" -v t="$((after - before))" -v c="$CLK" -v d="$DURATION" -v n="$count" \
        -v r0="$base_rss" -v r1="$rss" -v u="$ups" 'BEGIN {
        split(l, f, " "); b = f[2]; s = t / c; g = b / 1073741824;
        printf "%.1f %s %.0f %s %s %s\n", b / 1048576 / d, (g > 0 ? sprintf("%.2f", s / g) : "-"),
            (r1 - r0) / n, u, f[3], f[4] }'
}

RELAY_ROWS=()
LIVE_ROWS=()
NGINX_RELAY="" NGINX_MASTER=""
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
for server in $SERVERS; do
    CURRENT=$server
    case $server in
    tarvix)
        if [[ -z "$BIN" || ! -x "$BIN" ]]; then
            note "tarvix: no binary at '$ARG', skipped"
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
    if ! wait_ready "$(proxied "$base" /master.m3u8)"; then
        not_measured "$server: did not answer on $base"
        stop_server
        continue
    fi
    read -r relay_rate relay_cpu relay_ticks < <(relays "$(proxied "$base" /big.ts)")
    if [[ -n ${BENCH_RELAYS_ONLY:-} ]]; then
        RELAY_ROWS+=("$server $relay_rate $relay_cpu - - $relay_ticks")
        [[ $server != nginx ]] || NGINX_RELAY=$relay_cpu
        stop_server
        continue
    fi
    read -r m_rps _ m_cpu m_err < <(load "$(proxied "$base" /master.m3u8)")
    [[ $m_err == 0 ]] || not_measured "$server: master playlist: $m_err errors"
    if [[ $server == nginx ]]; then
        NGINX_RELAY=$relay_cpu
        NGINX_MASTER=$m_cpu
    fi
    RELAY_ROWS+=("$server $relay_rate $relay_cpu $m_rps $m_cpu $relay_ticks")
    stop_server
    # Each viewer run on a fresh proxy, so that memory left from before does not count.
    for run in slow live; do
        "start_$server" "$port"
        if ! wait_ready "$(proxied "$base" /master.m3u8)"; then
            not_measured "$server: did not answer on $base again"
            stop_server
            continue
        fi
        live=$(proxied "$base" /live.ts)
        if [[ $run == slow ]]; then
            read -r v_rate v_cpu v_rss v_ups v_open v_bad < <(viewers "$live" "$SLOW_VIEWERS" "$SLOW_RATE")
            LIVE_ROWS+=("| $server | $SLOW_VIEWERS slow | $v_ups | $v_rate | $v_cpu | $v_rss KiB | $((SLOW_VIEWERS - ${v_open/-/$SLOW_VIEWERS})) | $v_bad |")
        else
            read -r v_rate v_cpu v_rss v_ups v_open v_bad < <(viewers "$live" "$LIVE_VIEWERS" 0)
            LIVE_ROWS+=("| $server | $LIVE_VIEWERS | $v_ups | $v_rate | $v_cpu | $v_rss KiB | $((LIVE_VIEWERS - ${v_open/-/$LIVE_VIEWERS})) | $v_bad |")
        fi
        stop_server
    done
done

echo "### IPTV stream proxy ($(nproc) cores, $SETUP, loopback origin, beside nginx proxy_pass and caddy reverse_proxy)"
echo
echo "| proxy | 8 × 64 MiB TS relays MiB/s | MiB per CPU-s | vs nginx | relay CPU ticks | master playlist req/s | req per CPU-s | vs nginx |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for row in "${RELAY_ROWS[@]}"; do
    read -r name rate cpu rps mcpu ticks <<<"$row"
    echo "| $name | $rate | $cpu | $(ratio "$cpu" "$NGINX_RELAY") | $ticks | $rps | $mcpu | $(ratio "$mcpu" "$NGINX_MASTER") |"
done
echo
echo "Relays: $ROUNDS rounds of 8 concurrent curl downloads. Master playlist: wrk -t$THREADS -c$CONNS -d${DURATION}s;"
echo "tarvix rewrites every URI of it to its own /iptv/stream address, nginx and caddy relay it unchanged."
echo "Relay CPU ticks: the proxy's user and system ticks ($CLK a second) over all the relays."
[[ -z ${BENCH_RELAYS_ONLY:-} ]] || exit 0
echo
echo "### Live TS viewers (stream $((LIVE_RATE / 1024)) KiB/s; slow viewers read $((SLOW_RATE / 1024)) KiB/s; ${DURATION} s measured)"
echo
echo "| proxy | viewers | upstream connections | MiB/s to viewers | CPU-s per viewer-GiB | RSS per viewer | viewers gone | misaligned starts |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for row in "${LIVE_ROWS[@]}"; do
    echo "$row"
done
echo
echo "RSS per viewer = (resident memory of the proxy with the viewers on - a fresh proxy's) / viewers."
echo "Upstream connections: live connections open at the origin halfway through the run."
echo "Load average (1/5/15 min) at start $LOAD_START, at end $(cut -d' ' -f1-3 /proc/loadavg)."

if [[ -n "$BUILD" && -f "$BUILD/build.ninja" ]] && cmake --build "$BUILD" --target xmltv_bench >/dev/null; then
    read -r x_secs x_peak x_before x_ch x_progs < <(TARVIX_ALLOW_PRIVATE_UPSTREAMS=127.0.0.1 \
        "$BUILD/xmltv_bench" "$ORIGIN/guide.xml")
    echo
    echo "### XMLTV guide"
    echo
    echo "| guide | download and parse | peak RSS (process) | RSS before | channels | programmes kept |"
    echo "|---|---:|---:|---:|---:|---:|"
    echo "| $(mib $(($(stat -c %s "$WORK/origin/guide.xml") / 1024))) | ${x_secs} s | $(mib "$x_peak") | $(mib "$x_before") | $x_ch | $x_progs |"
fi
cat "$NOTES"
bench_exit
