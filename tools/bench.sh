#!/usr/bin/env bash
# Builds the benchmarks in Release form (into build/bench-release, or QUORVANE_BUILD_DIR) and
# runs them all: the result-file readers against a plain JSON parse, with a side-by-side
# summary and the targets at the end.
#
#   tools/bench.sh [--json FILE] [bench arguments...]
#
# --json FILE also writes every result to FILE as Google Benchmark JSON (the reader rows carry
# time_x and peak_x, the ratios to the DOM parse of the same file). Other arguments go to the
# bench program, e.g. --sizes=1,10 (MB), --benchmark_filter=face, --benchmark_repetitions=3.
# The generated result files live in a temporary directory that is removed at exit.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build/bench-release}

args=()
while [ $# -gt 0 ]; do
    case $1 in
        --json)
            if [ $# -lt 2 ]; then
                echo "usage: tools/bench.sh [--json FILE] [bench arguments...]" >&2
                exit 2
            fi
            args+=("--benchmark_out=$2" "--benchmark_out_format=json")
            shift 2
            ;;
        --json=*)
            args+=("--benchmark_out=${1#--json=}" "--benchmark_out_format=json")
            shift
            ;;
        *)
            args+=("$1")
            shift
            ;;
    esac
done

if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON >/dev/null
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON \
        -DQUORVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target quorvane_bench -j "$(nproc)"

data=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench.XXXXXX")
trap 'rm -rf "$data"' EXIT
"$build/bench/quorvane_bench" --data_dir="$data" ${args[@]+"${args[@]}"}
