#!/usr/bin/env bash
# Builds the benchmarks in Release form (into build/bench-release, or QUORVANE_BUILD_DIR) and
# runs them, each side by side with its anchor in the same run, with the ratios and targets:
#
#   readers       the result-file readers against a plain JSON parse (Google Benchmark)
#   streaming     1 MiB byte ranges of a 200 MB video through GET /api/v1/file/:file_uuid/video
#                 against nginx (sendfile) serving the same file, wrk at 1, 16 and 64 connections
#                 (2 nginx workers, as many I/O threads) and at 64 and 256 (worker_processes
#                 auto, the server's default I/O threads)
#   registration  POST /api/v1/files/register of 50 small videos against ffprobe plus the two
#                 registration scripts run alone on the same files
#   search        POST /api/v1/search/universal (text search) and POST /api/v1/search/smart
#                 (semantic search, 768-value vectors) against their statements run bare through
#                 libpqxx, on 10k, 100k and 1M generated chunks (p50 and p99)
#   worker        the workbench's `worker` with 4 slots and the real scripts on 20 small videos:
#                 the system's own time per video against the scripts' time, and the worker's
#                 peak RSS with 20 and with 200 videos registered
#
#   tools/bench.sh [--json FILE] [--tables LIST] [--baseline REV] [options] [reader bench arguments...]
#
#   --json FILE          also writes every figure to FILE as one JSON document: "readers" holds
#                        the Google Benchmark JSON (rows carry time_x and peak_x, the ratios to
#                        the DOM parse of the same file), the other members one table each; with
#                        --baseline, "baseline" holds the same members for the baseline's binaries
#                        and its "rev" and "commit"
#   --tables LIST        comma-separated, default readers,streaming,registration,search,worker
#   --baseline REV       also builds REV (a git revision of this repository) in a worktree of its
#                        own under the build directory (removed at exit) and runs every chosen
#                        table with its binaries beside the current ones in the same run: before
#                        (REV) and after (this tree). The baseline runs its own scripts/ (with
#                        this tree's venv/) on this tree's services and schema; the streaming and
#                        registration tables interleave the two, the others run before, then after
#   --duration S         seconds per wrk run (default 10)
#   --connections LIST   wrk connection counts against nginx with --nginx-workers (default 1,16,64)
#   --nginx-workers N    nginx worker processes (default 2); the API server then runs as many I/O
#                        threads (QUORVANE_HTTP_IO_THREADS), so both move bytes on as many threads
#   --auto-connections LIST  wrk connection counts against nginx as users run it
#                        (worker_processes auto) and the API server with its default I/O threads
#                        (default 64,256; empty: none)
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
# Runs tools/install-deps.sh first (wrk, nginx-light, ffmpeg, the services' packages, venv/). The system
# tables run the workbench program's API server on a private set of services (tools/services.sh)
# in a directory of this run's own (BUILD/bench-services.XXXXXX), stopped and removed at exit, so
# runs at once never stop each other's services; the generated videos and chunks live in a
# temporary directory and database that are removed at exit. Runs at once that share a build
# directory take turns at building it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build/bench-release}

usage() {
    echo "usage: tools/bench.sh [--json FILE] [--tables LIST] [--baseline REV] [options] [reader bench arguments...]" >&2
    exit 2
}

json=""
tables=readers,streaming,registration,search,worker
baseline=""
reader_args=()
system_args=()
while [ $# -gt 0 ]; do
    case $1 in
        --json | --tables | --baseline | --duration | --connections | --nginx-workers | --auto-connections | \
            --reg-videos | --search-sizes | --search-iterations | --worker-videos | --worker-slots | \
            --worker-memory-videos | --worker-poll-interval)
            [ $# -ge 2 ] || usage
            name=${1#--}
            value=$2
            shift 2
            ;;
        --json=* | --tables=* | --baseline=* | --duration=* | --connections=* | --nginx-workers=* | \
            --auto-connections=* | --reg-videos=* | --search-sizes=* | --search-iterations=* | \
            --worker-videos=* | --worker-slots=* | --worker-memory-videos=* | --worker-poll-interval=*)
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
        baseline)
            [ -n "$value" ] || usage
            baseline=$value
            ;;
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
[ -n "$system_tables" ] && targets+=(quorvane_playground)
has_table search && targets+=(quorvane_search_bench)
[ ${#targets[@]} -gt 0 ] || usage

# The revision is checked before anything is built.
baseline_commit=""
if [ -n "$baseline" ]; then
    baseline_commit=$(git -C "$root" rev-parse --verify --quiet "$baseline^{commit}") ||
        { echo "bench: $baseline is not a revision of this repository" >&2; exit 2; }
fi

# A fresh clone has no venv/ (the scripts' interpreter) and perhaps not wrk or nginx yet.
"$root/tools/install-deps.sh"

# build_tree SOURCE BUILD: configures (Release, benchmarks on) and builds the chosen targets.
# Runs at once that share a build directory take turns here: two builds in one directory would
# spoil each other.
build_tree() {
    local source=$1 dir=$2
    mkdir -p "$dir"
    (
        flock 9
        if [ -f "$dir/CMakeCache.txt" ]; then
            cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON >/dev/null
        else
            cmake -S "$source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON \
                -DQUORVANE_BUILD_TESTS=OFF >/dev/null
        fi
        cmake --build "$dir" --target "${targets[@]}" -j "${QUORVANE_BUILD_JOBS:-$(nproc)}"
    ) 9>"$dir/.bench-build.lock"
}

data=""
services=""
base_dir=""
cleanup() {
    if [ -n "$services" ]; then
        QUORVANE_SERVICES_DIR=$services "$root/tools/services.sh" stop >/dev/null 2>&1 || true
        # The generated chunks' database (and its write-ahead log) goes with them.
        rm -rf "$services"
    fi
    if [ -n "$base_dir" ]; then
        rm -f "$base_dir/src/venv"
        git -C "$root" worktree remove --force "$base_dir/src" >/dev/null 2>&1 || true
        rm -rf "$base_dir"
        git -C "$root" worktree prune >/dev/null 2>&1 || true
    fi
    if [ -n "$data" ]; then rm -rf "$data"; fi
}
trap cleanup EXIT
# A stop from outside still runs the clean-up (the services, the baseline's worktree).
trap 'exit 130' INT
trap 'exit 143' TERM

build_tree "$root" "$build"

baseline_build=""
if [ -n "$baseline" ]; then
    base_dir=$(mktemp -d "$build/baseline.XXXXXX")
    echo "bench: building the baseline $baseline (${baseline_commit:0:12}) in $base_dir" >&2
    git -C "$root" worktree add --detach "$base_dir/src" "$baseline_commit" >/dev/null ||
        { echo "bench: cannot make a worktree of $baseline" >&2; exit 1; }
    # The baseline's programs look for the interpreter in their own tree, as this tree's do.
    if [ -e "$root/venv" ]; then ln -s "$root/venv" "$base_dir/src/venv"; fi
    # Where this tree's build lies in this tree, so that the compiler cache finds the objects of
    # the files both trees share (it hashes paths relative to its base directory).
    case $build in
        "$root"/*) baseline_build=$base_dir/src/${build#"$root"/} ;;
        *) baseline_build=$base_dir/build ;;
    esac
    build_tree "$base_dir/src" "$baseline_build"
fi

data=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench.XXXXXX")
# nginx's workers (another user when run as root) read the streamed video from here.
chmod 755 "$data"

status=0
if has_table readers; then
    # run_readers BUILD OUT: the reader bench of BUILD, its JSON into OUT.
    run_readers() {
        "$1/bench/quorvane_bench" --data_dir="$data" "--benchmark_out=$2" --benchmark_out_format=json \
            ${reader_args[@]+"${reader_args[@]}"}
    }
    if [ -n "$baseline" ]; then
        echo "Readers, before ($baseline):"
        run_readers "$baseline_build" "$data/readers.before.json" || status=1
        echo
        echo "Readers, after:"
    fi
    run_readers "$build" "$data/readers.json" || status=1
    if [ -n "$baseline" ] && [ -f "$data/readers.before.json" ] && [ -f "$data/readers.json" ]; then
        python3 "$root/bench/system/system_bench.py" --compare-readers "$data/readers.before.json" \
            "$data/readers.json" "$baseline" || status=1
    fi
fi

if [ -n "$system_tables" ]; then
    # A directory of this run's own: a start stops whatever set lives in its directory first, so
    # a shared one would let one run stop another's services under it.
    services=$(mktemp -d "$build/bench-services.XXXXXX")
    export QUORVANE_SERVICES_DIR=$services
    "$root/tools/services.sh" start >/dev/null
    eval "$("$root/tools/services.sh" env)"
    baseline_args=()
    if [ -n "$baseline" ]; then
        baseline_args=(--baseline-build "$baseline_build" --baseline-rev "$baseline")
    fi
    python3 "$root/bench/system/system_bench.py" --build "$build" --tables "$system_tables" \
        --work-dir "$data/system" --json-out "$data/system.json" ${baseline_args[@]+"${baseline_args[@]}"} \
        ${system_args[@]+"${system_args[@]}"} || status=1
fi

if [ -n "$json" ]; then
    python3 - "$data" "$json" "$baseline" "$baseline_commit" <<'EOF'
import json, os, sys
data, target, rev, commit = sys.argv[1:5]


def load(name):
    path = os.path.join(data, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


doc = {}
readers = load("readers.json")
if readers is not None:
    doc["readers"] = readers
system = load("system.json") or {}
before = system.pop("baseline", {})
doc.update(system)
if rev:
    # The same members for the baseline's binaries, measured in the same run.
    doc["baseline"] = {"rev": rev, "commit": commit}
    readers = load("readers.before.json")
    if readers is not None:
        doc["baseline"]["readers"] = readers
    doc["baseline"].update(before)
with open(target, "w") as f:
    json.dump(doc, f, indent=2)
EOF
fi
exit $status
