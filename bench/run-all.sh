#!/usr/bin/env bash
# Runs every benchmark under bench/*/run.sh against one build and prints their
# markdown tables one after another. Each run.sh gets the build directory (the
# one holding the tarvix binary) as its first argument.
#
#   bench/run-all.sh [path/to/tarvix | build-dir]
#
# BENCH_ONLY="http store" limits the run to the named benchmarks; BENCH_STRICT=1 fails a bench
# that misses one of its targets.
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
for script in "$HERE"/*/run.sh; do
    name=$(basename "$(dirname "$script")")
    if [[ -n "${BENCH_ONLY:-}" && " $BENCH_ONLY " != *" $name "* ]]; then
        continue
    fi
    if ! bash "$script" "$BUILD"; then
        echo "**$name failed**"
        failed+=("$name")
    fi
    echo
done
if ((${#failed[@]} > 0)); then
    echo "bench/run-all.sh: failed: ${failed[*]}" >&2
    exit 1
fi
