#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need, makes the project
# interpreter venv/, and installs the vector-type layer where pgvector is absent. Idempotent:
# a second run installs nothing and prints nothing. Works as root and through sudo.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
    # build
    build-essential cmake ninja-build pkg-config ccache git procps
    libpqxx-dev libhiredis-dev libmongoc-dev libbson-dev libboost1.81-dev
    libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
    libssl-dev libicu-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
    # the process command's terminal screen, and the multiplexer its test draws it in
    libncurses-dev tmux
    # regular expressions of the registration and unregistration patterns
    libre2-dev
    # services
    postgresql-15 postgresql-client-15 postgresql-server-dev-15 redis-server
    # the services check asks the stand-ins over HTTP
    curl
    # as root, the local PostgreSQL cluster's user is let through a private state directory
    acl
    # media and analysis scripts
    # python3-bson imports pymongo (bson.json_util) without depending on it
    ffmpeg python3 python3-venv python3-bson python3-pymongo python3-opencv python3-numpy python3-redis
    tesseract-ocr tesseract-ocr-eng espeak-ng python3-pocketsphinx pocketsphinx-en-us
    opencv-data python3-psycopg2 python-matplotlib-data fonts-dejavu-core
    # the trace overlay's drawtext finds its default font through fontconfig
    fontconfig
    # benchmarks (tools/bench.sh): the load generator, the streaming anchor and the profiler
    wrk nginx-light linux-perf
)

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Package lists older than a day (or absent) are refreshed first.
    if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -n 1)" ]; then
        as_root apt-get update -qq
    fi
    install() {
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    }
    # Lists that are recent but already behind the archive fail with missing files: refresh once.
    install || { as_root apt-get update -qq && install; }
fi

if [ ! -x "$root/venv/bin/python" ]; then
    echo "install-deps: making venv/"
    /usr/bin/python3 -m venv --system-site-packages "$root/venv"
fi

if [ -x "$root/tools/install-vector.sh" ]; then
    "$root/tools/install-vector.sh"
fi
