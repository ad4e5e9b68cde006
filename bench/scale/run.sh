#!/usr/bin/env bash
# Runs the records benchmark (JSON document vs PostgreSQL), the home page through nginx with
# one and two processes, and the pages of a large library in PostgreSQL, from a CMake build dir.
#   bench/scale/run.sh BUILD_DIR [TITLES]
# The document and the PostgreSQL cluster are written under BUILD_DIR, every commit flushed.
# Knobs: BENCH_LIBRARY_TITLES=1000000 (the large library; 0 leaves it out).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [TITLES]}
titles=${2:-100000}
library=${BENCH_LIBRARY_TITLES:-1000000}
cmake --build "$build" --target scale_bench scale_home_bench scale_library_bench >/dev/null
"$build/scale_bench" "$build/scale-bench-data" "$titles"
echo
"$build/scale_home_bench" "$build/scale-home-bench-data" "$titles" "${HOME_BENCH_SECONDS:-10}"
if ((library > 0)); then
    echo
    "$build/scale_library_bench" "$build/scale-library-bench-data" "$library"
fi
