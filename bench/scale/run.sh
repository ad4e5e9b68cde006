#!/usr/bin/env bash
# Runs the records benchmark (JSON document vs PostgreSQL) from a CMake build dir.
#   bench/scale/run.sh BUILD_DIR [TITLES]
# The document and the PostgreSQL cluster are written under BUILD_DIR, every commit flushed.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [TITLES]}
titles=${2:-100000}
cmake --build "$build" --target scale_bench >/dev/null
"$build/scale_bench" "$build/scale-bench-data" "$titles"
