#!/usr/bin/env bash
# Administration: report building in-process (admin_bench: snapshotPerf over a full ring,
# buildAnalytics over 10,000 titles), then the operator dashboard of a 10,000-title library
# rendered by tarvix beside nginx serving the same bytes, per wall second and per second of
# server CPU.
#
#   bench/admin/run.sh BUILD_DIR
#
# Knobs: BENCH_DURATION=8 (seconds per wrk run), BENCH_TITLES=10000.
set -euo pipefail

BUILD=${1:?usage: run.sh BUILD_DIR}
DURATION=${BENCH_DURATION:-8}
TITLES=${BENCH_TITLES:-10000}
THREADS=2
CONNS=16

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# shellcheck source=../lib.sh
source "$HERE/../lib.sh"

require_tools wrk curl node
cmake --build "$BUILD" --target admin_bench >/dev/null
# Report building: its targets are checked by admin_bench itself (BENCH_STRICT=1: a miss fails).
report_status=0
"$BUILD/admin_bench" || report_status=$?
echo

BIN=$(resolve_bin "$BUILD")
bench_setup admin
TITLE="### Dashboard ($TITLES titles, operator host) vs the same bytes as a static file ($(nproc) cores, wrk -t$THREADS -c$CONNS -d${DURATION}s, loopback)"
WWW="$WORK/www"
mkdir -p "$WWW"
dir="$WORK/tarvix"
mkdir -p "$dir/data"
cp -r "$ROOT/templates" "$ROOT/static" "$dir/"
node -e '
const n = Number(process.argv[1]);
const cats = ["Animation", "Trailers", "Documentary", "Shorts", "Music", "Science", "Open Source"];
const now = Math.floor(Date.now() / 1000);
const videos = {};
for (let i = 0; i < n; i++) {
  const id = "v" + String(i).padStart(5, "0");
  videos[id] = { id, title: `Title number ${i}`, description: i % 7 ? `A film, number ${i}.` : "",
    channel: `Channel ${i % 17}`, category: cats[i % cats.length], duration: "1:00",
    views: (i * 37) % 1000, thumb: i % 5 ? `/media/encoded/${id}/poster.jpg` : "", src: `/media/encoded/${id}/720.mp4`,
    shelf: "", status: i % 50 ? "" : "pending", owner: i % 50 ? "" : "member", created: now - (i % 30) * 86400 };
}
require("fs").writeFileSync(process.argv[2], JSON.stringify({ videos }));
' "$TITLES" "$dir/data/store.json"

port=$(free_port)
(cd "$dir" && OPERATOR=1 ADMIN_USER=chief ADMIN_PASS=bench-pass-123 PORT=$port exec "${PIN[@]}" "$BIN" >"$dir/out.log" 2>&1) &
SERVER_PID=$!
base="http://127.0.0.1:$port"
# Nothing is timed unless the super user is signed in and /admin answers the dashboard: a
# sign-in page or an error answered fast would measure nothing.
give_up() {
    stop_server
    not_measured "$*"
    echo "$TITLE"
    echo
    cat "$NOTES"
    bench_exit
}
wait_ready "$base/robots.txt" || give_up "tarvix did not answer on $base"
cookie=$(curl -s -o /dev/null -D - -d 'username=chief&password=bench-pass-123' "$base/login" |
    awk -F'[ ;]' 'tolower($1) == "set-cookie:" && $2 ~ /^session=/ {print $2}')
[[ -n $cookie ]] || give_up "tarvix: the sign-in as chief gave no session cookie"
code=$(curl -s -H "Cookie: $cookie" -o "$WWW/admin.html" -w '%{http_code}' "$base/admin")
[[ $code == 200 ]] || give_up "tarvix: /admin answered $code to the signed-in super user"
BYTES=$(stat -c %s "$WWW/admin.html")
note "the dashboard shows live traffic counts, so its bytes change with each request; nginx serves the first answer"
sleep 1
read -r t_rps _ t_cpu t_err < <(load "$base/admin" -H "Cookie: $cookie")
[[ $t_err == 0 ]] || not_measured "tarvix /admin: $t_err errors under load"
stop_server

n_rps=- n_cpu=- n_err=-
if command -v nginx >/dev/null; then
    chmod -R a+rX "$WWW"
    port=$(free_port)
    start_nginx_root "$port" "$WWW"
    if wait_ready "http://127.0.0.1:$port/admin.html"; then
        sleep 1
        read -r n_rps _ n_cpu n_err < <(load "http://127.0.0.1:$port/admin.html")
    else
        not_measured "nginx did not answer on port $port"
    fi
    stop_server
else
    note "nginx: not installed, skipped"
fi

echo "$TITLE"
echo
echo "| what | body bytes | req/s | req per CPU-s | errors |"
echo "|---|---:|---:|---:|---:|"
echo "| tarvix /admin (rendered, $TITLES titles) | $BYTES | $t_rps | $t_cpu | $t_err |"
echo "| nginx admin.html (same bytes, static) | $BYTES | $n_rps | $n_cpu | $n_err |"
echo "| **dashboard / static file** | | $(ratio "$t_rps" "$n_rps") | $(ratio "$t_cpu" "$n_cpu") | |"
echo
cat "$NOTES"
((report_status == 0)) || exit "$report_status"
bench_exit
