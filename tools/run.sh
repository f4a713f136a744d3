#!/usr/bin/env bash
# Sets Quorvane up on this machine and starts the local services it runs against, then prints
# their settings. The services keep running until `tools/services.sh stop`.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh"
export QUORVANE_SERVICES_DIR=${QUORVANE_SERVICES_DIR:-$root/build/services}
"$root/tools/services.sh" start
echo "Local services are running. Their settings:"
"$root/tools/services.sh" env
echo "Stop them with: QUORVANE_SERVICES_DIR=$QUORVANE_SERVICES_DIR tools/services.sh stop"
