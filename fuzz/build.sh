#!/usr/bin/env bash
# Builds every fuzz target with clang and the sanitizers in a build directory of its own:
#   fuzz/build.sh BUILD_DIR        (JOBS sets the parallel jobs)
# It builds as many targets as build. A target that does not build leaves no binary behind (not
# an older one), so that running it fails (fuzz/run.sh); the exit status says whether all built.
set -uo pipefail

build=${1:?usage: fuzz/build.sh BUILD_DIR}
jobs=${JOBS:-$(nproc)}
source=$(cd "$(dirname "$0")/.." && pwd)

targets=()
for src in "$source"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
done

if ! cmake -S "$source" -B "$build" -G Ninja -DTARVIX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null; then
    echo "fuzz/build.sh: the fuzz build did not configure (is clang installed?)" >&2
    for name in "${targets[@]}"; do rm -f "$build/$name"; done
    exit 1
fi
if cmake --build "$build" -j "$jobs" --target fuzzers -- -k 0; then
    exit 0
fi
# Everything that could be built is; building each target again tells which ones cannot.
broken=()
for name in "${targets[@]}"; do
    if ! cmake --build "$build" -j "$jobs" --target "$name" >/dev/null 2>&1; then
        rm -f "$build/$name"
        broken+=("$name")
    fi
done
echo "fuzz/build.sh: did not build: ${broken[*]:-?}" >&2
exit 1
