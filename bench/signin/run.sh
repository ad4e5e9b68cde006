#!/usr/bin/env bash
# Sign-in load: peak memory while 300 wrong sign-ins arrive at once (each from its own loopback
# address, so each costs a password hash), and sign-ins per second with 64 clients.
#   bench/signin/run.sh BUILD_DIR [BASELINE_BINARY]
# BASELINE_BINARY, when given, is measured beside this build in the same run. A copy without a
# bound on hashes in flight takes ~64 MiB per concurrent sign-in: it is stormed with
# BASELINE_STORM clients (default 64) only, to keep the machine usable.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [BASELINE_BINARY]}
build=$(realpath "$build")
baseline=${2:-${SIGNIN_BASELINE:-}}
[[ -z "$baseline" ]] || baseline=$(realpath "$baseline")
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
storm_clients=${SIGNIN_STORM:-300}
baseline_storm=${BASELINE_STORM:-64}
rate_clients=${SIGNIN_CLIENTS:-64}
seconds=${SIGNIN_SECONDS:-10}
cmake --build "$build" --target signin_bench >/dev/null
bench="$build/signin_bench"

work=$(mktemp -d)
pid=
cleanup() {
    [[ -z "$pid" ]] || kill "$pid" 2>/dev/null || true
    [[ -z "$pid" ]] || wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo $((20000 + RANDOM % 20000)); }

# Starts the binary in a fresh scratch folder holding accounts user0.. with passwords pw0..
start() {
    local bin=$1
    rm -rf "$work/run" && mkdir -p "$work/run/data"
    cp -r "$src/templates" "$work/run/"
    {
        echo '{"users": {'
        for ((i = 0; i < rate_clients; i++)); do
            [[ $i -eq 0 ]] || echo ','
            echo "\"user$i\": {\"username\": \"user$i\", \"password\": \"pw$i\", \"name\": \"u\", \"role\": \"\"}"
        done
        echo '}}'
    } >"$work/run/data/store.json"
    port=$(free_port)
    (cd "$work/run" && PORT=$port SIGNING_KEY=bench exec "$bin" >"$work/server.log" 2>&1) &
    pid=$!
    for _ in $(seq 200); do
        curl -s -o /dev/null "http://127.0.0.1:$port/robots.txt" && return 0
        sleep 0.05
    done
    echo "server did not start:" >&2
    cat "$work/server.log" >&2
    return 1
}

stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

# Sign-ins with the right password that were not answered with the redirect of a signed-in
# member, over every measured server: wrong answers, so the bench fails.
wrong=0

measure() {
    local name=$1 bin=$2 clients=$3 out
    start "$bin"
    out=$("$bench" storm "$pid" "$port" "$clients")
    read -r peak storm_s slowest <<<"$out"
    stop
    start "$bin"
    "$bench" rate "$pid" "$port" "$rate_clients" 2 >/dev/null  # first sign-ins hash the plain passwords
    out=$("$bench" rate "$pid" "$port" "$rate_clients" "$seconds")
    read -r per_s per_cpu_s failed <<<"$out"
    stop
    echo "| $name | $clients | $peak | $storm_s | $slowest | $per_s | $per_cpu_s | $failed |"
    wrong=$((wrong + failed))
}

echo "### Sign-in under load"
echo
echo "$(nproc) cores. Storm: wrong passwords for distinct accounts from distinct loopback addresses," \
    "all at once; a page is fetched every 200 ms meanwhile. Rate: $rate_clients clients signing" \
    "in to their own accounts in a loop for ${seconds} s."
echo
echo "| server | storm clients | peak RSS (MiB, VmHWM) | storm done (s) | slowest page (ms) | sign-ins/s at $rate_clients clients | per server CPU-s | failed |"
echo "|---|---|---|---|---|---|---|---|"
if [[ -n "$baseline" ]]; then
    measure "before (baseline)" "$baseline" "$baseline_storm"
fi
measure "tarvix" "$build/tarvix" "$storm_clients"
if ((wrong > 0)); then
    echo "signin: $wrong sign-ins with the right password failed" >&2
    exit 1
fi
