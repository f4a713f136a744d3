#!/usr/bin/env bash
# The whole test run: install what is missing, build, start the local services, run every test
# (arguments go to ctest, e.g. `tools/test.sh -L store`), stop the services, exit with ctest's
# status. QUORVANE_TEST_JOBS caps the parallel tests (default: every core).
#
# `tools/test.sh --sanitize [ctest args]` builds with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/sanitize (or QUORVANE_BUILD_DIR) and runs the suite
# there; any report fails the test it comes from. Known leaks of libraries we cannot mend are
# listed, each with its reason, in tools/sanitize/lsan.supp.
#
# `tools/test.sh --tsan [ctest args]` builds with ThreadSanitizer into build/tsan (or
# QUORVANE_BUILD_DIR) and runs the suite there; any race report fails the test it comes from
# (also a report of a built program that a test runs). Reports inside libraries we cannot mend
# are listed, each with its reason, in tools/sanitize/tsan.supp.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sanitize=0
tsan=0
case "${1:-}" in
    --sanitize) sanitize=1; shift ;;
    --tsan) tsan=1; shift ;;
esac
if [ $sanitize = 1 ]; then
    build=${QUORVANE_BUILD_DIR:-$root/build/sanitize}
elif [ $tsan = 1 ]; then
    build=${QUORVANE_BUILD_DIR:-$root/build/tsan}
else
    build=${QUORVANE_BUILD_DIR:-$root/build}
fi

# A disk that fills mid-run makes PostgreSQL panic and every test after it fail with
# connection errors far from the cause, so say it up front.
mkdir -p "$build"
free_kb=$(df -Pk "$build" | awk 'NR == 2 { print $4 }')
if [ "${free_kb:-0}" -lt $((8 * 1024 * 1024)) ]; then
    echo "test.sh: only $((free_kb / 1024)) MB free under $build; a clean build and run needs about 8 GB" >&2
fi

"$root/tools/install-deps.sh"
if [ $sanitize = 1 ]; then
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DQUORVANE_SANITIZE=ON -DQUORVANE_BUILD_BENCH=OFF >/dev/null
    fi
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tools/sanitize/lsan.supp:print_suppressions=0}
fi
if [ $tsan = 1 ]; then
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DQUORVANE_TSAN=ON -DQUORVANE_BUILD_BENCH=OFF >/dev/null
    fi
    # A report makes the process exit with 66 however its own run ends.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$root/tools/sanitize/tsan.supp:print_suppressions=0}
fi
QUORVANE_BUILD_DIR=$build "$root/tools/build.sh"

export QUORVANE_SERVICES_DIR=$build/services
trap '"$root/tools/services.sh" stop' EXIT
"$root/tools/services.sh" start
eval "$("$root/tools/services.sh" env)"

status=0
QUORVANE_REQUIRE_SERVICES=1 ctest --test-dir "$build" --output-on-failure \
    -j "${QUORVANE_TEST_JOBS:-$(nproc)}" --timeout 600 "$@" || status=$?
if [ $status != 0 ]; then
    # Many tests failing at once with refused or recovering connections: show what the
    # database server itself said about it.
    grep -hE 'PANIC|terminated by signal|No space left|out of memory|Failed process was running' \
        "$QUORVANE_SERVICES_DIR/postgres/server.log" 2>/dev/null | tail -n 20 >&2 || true
    df -h "$build" >&2 || true
fi
exit $status
