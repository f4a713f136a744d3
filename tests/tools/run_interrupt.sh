#!/usr/bin/env bash
# tools/run.sh stopped with Ctrl-C (SIGINT) at several points of a run: each time it ends with
# status 130 and leaves no process, no open port and no held lock behind, and the next run
# starts cleanly; the last run, stopped once everything is ready, finds the sample video that
# the earlier runs registered and began to process.
set -u -m   # job control: the run is a job of its own that SIGINT reaches, as from a terminal
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
home=$tmp/home
fail=0
run_pid=

finish() {
    if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then kill -TERM "$run_pid"; wait "$run_pid"; fi
    rm -rf "$tmp"
}
trap finish EXIT

# The pid listening on a local TCP port, or nothing when none is seen.
listener_of() {
    ss -ltnpH "sport = :$1" 2>/dev/null | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2
}

# Whether a process was started by the run: its environment or command line names the run's
# directory.
started_by_run() {
    { tr '\0' '\n' <"/proc/$1/environ"; tr '\0' '\n' <"/proc/$1/cmdline"; } 2>/dev/null | grep -qF -- "$home/"
}

# Every port and pid the run has on record now.
record() {
    cat "$home"/run/*.pid 2>/dev/null >"$tmp/pids" || true
    grep -ho '127\.0\.0\.1:[0-9]*' "$home/services/env.sh" 2>/dev/null >"$tmp/ports" || true
    sed -n 's|^Starting the server at http://\(127\.0\.0\.1:[0-9]*\).*|\1|p' "$tmp/out" >>"$tmp/ports"
}

# stop_at TEXT LIMIT: starts a run, sends SIGINT once its output holds TEXT, checks what it left.
stop_at() {
    local text=$1 limit=$2 i status pid hp
    "$root/tools/run.sh" --home "$home" >"$tmp/out" 2>&1 </dev/null &
    run_pid=$!
    for ((i = 0; i < limit * 10; i++)); do
        grep -qF "$text" "$tmp/out" && break
        kill -0 "$run_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -qF "$text" "$tmp/out"; then
        echo "FAIL: the run never printed \"$text\":" >&2
        cat "$tmp/out" "$home"/logs/*.log 2>/dev/null | tail -n 40 >&2
        fail=1
        return 1
    fi
    record
    kill -INT "$run_pid"
    wait "$run_pid"
    status=$?
    run_pid=
    [ $status = 130 ] || { echo "FAIL: stopped at \"$text\", the run exited $status" >&2; tail -n 20 "$tmp/out" >&2; fail=1; }
    for pid in $(cat "$tmp/pids"); do
        if [ "$pid" -gt 1 ] && kill -0 "$pid" 2>/dev/null; then
            echo "FAIL: stopped at \"$text\", process $pid still runs" >&2
            fail=1
        fi
    done
    if pgrep -f -- "$home/" >/dev/null; then
        echo "FAIL: stopped at \"$text\", a service of the run still runs:" >&2
        pgrep -a -f -- "$home/" >&2
        fail=1
    fi
    for hp in $(cat "$tmp/ports"); do
        if (exec 3<>"/dev/tcp/${hp%:*}/${hp#*:}") 2>/dev/null; then
            # A freed port can be taken at once by another program of a busy machine (another
            # test's server); only a listener started by the run (all of them carry the run's
            # directory in their environment) is left behind.
            owner=$(listener_of "${hp#*:}")
            if [ -n "$owner" ] && ! started_by_run "$owner"; then
                echo "note: port $hp was freed and taken by another program (pid $owner)" >&2
            else
                echo "FAIL: stopped at \"$text\", port $hp still accepts" >&2
                fail=1
            fi
        fi
    done
    if ! flock -n "$home/run.lock" true; then
        echo "FAIL: stopped at \"$text\", the run's lock is still held" >&2
        fail=1
    fi
    return 0
}

stop_at "Starting the local services" 600
stop_at "Starting the server" 600
stop_at "registered as" 900
stop_at "Running until Ctrl-C" 1200
if ! grep -q "^sample.mp4: registered before as " "$tmp/out"; then
    echo "FAIL: the last run did not find the sample registered before:" >&2
    cat "$tmp/out" >&2
    fail=1
fi
grep -q '^HTTP/1.1 206' "$tmp/out" || { echo "FAIL: the last run's range request did not answer 206" >&2; fail=1; }
exit $fail
