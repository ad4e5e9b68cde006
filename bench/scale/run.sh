#!/usr/bin/env bash
# Runs the records benchmark (JSON document vs PostgreSQL) and the home page through nginx with
# one and two processes, from a CMake build dir.
#   bench/scale/run.sh BUILD_DIR [TITLES]
# The document and the PostgreSQL cluster are written under BUILD_DIR, every commit flushed.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [TITLES]}
titles=${2:-100000}
cmake --build "$build" --target scale_bench scale_home_bench >/dev/null
"$build/scale_bench" "$build/scale-bench-data" "$titles"
echo
"$build/scale_home_bench" "$build/scale-home-bench-data" "$titles" "${HOME_BENCH_SECONDS:-10}"
