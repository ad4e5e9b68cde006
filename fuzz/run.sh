#!/usr/bin/env bash
# Runs fuzz targets built in a build directory for a bounded time each.
#   fuzz/run.sh BUILD_DIR [TARGET...]   (every *_fuzz binary there when no TARGET is named;
#                                        FUZZ_SECONDS overrides the 30 s per target)
# New inputs go to a throw-away corpus; the seeds under fuzz/corpus/<target>/
# are only read. Any crash, leak or timeout fails the run, and the inputs that
# caused it are kept in BUILD_DIR/fuzz-findings/. A named target that is not
# built (fuzz/build.sh leaves no binary for a target that did not build) fails.
set -euo pipefail

build=${1:?usage: fuzz/run.sh BUILD_DIR [TARGET...]}
shift
seconds=${FUZZ_SECONDS:-30}
here=$(cd "$(dirname "$0")" && pwd)

targets=()
if (($# > 0)); then
    for name in "$@"; do
        if [[ ! -x $build/$name ]]; then
            echo "fuzz/run.sh: $name did not build (no $build/$name; see fuzz/build.sh)" >&2
            exit 1
        fi
        targets+=("$build/$name")
    done
else
    shopt -s nullglob
    for t in "$build"/*_fuzz; do
        [[ -f $t && -x $t ]] && targets+=("$t")
    done
    if ((${#targets[@]} == 0)); then
        echo "fuzz/run.sh: no *_fuzz binaries in $build" >&2
        exit 1
    fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=()
for t in "${targets[@]}"; do
    name=$(basename "$t")
    mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
    dirs=("$work/$name/corpus")
    [[ -d $here/corpus/$name ]] && dirs+=("$here/corpus/$name")
    echo "== $name: ${seconds}s"
    if ! "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$name/artifacts/" "${dirs[@]}"; then
        failed+=("$name")
        mkdir -p "$build/fuzz-findings/$name"
        cp -r "$work/$name/artifacts/." "$build/fuzz-findings/$name/"
    fi
done

if ((${#failed[@]} > 0)); then
    echo "fuzz/run.sh: findings in ${failed[*]} (inputs in $build/fuzz-findings/)" >&2
    exit 1
fi
echo "fuzz/run.sh: ${#targets[@]} targets, no findings"
