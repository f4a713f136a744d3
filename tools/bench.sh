#!/usr/bin/env bash
# Builds the benchmarks in Release form (into build/bench-release, or QUORVANE_BUILD_DIR) and
# runs them, each side by side with its anchor in the same run, with the ratios and targets:
#
#   readers       the result-file readers against a plain JSON parse (Google Benchmark)
#   streaming     1 MiB byte ranges of a 200 MB video through GET /api/v1/file/:file_uuid/video
#                 against nginx (sendfile) serving the same file, wrk at 1, 16 and 64 connections
#   registration  POST /api/v1/files/register of 50 small videos against ffprobe plus the two
#                 registration scripts run alone on the same files
#   search        POST /api/v1/search/universal (text search) and POST /api/v1/search/smart
#                 (semantic search, 768-value vectors) against their statements run bare through
#                 libpqxx, on 10k, 100k and 1M generated chunks (p50 and p99)
#   worker        the workbench's `worker` with 4 slots and the real scripts on 20 small videos:
#                 the system's own time per video against the scripts' time, and the worker's
#                 peak RSS with 20 and with 200 videos registered
#
#   tools/bench.sh [--json FILE] [--tables LIST] [options] [reader bench arguments...]
#
#   --json FILE          also writes every figure to FILE as one JSON document: "readers" holds
#                        the Google Benchmark JSON (rows carry time_x and peak_x, the ratios to
#                        the DOM parse of the same file), the other members one table each
#   --tables LIST        comma-separated, default readers,streaming,registration,search,worker
#   --duration S         seconds per wrk run (default 10)
#   --connections LIST   wrk connection counts (default 1,16,64)
#   --nginx-workers N    nginx worker processes (default 2, the API server's I/O threads)
#   --reg-videos N       videos registered (default 50)
#   --search-sizes LIST  chunk counts (default 10000,100000,1000000; the 1M table takes a few
#                        minutes to fill and about 5 GB of disk while it runs, removed at exit)
#   --search-iterations N  queries per side and size (default 200)
#   --worker-videos N    videos processed per worker round (default 20)
#   --worker-slots N     the worker's --max-concurrent (default 4)
#   --worker-memory-videos N  videos registered for the second round (default 200, at least
#                        twice --worker-videos: the second round processes the last ones)
#   --worker-poll-interval S  the worker's --poll-interval in seconds (default 1)
# Other arguments go to the reader bench, e.g. --sizes=1,10 (MB), --benchmark_filter=face.
#
# Needs wrk, nginx-light, ffmpeg and the services' packages (tools/install-deps.sh). The system
# tables run the workbench program's API server on a private set of services (tools/services.sh,
# in BUILD/bench-services) that is stopped at exit; the generated videos and chunks live in a
# temporary directory and database that are removed at exit.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build/bench-release}

usage() {
    echo "usage: tools/bench.sh [--json FILE] [--tables LIST] [options] [reader bench arguments...]" >&2
    exit 2
}

json=""
tables=readers,streaming,registration,search,worker
reader_args=()
system_args=()
while [ $# -gt 0 ]; do
    case $1 in
        --json | --tables | --duration | --connections | --nginx-workers | --reg-videos | \
            --search-sizes | --search-iterations | --worker-videos | --worker-slots | \
            --worker-memory-videos | --worker-poll-interval)
            [ $# -ge 2 ] || usage
            name=${1#--}
            value=$2
            shift 2
            ;;
        --json=* | --tables=* | --duration=* | --connections=* | --nginx-workers=* | --reg-videos=* | \
            --search-sizes=* | --search-iterations=* | --worker-videos=* | --worker-slots=* | \
            --worker-memory-videos=* | --worker-poll-interval=*)
            name=${1%%=*}
            name=${name#--}
            value=${1#*=}
            shift
            ;;
        *)
            reader_args+=("$1")
            shift
            continue
            ;;
    esac
    case $name in
        json) json=$value ;;
        tables) tables=$value ;;
        *) system_args+=("--$name" "$value") ;;
    esac
done

has_table() { [[ ",$tables," == *",$1,"* ]]; }
system_tables=""
for t in streaming registration search worker; do
    if has_table "$t"; then system_tables+="${system_tables:+,}$t"; fi
done

targets=()
has_table readers && targets+=(quorvane_bench)
[ -n "$system_tables" ] && targets+=(quorvane_playground quorvane_search_bench)
[ ${#targets[@]} -gt 0 ] || usage

if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON >/dev/null
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON \
        -DQUORVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" -j "${QUORVANE_BUILD_JOBS:-$(nproc)}"

data=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench.XXXXXX")
# nginx's workers (another user when run as root) read the streamed video from here.
chmod 755 "$data"
services_started=""
cleanup() {
    if [ -n "$services_started" ]; then
        QUORVANE_SERVICES_DIR=$build/bench-services "$root/tools/services.sh" stop >/dev/null 2>&1 || true
        # The generated chunks' database (and its write-ahead log) goes with them.
        rm -rf "$build/bench-services"
    fi
    rm -rf "$data"
}
trap cleanup EXIT

status=0
if has_table readers; then
    out=()
    [ -n "$json" ] && out=("--benchmark_out=$data/readers.json" "--benchmark_out_format=json")
    "$build/bench/quorvane_bench" --data_dir="$data" ${out[@]+"${out[@]}"} \
        ${reader_args[@]+"${reader_args[@]}"} || status=1
fi

if [ -n "$system_tables" ]; then
    export QUORVANE_SERVICES_DIR=$build/bench-services
    services_started=1
    "$root/tools/services.sh" start >/dev/null
    eval "$("$root/tools/services.sh" env)"
    python3 "$root/bench/system/system_bench.py" --build "$build" --tables "$system_tables" \
        --work-dir "$data/system" --json-out "$data/system.json" ${system_args[@]+"${system_args[@]}"} ||
        status=1
fi

if [ -n "$json" ]; then
    python3 - "$data" "$json" <<'EOF'
import json, os, sys
data, target = sys.argv[1], sys.argv[2]
doc = {}
if os.path.exists(os.path.join(data, "readers.json")):
    with open(os.path.join(data, "readers.json")) as f:
        doc["readers"] = json.load(f)
if os.path.exists(os.path.join(data, "system.json")):
    with open(os.path.join(data, "system.json")) as f:
        doc.update(json.load(f))
with open(target, "w") as f:
    json.dump(doc, f, indent=2)
EOF
fi
exit $status
