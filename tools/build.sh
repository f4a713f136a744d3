#!/usr/bin/env bash
# Configures and builds into build/ (or QUORVANE_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# QUORVANE_BUILD_JOBS caps the parallel compile jobs (default: every core).
cmake --build "$build" -j "${QUORVANE_BUILD_JOBS:-$(nproc)}"
