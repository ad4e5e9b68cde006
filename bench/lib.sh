# Helpers shared by the bench/*/run.sh scripts; source it, do not run it.
#
# A script sets DURATION, THREADS and CONNS (wrk settings), calls bench_setup
# once, then starts one server at a time with start_* (which sets SERVER_PID),
# measures it with load / rss_kb, and stops it with stop_server. The working
# directory, the server and any connection holder are cleaned up on exit.
#
# Globals: WORK (temp dir), NOTES (file of "- ..." lines printed after a
# table), SERVER_PID, HOLDER_PID, CURRENT (name of the server being measured,
# used in notes), CLK (clock ticks per second).

BENCH_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HOLDER="$BENCH_LIB/tools/hold-conns.js"
CLK=$(getconf CLK_TCK)
SERVER_PID=""
HOLDER_PID=""
CURRENT=""
NOT_MEASURED=""  # what could not be measured, one line each
MISSED=0         # targets missed so far
VERDICT=""       # "met" or "MISSED", set by check_target

# BENCH_CPUS=N pins every server this bench starts to N CPUs (taskset), the case of a small
# machine or a CI runner; the load generator keeps the others. PIN is the command prefix, empty
# when unpinned; SETUP names the set-up in table titles.
PIN=()
SETUP="unpinned"
if [[ -n ${BENCH_CPUS:-} ]]; then
    command -v taskset >/dev/null || { echo "BENCH_CPUS needs taskset" >&2; exit 1; }
    # The last N CPUs this shell may use (CPU 0 takes most interrupts), or BENCH_PIN_LIST.
    PIN_LIST=${BENCH_PIN_LIST:-$(python3 -c '
import os, sys
cpus = sorted(os.sched_getaffinity(0))
print(",".join(str(c) for c in cpus[-int(sys.argv[1]):]))' "$BENCH_CPUS")}
    PIN=(taskset -c "$PIN_LIST")
    SETUP="pinned to $BENCH_CPUS CPU (taskset -c $PIN_LIST)"
fi

# nginx workers: one per CPU it may use.
nginx_workers() { [[ -n ${BENCH_CPUS:-} ]] && echo "$BENCH_CPUS" || echo auto; }

# Exits when one of the named programs is missing.
require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
    done
}

# Prints the absolute tarvix binary for a binary path or a build dir ("" stays "").
resolve_bin() {
    local bin=${1:-}
    [[ -z "$bin" ]] || bin=$(realpath -m "$bin")
    [[ ! -d "$bin" ]] || bin="$bin/tarvix"
    echo "$bin"
}

# Creates WORK (/tmp/tarvix-bench-NAME.XXXXXX) and NOTES, installs the traps.
bench_setup() {
    WORK=$(mktemp -d "/tmp/tarvix-bench-$1.XXXXXX")
    chmod 755 "$WORK"  # nginx workers run as nobody when we are root
    NOTES="$WORK/notes"
    : >"$NOTES"
    trap cleanup EXIT
    trap 'exit 130' INT TERM
}

note() { echo "- $*" >>"$NOTES"; }

# Something could not be measured (a server that did not answer, wrong answers): noted beside
# the table, and the bench ends non-zero (bench_exit).
not_measured() {
    note "$*"
    NOT_MEASURED+="$*"$'\n'
}

# Compares VALUE with a target: check_target VALUE below|above LIMIT sets VERDICT to "met" or
# "MISSED" (a value that is no number, such as "-" for a run that did not happen, is missed).
check_target() {
    VERDICT=$(awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
        sub(/x$/, "", v)
        if (v !~ /^-?[0-9]+(\.[0-9]+)?$/) { print "MISSED"; exit }
        ok = (op == "below") ? (v + 0 < l + 0) : (v + 0 > l + 0)
        print (ok ? "met" : "MISSED") }')
    [[ $VERDICT == met ]] || MISSED=$((MISSED + 1))
}

# Ends a bench: non-zero when something could not be measured, or when a target was missed and
# BENCH_STRICT=1 asks for that.
bench_exit() {
    if [[ -n $NOT_MEASURED ]]; then
        printf 'could not measure: %s' "$NOT_MEASURED" >&2
        exit 1
    fi
    if ((MISSED > 0)); then
        echo "$MISSED target(s) missed" >&2
        [[ ${BENCH_STRICT:-0} != 1 ]] || exit 1
    fi
    exit 0
}

# Peak resident memory of a process in KiB (VmHWM), and its reset to the present size, so that
# a peak is taken over one stretch of work rather than sampled.
peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }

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
    [[ -z "${WORK:-}" ]] || rm -rf "$WORK"
}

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

# Waits up to ~10 s for a 2xx from URL; fails early if the server died.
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

# Starts tarvix (binary BIN) in DIR, which must already hold what it reads
# (static/, templates/). Output goes to DIR/out.log.
start_tarvix_in() {
    local port=$1 dir=$2
    (cd "$dir" && PORT=$port exec "${PIN[@]}" "$BIN" >"$dir/out.log" 2>&1) &
    SERVER_PID=$!
}

# Starts nginx serving the directory ROOT on 127.0.0.1:PORT; state under WORK/nginx.
start_nginx_root() {
    local port=$1 root=$2 dir="$WORK/nginx"
    mkdir -p "$dir"
    local user=""
    [[ $(id -u) == 0 ]] && user="user nobody nogroup;"
    cat >"$dir/nginx.conf" <<EOF
$user
worker_processes $(nginx_workers);
worker_rlimit_nofile 16384;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 16384; }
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
        root $root;
    }
}
EOF
    "${PIN[@]}" nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" &
    SERVER_PID=$!
}

# Starts caddy serving the directory ROOT on 127.0.0.1:PORT; state under WORK/caddy.
start_caddy_root() {
    local port=$1 root=$2 dir="$WORK/caddy"
    mkdir -p "$dir"
    cat >"$dir/Caddyfile" <<EOF
{
	admin off
	auto_https off
}
http://127.0.0.1:$port {
	bind 127.0.0.1
	root * $root
	file_server
}
EOF
    HOME=$dir XDG_DATA_HOME=$dir XDG_CONFIG_HOME=$dir \
        "${PIN[@]}" caddy run --config "$dir/Caddyfile" --adapter caddyfile >"$dir/out.log" 2>&1 &
    SERVER_PID=$!
}

# Runs wrk (THREADS, CONNS, DURATION) against the server; extra arguments go to
# wrk before the URL. Prints "req/s MiB/s req-per-cpu-s errors".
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

# RSS while COUNT keep-alive clients sit idle after one GET of PATH each.
rss_with_idle_conns() {
    local port=$1 path=$2 count=$3 out="$WORK/holder.out" rss
    : >"$out"
    node "$HOLDER" "$port" "$path" "$count" 120 >"$out" 2>&1 &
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
    if [[ $ready != "ready $count" ]]; then
        note "$CURRENT: idle connections: ${ready:-$(tail -1 "$out")}"
    fi
    echo "$rss"
}

mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

# Ratio A / B to two decimals, "-" when either is not a positive number.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 <= 0) print "-";
        else printf "%.2fx\n", a / b }'
}
