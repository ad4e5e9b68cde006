#!/usr/bin/env bash
# Static file serving, tarvix beside nginx and caddy in the same run:
#   (a) 1 MiB range GETs at random offsets of a 64 MiB file,
#   (b) GETs of a 4 KiB file,
#   (c) resident memory idle and with 2,000 idle keep-alive connections.
# Each server runs alone on loopback while it is measured. Figures are given per
# wall second and per second of server CPU (the machine is shared and noisy,
# so the second is the fairer comparison).
#
#   bench/http/run.sh [path/to/tarvix | build-dir]
#
# Without a usable tarvix binary only the reference servers run. Knobs:
#   BENCH_SERVERS="tarvix nginx caddy"  BENCH_DURATION=10  BENCH_IDLE_CONNS=2000
set -euo pipefail

BIN=${1:-}
DURATION=${BENCH_DURATION:-10}
IDLE_CONNS=${BENCH_IDLE_CONNS:-2000}
SERVERS=${BENCH_SERVERS:-"tarvix nginx caddy"}
THREADS=2
CONNS=64

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
HOLDER="$HERE/../tools/hold-conns.js"
CLK=$(getconf CLK_TCK)
BIG_SIZE=$((64 * 1024 * 1024))
CHUNK=$((1024 * 1024))

for tool in wrk curl node; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -z "$BIN" ]] || BIN=$(realpath -m "$BIN")
[[ ! -d "$BIN" ]] || BIN="$BIN/tarvix"

WORK=$(mktemp -d /tmp/tarvix-bench-http.XXXXXX)
chmod 755 "$WORK"  # nginx workers run as nobody when we are root
SERVER_PID=""
HOLDER_PID=""
NOTES="$WORK/notes"
: >"$NOTES"
note() { echo "- $*" >>"$NOTES"; }

# The server's process and its direct children (nginx workers).
server_pids() {
    local pid=$1
    [[ -d /proc/$pid ]] || return 0
    echo "$pid"
    pgrep -P "$pid" || true
}

stop_server() {
    [[ -n "$SERVER_PID" ]] || return 0
    local kids kid name
    name=$(cat "/proc/$SERVER_PID/comm" 2>/dev/null || true)
    kids=$(pgrep -P "$SERVER_PID" || true)
    kill "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 50); do
        [[ -d /proc/$SERVER_PID ]] || break
        sleep 0.1
    done
    kill -9 "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    # Workers left behind by a master that died badly; the name check guards
    # against a pid reused meanwhile.
    for kid in $kids; do
        if [[ -n "$name" && $(cat "/proc/$kid/comm" 2>/dev/null) == "$name" ]]; then
            kill -9 "$kid" 2>/dev/null || true
        fi
    done
    SERVER_PID=""
}

cleanup() {
    [[ -n "$HOLDER_PID" ]] && kill "$HOLDER_PID" 2>/dev/null
    stop_server
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

# Sum of utime+stime, in clock ticks, over the server and its workers.
cpu_ticks() {
    local total=0 p t
    for p in $(server_pids "$SERVER_PID"); do
        t=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}') || t=0
        total=$((total + ${t:-0}))
    done
    echo "$total"
}

# Resident memory in KiB, summed over the server and its workers.
rss_kb() {
    local total=0 p k
    for p in $(server_pids "$SERVER_PID"); do
        k=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null) || k=0
        total=$((total + ${k:-0}))
    done
    echo "$total"
}

wait_ready() {
    local url=$1
    for _ in $(seq 100); do
        if curl -sf -o /dev/null --max-time 1 "$url"; then
            return 0
        fi
        [[ -d /proc/$SERVER_PID ]] || return 1
        sleep 0.1
    done
    return 1
}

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
    (cd "$dir" && PORT=$port exec "$BIN" >"$dir/out.log" 2>&1) &
    SERVER_PID=$!
}

start_nginx() {
    local port=$1 dir="$WORK/nginx"
    mkdir -p "$dir"
    local user=""
    [[ $(id -u) == 0 ]] && user="user nobody nogroup;"
    cat >"$dir/nginx.conf" <<EOF
$user
worker_processes auto;
worker_rlimit_nofile 16384;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port;
        root $WORK/www;
    }
}
EOF
    nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" &
    SERVER_PID=$!
}

start_caddy() {
    local port=$1 dir="$WORK/caddy"
    mkdir -p "$dir"
    cat >"$dir/Caddyfile" <<EOF
{
	admin off
	auto_https off
}
http://127.0.0.1:$port {
	bind 127.0.0.1
	root * $WORK/www
	file_server
}
EOF
    HOME=$dir XDG_DATA_HOME=$dir XDG_CONFIG_HOME=$dir \
        caddy run --config "$dir/Caddyfile" --adapter caddyfile >"$dir/out.log" 2>&1 &
    SERVER_PID=$!
}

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

# Runs wrk against the server; prints "req/s MiB/s req-per-cpu-s errors".
load() {
    local url=$1 out before after secs reqs rps errs mib
    shift
    before=$(cpu_ticks)
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "$@" "$url")
    after=$(cpu_ticks)
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
    mib=$(awk '/^Transfer\/sec:/ {v=$2; u=substr(v, length(v)-1); v+=0;
        if (u=="GB") v*=1024; else if (u=="KB") v/=1024; else if (u!="MB") v/=1048576;
        printf "%.0f", v}' <<<"$out")
    errs=$(awk '/Non-2xx/ {n+=$NF} /Socket errors/ {gsub(/,/, ""); n+=$4+$6+$8+$10}
        END {print n+0}' <<<"$out")
    secs=$(awk -v t=$((after - before)) -v c="$CLK" 'BEGIN {printf "%.2f", t / c}')
    awk -v r="${reqs:-0}" -v s="$secs" -v rps="${rps:-0}" -v mib="${mib:-0}" -v e="$errs" \
        'BEGIN {printf "%s %s %s %s\n", rps, mib, (s > 0 ? sprintf("%.0f", r / s) : "-"), e}'
}

# RSS while IDLE_CONNS keep-alive clients sit idle after one request each.
rss_with_idle_conns() {
    local port=$1 out="$WORK/holder.out" rss
    : >"$out"
    node "$HOLDER" "$port" /static/small.bin "$IDLE_CONNS" 120 >"$out" 2>&1 &
    HOLDER_PID=$!
    for _ in $(seq 900); do
        grep -q '^ready' "$out" && break
        [[ -d /proc/$HOLDER_PID ]] || break
        sleep 0.1
    done
    sleep 1
    rss=$(rss_kb)
    local ready
    ready=$(grep '^ready' "$out" || true)
    kill "$HOLDER_PID" 2>/dev/null || true
    wait "$HOLDER_PID" 2>/dev/null || true
    HOLDER_PID=""
    if [[ $ready != "ready $IDLE_CONNS" ]]; then
        note "$CURRENT: idle connections: ${ready:-$(tail -1 "$out")}"
    fi
    echo "$rss"
}

mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

ROWS=()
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
        note "$server: did not answer on $base"
        stop_server
        continue
    fi
    if ! why=$(check_answers "$base"); then
        note "$server: wrong answers ($why), not measured"
        stop_server
        continue
    fi
    sleep 1
    idle=$(rss_kb)
    held=$(rss_with_idle_conns "$port")
    sleep 1
    read -r r_rps r_mib r_cpu r_err < <(load "$base/static/big.bin" -s "$HERE/ranges.lua")
    read -r s_rps _ s_cpu s_err < <(load "$base/static/small.bin")
    ROWS+=("| $server | $r_rps | $r_mib | $r_cpu | $s_rps | $s_cpu | $(mib "$idle") | $(mib "$held") | $((r_err + s_err)) |")
    stop_server
done

echo "### HTTP static files ($(nproc) cores, wrk -t$THREADS -c$CONNS -d${DURATION}s, loopback)"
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
cat "$NOTES"
