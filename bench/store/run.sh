#!/usr/bin/env bash
# Runs the document-store benchmark from a CMake build dir.
#   bench/store/run.sh BUILD_DIR [TITLES]
# The store is written under BUILD_DIR (on the same disk as the build), every change fsynced.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [TITLES]}
titles=${2:-10000}
cmake --build "$build" --target store_bench >/dev/null
"$build/store_bench" "$build/store-bench-data" "$titles"
