#!/usr/bin/env bash
# A rendered page beside the same bytes served as a static file:
#   tarvix renders /guide, the home page of a library of 1,000 titles and the
#   watch page of one of them, and answers /robots.txt; each answer is fetched
#   once and saved, and nginx then serves those exact bytes from disk. The ratio
#   "rendered page / static file" is what rendering (and tarvix's request
#   path) costs against a plain file. Each server runs alone on loopback while
#   it is measured; figures are given per wall second and per second of server
#   CPU (the machine is shared and noisy, so the second is the fairer one).
#
#   bench/pages/run.sh path/to/tarvix | build-dir
#
# Knobs: BENCH_DURATION=8 (seconds per wrk run).
set -euo pipefail

BIN=${1:-}
DURATION=${BENCH_DURATION:-8}
THREADS=2
CONNS=64

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# shellcheck source=../lib.sh
source "$HERE/../lib.sh"

require_tools wrk curl node
BIN=$(resolve_bin "$BIN")
bench_setup pages

TITLE="### Rendered page vs the same bytes as a static file ($(nproc) cores, wrk -t$THREADS -c$CONNS -d${DURATION}s, loopback)"
WWW="$WORK/www"
GUIDE="$WWW/guide.html"
ROBOTS="$WWW/robots.txt"
HOME_PAGE="$WWW/home.html"
WATCH="$WWW/watch.html"
TITLES=1000
WATCH_ID=v0500
mkdir -p "$WWW"

give_up() {
    not_measured "$*"
    echo "$TITLE"
    echo
    cat "$NOTES"
    bench_exit
}

[[ -n "$BIN" && -x "$BIN" ]] || give_up "tarvix: no binary at '${1:-}', nothing measured"

# A library of TITLES public titles with posters and plain sources, as an encoded library
# stores them.
seed_library() {
    mkdir -p "$1/data"
    node -e '
const n = Number(process.argv[1]);
const cats = ["Animation", "Trailers", "Documentary", "Shorts", "Music", "Science", "Open Source"];
const videos = {};
for (let i = 0; i < n; i++) {
  const id = "v" + String(i).padStart(4, "0");
  videos[id] = { id, title: `Title number ${i}`, description: `A film of the test library, number ${i}.`,
    channel: `Channel ${i % 17}`, category: cats[i % cats.length], duration: `${i % 60}:${String(i % 60).padStart(2, "0")}`,
    views: (i * 37) % 1000, thumb: `/media/encoded/${id}/poster.jpg`, src: `/media/encoded/${id}/720.mp4`,
    shelf: "", created: 1700000000 + i };
}
require("fs").writeFileSync(process.argv[2], JSON.stringify({ videos }));
' "$TITLES" "$1/data/store.json"
}

start_tarvix() {
    local port=$1 dir="$WORK/tarvix"
    mkdir -p "$dir"
    cp -r "$ROOT/templates" "$ROOT/static" "$dir/"
    seed_library "$dir"
    start_tarvix_in "$port" "$dir"
}

# GETs URL into FILE; prints the status code.
fetch() { curl -s --max-time 10 -o "$2" -w '%{http_code}' "$1" || true; }

# --- tarvix: save both answers, then measure ---------------------------------
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
CURRENT=tarvix
port=$(free_port)
start_tarvix "$port"
base="http://127.0.0.1:$port"
if ! wait_ready "$base/robots.txt"; then
    stop_server
    give_up "tarvix: did not answer on $base"
fi
code=$(fetch "$base/guide" "$GUIDE")
[[ $code == 200 ]] || { stop_server; give_up "tarvix: /guide answered $code"; }
code=$(fetch "$base/robots.txt" "$ROBOTS")
[[ $code == 200 ]] || { stop_server; give_up "tarvix: /robots.txt answered $code"; }
code=$(fetch "$base/" "$HOME_PAGE")
[[ $code == 200 ]] || { stop_server; give_up "tarvix: / answered $code"; }
chmod -R a+rX "$WWW"
# The saved copy stands for every answer only if the page does not change
# between requests.
again="$WORK/again.html"
if [[ $(fetch "$base/guide" "$again") != 200 ]] || ! cmp -s "$GUIDE" "$again"; then
    note "tarvix: two GETs of /guide gave different bytes; nginx serves the first"
fi
if [[ $(fetch "$base/" "$again") != 200 ]] || ! cmp -s "$HOME_PAGE" "$again"; then
    note "tarvix: two GETs of / gave different bytes; nginx serves the first"
fi
code=$(fetch "$base/watch/$WATCH_ID" "$WATCH")
[[ $code == 200 ]] || { stop_server; give_up "tarvix: /watch/$WATCH_ID answered $code"; }
chmod -R a+rX "$WWW"
note "tarvix: every watch page load counts a view, so its bytes (the count) and data/store.json change with each request; nginx serves the first answer"
GUIDE_BYTES=$(stat -c %s "$GUIDE")
HOME_BYTES=$(stat -c %s "$HOME_PAGE")
WATCH_BYTES=$(stat -c %s "$WATCH")
ROBOTS_BYTES=$(stat -c %s "$ROBOTS")

sleep 1
read -r tg_rps _ tg_cpu tg_err < <(load "$base/guide")
read -r tr_rps _ tr_cpu tr_err < <(load "$base/robots.txt")
read -r th_rps _ th_cpu th_err < <(load "$base/")
read -r tw_rps _ tw_cpu tw_err < <(load "$base/watch/$WATCH_ID")
stop_server
for e in "guide $tg_err" "robots.txt $tr_err" "home $th_err" "watch $tw_err"; do
    read -r what n <<<"$e"
    [[ $n == 0 ]] || not_measured "tarvix $what: $n errors under load"
done

# --- nginx: the same bytes from disk -----------------------------------------
CURRENT=nginx
ng_rps=- ng_cpu=- ng_err=- nr_rps=- nr_cpu=- nr_err=-
nh_rps=- nh_cpu=- nh_err=- nw_rps=- nw_cpu=- nw_err=-
if ! command -v nginx >/dev/null; then
    note "nginx: not installed, skipped"
else
    port=$(free_port)
    start_nginx_root "$port" "$WWW"
    base="http://127.0.0.1:$port"
    got="$WORK/got"
    if ! wait_ready "$base/robots.txt"; then
        not_measured "nginx: did not answer on $base"
    elif [[ $(fetch "$base/guide.html" "$got") != 200 ]] || ! cmp -s "$got" "$GUIDE" ||
        [[ $(fetch "$base/robots.txt" "$got") != 200 ]] || ! cmp -s "$got" "$ROBOTS" ||
        [[ $(fetch "$base/home.html" "$got") != 200 ]] || ! cmp -s "$got" "$HOME_PAGE" ||
        [[ $(fetch "$base/watch.html" "$got") != 200 ]] || ! cmp -s "$got" "$WATCH"; then
        not_measured "nginx: answers differ from the saved files"
    else
        sleep 1
        read -r ng_rps _ ng_cpu ng_err < <(load "$base/guide.html")
        read -r nr_rps _ nr_cpu nr_err < <(load "$base/robots.txt")
        read -r nh_rps _ nh_cpu nh_err < <(load "$base/home.html")
        read -r nw_rps _ nw_cpu nw_err < <(load "$base/watch.html")
    fi
    stop_server
fi

echo "$TITLE"
echo
echo "| what | body bytes | req/s | req per CPU-s | errors |"
echo "|---|---:|---:|---:|---:|"
echo "| tarvix /guide (rendered) | $GUIDE_BYTES | $tg_rps | $tg_cpu | $tg_err |"
echo "| nginx guide.html (same bytes, static) | $GUIDE_BYTES | $ng_rps | $ng_cpu | $ng_err |"
echo "| tarvix /robots.txt | $ROBOTS_BYTES | $tr_rps | $tr_cpu | $tr_err |"
echo "| nginx robots.txt (same bytes, static) | $ROBOTS_BYTES | $nr_rps | $nr_cpu | $nr_err |"
echo "| tarvix / (home, $TITLES titles, rendered) | $HOME_BYTES | $th_rps | $th_cpu | $th_err |"
echo "| nginx home.html (same bytes, static) | $HOME_BYTES | $nh_rps | $nh_cpu | $nh_err |"
echo "| tarvix /watch/$WATCH_ID (rendered, view counted) | $WATCH_BYTES | $tw_rps | $tw_cpu | $tw_err |"
echo "| nginx watch.html (same bytes, static) | $WATCH_BYTES | $nw_rps | $nw_cpu | $nw_err |"
# Each rendered page against its target: over 0.3x the static file's rate per CPU-second.
g_cpu=$(ratio "$tg_cpu" "$ng_cpu")
check_target "$g_cpu" above 0.3
g_cpu+=" (target over 0.3x: $VERDICT)"
h_cpu=$(ratio "$th_cpu" "$nh_cpu")
check_target "$h_cpu" above 0.3
h_cpu+=" (target over 0.3x: $VERDICT)"
w_cpu=$(ratio "$tw_cpu" "$nw_cpu")
check_target "$w_cpu" above 0.3
w_cpu+=" (target over 0.3x: $VERDICT)"
echo "| **rendered page / static file** (tarvix /guide ÷ nginx guide.html) | | $(ratio "$tg_rps" "$ng_rps") | $g_cpu | |"
echo "| **home, $TITLES titles / static file** | | $(ratio "$th_rps" "$nh_rps") | $h_cpu | |"
echo "| **watch page / static file** | | $(ratio "$tw_rps" "$nw_rps") | $w_cpu | |"
echo "| tarvix / nginx on robots.txt (request path alone, no rendering) | | $(ratio "$tr_rps" "$nr_rps") | $(ratio "$tr_cpu" "$nr_cpu") | |"
echo
echo "Target: each rendered page at over 0.3x the static file's rate per CPU-second"
echo "(BENCH_STRICT=1: a miss fails the bench)."
echo "CPU-s = user + system time of the server process and its workers during the run."
echo "Errors = non-2xx answers plus socket errors reported by wrk."
echo "Load average (1/5/15 min) at start $LOAD_START, at end $(cut -d' ' -f1-3 /proc/loadavg)."
cat "$NOTES"
bench_exit
