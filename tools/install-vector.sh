#!/usr/bin/env bash
# Builds and installs db/vector, our stand-in for pgvector, into the local PostgreSQL 15.
# Leaves a real pgvector alone: a vector.control without our marker means pgvector is there.
# Idempotent: says nothing and changes nothing when the installed files are already current.
# Uses sudo for the install step when not run as root.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="$root/db/vector"
marker="quorvane stand-in for pgvector"

if [[ -z "${PG_CONFIG:-}" ]]; then
    if [[ -x /usr/lib/postgresql/15/bin/pg_config ]]; then
        PG_CONFIG=/usr/lib/postgresql/15/bin/pg_config
    else
        PG_CONFIG="$(command -v pg_config || true)"
    fi
fi
if [[ -z "$PG_CONFIG" ]]; then
    echo "install-vector: pg_config not found (install postgresql-server-dev-15)" >&2
    exit 1
fi

sharedir="$("$PG_CONFIG" --sharedir)"
pkglibdir="$("$PG_CONFIG" --pkglibdir)"
control="$sharedir/extension/vector.control"

if [[ -f "$control" ]] && ! grep -qF "$marker" "$control"; then
    exit 0
fi

# Parallel callers (test runs, installs) share the build in the source tree.
exec 9<"$src/Makefile"
flock 9

# Run as root (through sudo) on someone's checkout, the build would leave root-owned objects
# that the owner's next build cannot overwrite: build as the owner of the source tree instead.
build_as=()
owner="$(stat -c %U "$src")"
if [[ "$(id -u)" -eq 0 && "$owner" != root ]]; then
    build_as=(runuser -u "$owner" --)
fi
"${build_as[@]}" make -s --no-print-directory -C "$src" PG_CONFIG="$PG_CONFIG"

current=1
cmp -s "$src/vector.so" "$pkglibdir/vector.so" || current=0
cmp -s "$src/vector.control" "$control" || current=0
for sql in "$src"/vector--*.sql; do
    cmp -s "$sql" "$sharedir/extension/$(basename "$sql")" || current=0
done
if [[ $current -eq 1 ]]; then
    exit 0
fi

sudo=()
if [[ "$(id -u)" -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        echo "install-vector: installing into $pkglibdir needs root; run as root or install sudo" >&2
        exit 1
    fi
    sudo=(sudo)
fi
"${sudo[@]}" make -s --no-print-directory -C "$src" PG_CONFIG="$PG_CONFIG" install
echo "install-vector: installed the vector type ($marker) into $pkglibdir"
