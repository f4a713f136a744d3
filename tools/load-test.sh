#!/usr/bin/env bash
# A bounded load test of the built API server on loopback: private services (stopped at exit),
# a generated 60 s video registered through the API, then bench/load/server_load.py holds 1,000
# idle kept-alive connections while 64 clients stream 1 MiB ranges and run text searches for
# 20 s, and the server is stopped with SIGTERM (it must end with status 0). Not part of ctest.
#
#   tools/load-test.sh [server_load.py options]   # e.g. --seconds 30 --idle 2000
#
# Uses the build in build/ (or QUORVANE_BUILD_DIR); run tools/build.sh first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-load-XXXXXX")
chmod 755 "$work"
export QUORVANE_SERVICES_DIR=$work/services
server_pid=
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid" 2>/dev/null || true; fi
    "$root/tools/services.sh" stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

for program in quorvane quorvane_playground; do
    [ -x "$build/$program" ] || { echo "load-test: $build/$program is missing: run tools/build.sh" >&2; exit 2; }
done
"$root/tools/services.sh" start >"$work/services.log" 2>&1 || { cat "$work/services.log" >&2; exit 1; }
eval "$("$root/tools/services.sh" env)"
export QUORVANE_OUTPUT_DIR=$work/output NO_COLOR=1 QUORVANE_LOG=warn
mkdir -p "$QUORVANE_OUTPUT_DIR"

ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=60 -pix_fmt yuv420p "$work/load.mp4"
key=$("$build/quorvane_playground" api-key create load-test </dev/null 2>/dev/null | sed -n 's/^API Key: *//p')
[ -n "$key" ] || { echo "load-test: could not make an API key" >&2; exit 1; }

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
# Room for the idle connections beside everything else.
(ulimit -n 8192 && exec "$build/quorvane" server --port "$port" </dev/null >"$work/server.log" 2>&1) &
server_pid=$!
for ((i = 0; i < 600; i++)); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health")" = 200 ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
    sleep 0.1
done
uuid=$(curl -sf -X POST "http://127.0.0.1:$port/api/v1/files/register" -H "X-API-Key: $key" \
    -H 'Content-Type: application/json' -d "{\"file_path\": \"$work/load.mp4\"}" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["file_uuid"])')
unset key

status=0
/usr/bin/python3 "$root/bench/load/server_load.py" "$port" "$uuid" "$@" || status=$?

kill -TERM "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=
if [ $server_status != 0 ]; then
    echo "load-test: the server ended with status $server_status after SIGTERM" >&2
    tail -n 20 "$work/server.log" >&2
    status=1
fi
exit $status
