#!/usr/bin/env bash
# Runs Quorvane on this machine on local defaults: installs what is missing, builds, starts the
# local services, the API server and one job worker, registers and processes the given videos
# through the HTTP API (tools/run_session.py), then prints how to use the server and keeps
# everything running until Ctrl-C (or SIGTERM), when it stops what it started.
#
# All state lives under one directory (--home, default ~/.local/share/quorvane):
#   services/  the services' data (kept between runs)   output/  result files
#   sample/    the generated sample video               logs/    the programs' output
#   run/       pid files of the server and the worker   run.lock held while a run lasts
# The API key made for a run is printed once and written nowhere.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build tree, as tools/build.sh takes it.
export QUORVANE_BUILD_DIR=${QUORVANE_BUILD_DIR:-$root/build}
build=$QUORVANE_BUILD_DIR

usage() {
    cat <<'EOF'
usage: tools/run.sh [--home DIR] [VIDEO|DIRECTORY...]

Installs, builds, starts the local services, the API server and one job worker, registers the
videos (a directory: the videos in it; none: a generated sample with speech, text, a face and
two shots), processes them with one progress line each, then prints the server address, an
API key made for this run and three curl lines with their answers. Runs until Ctrl-C, then
stops everything it started. State (service data, results, logs) lives in DIR, by default
~/.local/share/quorvane; a later run finds the videos there registered and processed.
EOF
}

# Bad input: one line, exit 2.
bad() {
    echo "run.sh: $*" >&2
    exit 2
}

fail() {
    echo "run.sh: $*" >&2
    exit 1
}

home=${HOME:-}/.local/share/quorvane
inputs=()
while [ $# -gt 0 ]; do
    case $1 in
        -h | --help)
            usage
            exit 0
            ;;
        --home)
            [ $# -ge 2 ] && [ -n "$2" ] || bad "--home needs a directory"
            home=$2
            shift 2
            ;;
        --home=*)
            home=${1#--home=}
            [ -n "$home" ] || bad "--home needs a directory"
            shift
            ;;
        --)
            shift
            inputs+=("$@")
            break
            ;;
        -*) bad "unknown option: $1 (see tools/run.sh --help)" ;;
        *)
            inputs+=("$1")
            shift
            ;;
    esac
done

# A file with a video stream that is not a still image or text (ffprobe gives both a "video"
# stream).
is_video() {
    local facts
    facts=$(ffprobe -v error -show_entries format=format_name:stream=codec_type -of default=nw=1 \
        "file:$1" 2>/dev/null) || return 1
    grep -qx 'codec_type=video' <<<"$facts" || return 1
    ! grep -qE '^format_name=(image2|[a-z0-9_]+_pipe|tty)$' <<<"$facts"
}

# The inputs as absolute paths of videos in $videos; a directory gives the videos directly in
# it. With $1 = 0 (ffprobe not installed yet) only existence is checked.
videos=()
check_inputs() {
    local probe=$1 arg path f found
    videos=()
    for arg in "${inputs[@]}"; do
        [ -e "$arg" ] || bad "no such file or directory: $arg"
        path=$(realpath -- "$arg")
        if [ -d "$path" ]; then
            found=0
            while IFS= read -r -d '' f; do
                if [ "$probe" = 0 ] || is_video "$f"; then
                    videos+=("$f")
                    found=1
                fi
            done < <(find "$path" -mindepth 1 -maxdepth 1 -type f ! -name '.*' -print0 | sort -z)
            [ $found = 1 ] || bad "no videos in directory: $arg"
        elif [ -f "$path" ]; then
            [ -r "$path" ] || bad "cannot read: $arg"
            [ "$probe" = 0 ] || is_video "$path" || bad "not a video: $arg"
            videos+=("$path")
        else
            bad "not a file or directory: $arg"
        fi
    done
}

probe_now=0
command -v ffprobe >/dev/null && probe_now=1
check_inputs $probe_now

mkdir -p "$home" || bad "cannot make the state directory: $home"
home=$(realpath -- "$home")
logs=$home/logs
rundir=$home/run
mkdir -p "$logs" "$rundir" "$home/output"

# One run per state directory. The lock goes with this shell (fd 9 is closed for every child),
# so however the run ends it leaves no lock held.
exec 9>"$home/run.lock"
flock -n 9 || fail "another run is using $home"

services_started=0
cleanup() {
    local status=$?
    trap '' INT TERM HUP
    trap - EXIT
    stop_pidfile "$rundir/worker.pid" 120
    stop_pidfile "$rundir/server.pid" 30
    if [ $services_started = 1 ]; then
        QUORVANE_SERVICES_DIR=$home/services "$root/tools/services.sh" stop 9>&- >>"$logs/services.log" 2>&1 || true
    fi
    [ $status -lt 128 ] || echo "Stopped." >&2
    exit $status
}

# Stops the program named in PIDFILE (SIGTERM, SIGKILL after SECONDS) when it is still the one
# this script started there (its command line names our build), and removes the file.
stop_pidfile() {
    local pidfile=$1 limit=$2 pid i
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile" 2>/dev/null || true)
    if [[ $pid =~ ^[0-9]+$ ]] && [ "$pid" -gt 1 ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$build/quorvane"; then
        kill -TERM "$pid" 2>/dev/null || true
        for ((i = 0; i < limit * 10; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
}

# A signal ends the run through cleanup. While a program is being started it is only noted,
# so the program's pid is always on record before the run ends.
stop_on_signals() {
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    [ -z "$noted" ] || exit "$noted"
}
note_signals() {
    trap 'noted=130' INT
    trap 'noted=143' TERM
    trap 'noted=129' HUP
}
noted=
trap cleanup EXIT
stop_on_signals

# A server or worker left by a run that was killed outright.
stop_pidfile "$rundir/worker.pid" 120
stop_pidfile "$rundir/server.pid" 30

echo "Installing and building (log: $logs/setup.log) ..."
{ "$root/tools/install-deps.sh" && "$root/tools/build.sh"; } 9>&- >"$logs/setup.log" 2>&1 ||
    { tail -n 20 "$logs/setup.log" >&2; fail "installing or building failed (log: $logs/setup.log)"; }
[ $probe_now = 1 ] || check_inputs 1

echo "Starting the local services in $home/services ..."
export QUORVANE_SERVICES_DIR=$home/services QUORVANE_SERVICES_KEEP=1
services_started=1
"$root/tools/services.sh" start 9>&- >"$logs/services.log" 2>&1 ||
    { tail -n 20 "$logs/services.log" >&2; fail "the local services did not start (log: $logs/services.log)"; }
eval "$("$root/tools/services.sh" env)"

# The deployment's main collection: the worker writes into it, it does not make it.
collection=${QDRANT_COLLECTION:-quorvane_rule1}
if [ "$(curl -s -o /dev/null -w '%{http_code}' "$QDRANT_URL/collections/$collection")" = 404 ]; then
    curl -sf -X PUT "$QDRANT_URL/collections/$collection" -H 'Content-Type: application/json' \
        -d '{"vectors": {"size": 768, "distance": "Cosine"}}' >/dev/null ||
        fail "could not make the Qdrant collection $collection"
fi

if [ ${#inputs[@]} = 0 ]; then
    "$root/tools/make-fixtures.sh" "$home/sample" 9>&- >>"$logs/setup.log" 2>&1 ||
        fail "could not make the sample video (log: $logs/setup.log)"
    videos=("$home/sample/sample.mp4")
fi

export QUORVANE_OUTPUT_DIR=$home/output
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=${QUORVANE_SERVER_PORT:-3002}
if ! port_free "$port"; then
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
fi
export QUORVANE_SERVER_PORT=$port
url=http://127.0.0.1:$port

# Both programs run in sessions of their own, so a Ctrl-C reaches this script alone and the
# programs are stopped in order.
echo "Starting the server at $url and one worker (logs in $logs) ..."
note_signals
setsid "$build/quorvane" server --host 127.0.0.1 --port "$port" </dev/null >>"$logs/server.log" 2>&1 9>&- &
server_pid=$!
echo $server_pid >"$rundir/server.pid"
stop_on_signals
for ((i = 0; i < 600; i++)); do
    kill -0 $server_pid 2>/dev/null || { tail -n 20 "$logs/server.log" >&2; fail "the server ended at start"; }
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/health")" = 200 ] && break
    sleep 0.1
done
[ $i -lt 600 ] || fail "the server did not answer within 60 s (log: $logs/server.log)"

note_signals
setsid "$build/quorvane_playground" worker --poll-interval 1 </dev/null >>"$logs/worker.log" 2>&1 9>&- &
worker_pid=$!
echo $worker_pid >"$rundir/worker.pid"
stop_on_signals

# The key goes to this shell only, never to a log.
key=$("$build/quorvane_playground" api-key create "tools/run.sh $(date -u +%Y-%m-%dT%H:%M:%SZ)" </dev/null 2>>"$logs/api-key.log" 9>&- |
    sed -n 's/^API Key: *//p') || true
[ -n "$key" ] || fail "could not make an API key (log: $logs/api-key.log)"

QUORVANE_API_KEY=$key /usr/bin/python3 "$root/tools/run_session.py" "$url" "${videos[@]}" 9>&- ||
    fail "processing did not finish (logs in $logs)"
unset key

echo
echo "Running until Ctrl-C (logs in $logs)."
while kill -0 $server_pid 2>/dev/null && kill -0 $worker_pid 2>/dev/null; do
    sleep 1
done
kill -0 $server_pid 2>/dev/null || fail "the server ended (log: $logs/server.log)"
fail "the worker ended (log: $logs/worker.log)"
