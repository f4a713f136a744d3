#!/usr/bin/env bash
# The whole test run: install what is missing, build, start the local services, run every test
# (arguments go to ctest, e.g. `tools/test.sh -L store`), stop the services, exit with ctest's
# status. QUORVANE_TEST_JOBS caps the parallel tests (default: every core).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}

"$root/tools/install-deps.sh"
QUORVANE_BUILD_DIR=$build "$root/tools/build.sh"

export QUORVANE_SERVICES_DIR=$build/services
trap '"$root/tools/services.sh" stop' EXIT
"$root/tools/services.sh" start
eval "$("$root/tools/services.sh" env)"

status=0
QUORVANE_REQUIRE_SERVICES=1 ctest --test-dir "$build" --output-on-failure \
    -j "${QUORVANE_TEST_JOBS:-$(nproc)}" --timeout 600 "$@" || status=$?
exit $status
