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
# The home, watch and search pages are measured with libraries of 1,000, 10,000 and 100,000
# titles: their cost must not grow with the library.
#
#   bench/pages/run.sh path/to/tarvix | build-dir
#
# Knobs: BENCH_DURATION=8 (seconds per wrk run), BENCH_TITLES="1000 10000 100000",
# BENCH_CPUS=1 (every server pinned to one CPU).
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

TITLE="### Rendered page vs the same bytes as a static file ($(nproc) cores, $SETUP, wrk -t$THREADS -c$CONNS -d${DURATION}s, loopback)"
WWW="$WORK/www"
SIZES=${BENCH_TITLES:-"1000 10000 100000"}
WATCH_ID=v0500
SEARCH="q=number+500"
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
    local titles=$2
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
' "$titles" "$1/data/store.json"
}

start_tarvix() {
    local port=$1 dir="$WORK/tarvix"
    rm -rf "$dir"
    mkdir -p "$dir"
    cp -r "$ROOT/templates" "$ROOT/static" "$dir/"
    seed_library "$dir" "$2"
    start_tarvix_in "$port" "$dir"
}

# GETs URL into FILE; prints the status code.
fetch() { curl -s --max-time 10 -o "$2" -w '%{http_code}' "$1" || true; }

# Pages measured, per library size: name, tarvix path, saved file (served by nginx).
pages_of() {
    local n=$1
    echo "home / home-$n.html"
    echo "watch /watch/$WATCH_ID watch-$n.html"
    echo "search /?$SEARCH search-$n.html"
    if [[ $n == "${SIZES%% *}" ]]; then
        echo "guide /guide guide.html"
        echo "robots /robots.txt robots.txt"
    fi
}

declare -A T_RPS T_CPU T_ERR BYTES N_RPS N_CPU N_ERR
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)

# --- tarvix: save each answer, then measure ----------------------------------
for n in $SIZES; do
    CURRENT="tarvix ($n titles)"
    port=$(free_port)
    start_tarvix "$port" "$n"
    base="http://127.0.0.1:$port"
    if ! wait_ready "$base/robots.txt"; then
        stop_server
        give_up "tarvix: did not answer on $base with $n titles"
    fi
    while read -r what path file; do
        code=$(fetch "$base$path" "$WWW/$file")
        [[ $code == 200 ]] || { stop_server; give_up "tarvix: $path answered $code ($n titles)"; }
        BYTES[$file]=$(stat -c %s "$WWW/$file")
    done < <(pages_of "$n")
    chmod -R a+rX "$WWW"
    sleep 1
    while read -r what path file; do
        read -r rps _ cpu err < <(load "$base$path")
        T_RPS[$file]=$rps T_CPU[$file]=$cpu T_ERR[$file]=$err
        [[ $err == 0 ]] || not_measured "tarvix $path ($n titles): $err errors under load"
    done < <(pages_of "$n")
    stop_server
done
note "tarvix: every watch page load counts a view, so its bytes (the count) change with each request; nginx serves the first answer"

# --- nginx: the same bytes from disk -----------------------------------------
CURRENT=nginx
if ! command -v nginx >/dev/null; then
    note "nginx: not installed, skipped"
else
    port=$(free_port)
    start_nginx_root "$port" "$WWW"
    base="http://127.0.0.1:$port"
    got="$WORK/got"
    if ! wait_ready "$base/robots.txt"; then
        not_measured "nginx: did not answer on $base"
    else
        sleep 1
        for n in $SIZES; do
            while read -r what path file; do
                if [[ $(fetch "$base/$file" "$got") != 200 ]] || ! cmp -s "$got" "$WWW/$file"; then
                    not_measured "nginx: $file differs from the saved file"
                    continue
                fi
                read -r rps _ cpu err < <(load "$base/$file")
                N_RPS[$file]=$rps N_CPU[$file]=$cpu N_ERR[$file]=$err
            done < <(pages_of "$n")
        done
    fi
    stop_server
fi

echo "$TITLE"
echo
echo "| what | titles | body bytes | tarvix req/s | tarvix req per CPU-s | nginx req per CPU-s (same bytes) | tarvix / nginx per CPU-s | errors |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for n in $SIZES; do
    while read -r what path file; do
        r=$(ratio "${T_CPU[$file]:--}" "${N_CPU[$file]:--}")
        target=""
        if [[ $what == watch || $what == home || $what == guide ]]; then
            check_target "$r" above 0.3
            target=" (over 0.3x: $VERDICT)"
        fi
        echo "| $path | $n | ${BYTES[$file]} | ${T_RPS[$file]:--} | ${T_CPU[$file]:--} | ${N_CPU[$file]:--} | $r$target | ${T_ERR[$file]:--} |"
    done < <(pages_of "$n")
done
first=${SIZES%% *}
last=${SIZES##* }
if [[ $first != "$last" ]]; then
    for what in watch home search; do
        flat=$(ratio "${T_CPU[$what-$last.html]:--}" "${T_CPU[$what-$first.html]:--}")
        target=""
        if [[ $what == watch ]]; then
            check_target "$flat" above 0.8
            target=" (target over 0.8x: $VERDICT)"
        fi
        echo "| **$what at $last titles / at $first** (req per CPU-s) | | | | $flat$target | | | |"
    done
fi
echo
echo "Target: each rendered page at over 0.3x the static file's rate per CPU-second, and the watch"
echo "page's cost flat in the library's size (BENCH_STRICT=1: a miss fails the bench)."
echo "CPU-s = user + system time of the server process and its workers during the run."
echo "Errors = non-2xx answers plus socket errors reported by wrk."
echo "Load average (1/5/15 min) at start $LOAD_START, at end $(cut -d' ' -f1-3 /proc/loadavg)."
cat "$NOTES"
bench_exit
