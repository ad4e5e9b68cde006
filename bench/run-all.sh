#!/usr/bin/env bash
# Runs every benchmark under bench/*/run.sh against one build and prints their
# markdown tables one after another. Each run.sh gets the build directory (the
# one holding the tarvix binary) as its first argument.
#
#   bench/run-all.sh [path/to/tarvix | build-dir]
#
# BENCH_ONLY="http store" limits the run to the named benchmarks; BENCH_STRICT=1 fails a bench
# that misses one of its targets. Every bench runs unpinned; those that measure servers beside
# nginx (BENCH_PINNED, "http pages iptv party" unless set) run again with every server pinned
# to one CPU. BENCH_CPUS=N runs only the pinned set-up, with N CPUs.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BIN=${1:-}
[[ -z "$BIN" ]] || BIN=$(realpath -m "$BIN")
BUILD=$BIN
[[ -z "$BIN" || -d "$BIN" ]] || BUILD=$(dirname "$BIN")

echo "## Tarvix benchmarks"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr), $(nproc) cores," \
    "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) RAM;" \
    "$(nginx -v 2>&1 | sed 's/.*: //'), caddy $(caddy version 2>/dev/null | cut -d' ' -f1)"
echo

# A bench fails when it could not measure (a server that did not answer, wrong answers, lost
# counts), and with BENCH_STRICT=1 when it missed a target; the others still run.
failed=()
# run_benches SETUP-LABEL NAMES...: each named bench (all when none is named) in this set-up.
run_benches() {
    local label=$1 script name
    shift
    for script in "$HERE"/*/run.sh; do
        name=$(basename "$(dirname "$script")")
        if [[ -n "${BENCH_ONLY:-}" && " $BENCH_ONLY " != *" $name "* ]]; then
            continue
        fi
        if (($# > 0)) && [[ " $* " != *" $name "* ]]; then
            continue
        fi
        if ! bash "$script" "$BUILD"; then
            echo "**$name failed ($label)**"
            failed+=("$name ($label)")
        fi
        echo
    done
}
if [[ -z ${BENCH_CPUS:-} ]]; then
    echo "## Unpinned ($(nproc) CPUs)"
    echo
    run_benches unpinned
    export BENCH_CPUS=1
    # shellcheck disable=SC2086
    set -- ${BENCH_PINNED:-http pages iptv party}
else
    set --
fi
echo "## Every server pinned to $BENCH_CPUS CPU"
echo
run_benches "pinned to $BENCH_CPUS CPU" "$@"
if ((${#failed[@]} > 0)); then
    echo "bench/run-all.sh: failed: ${failed[*]}" >&2
    exit 1
fi
