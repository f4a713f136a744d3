#!/usr/bin/env bash
# Every Python module the tree imports comes from a Debian package that tools/install-deps.sh
# names or pulls in; and the check itself tells a missing install step from an optional import.
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check="$root/tools/check-python-deps.py"
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if ! out=$("$check" "$root" 2>&1); then
    echo "FAIL: the tree imports modules that install-deps.sh does not provide:" >&2
    echo "$out" >&2
    fail=1
fi

# python3-bson imports pymongo from bson.json_util without depending on it: without the
# package in the install step, the mongo stand-in's import must be reported.
sed 's/ python3-pymongo\b//' "$root/tools/install-deps.sh" >"$tmp/install-deps.sh"
out=$("$check" --install-deps "$tmp/install-deps.sh" "$root" 2>&1)
if [ $? = 0 ] || ! grep -q 'bson:json_util .*python3-pymongo' <<<"$out"; then
    echo "FAIL: a missing python3-pymongo went unreported: $out" >&2
    fail=1
fi

# A module nobody ships fails the check, unless the importing file copes with its absence.
mkdir -p "$tmp/tree/scripts" "$tmp/tree/tools"
cp "$tmp/install-deps.sh" "$tmp/tree/tools/install-deps.sh"
printf 'import json\nimport quorvane_absent_module\n' >"$tmp/tree/scripts/needs.py"
out=$("$check" "$tmp/tree" 2>&1)
if [ $? = 0 ] || ! grep -q 'quorvane_absent_module (imported by scripts/needs.py)' <<<"$out"; then
    echo "FAIL: an import of a missing module went unreported: $out" >&2
    fail=1
fi
printf 'try:\n    import quorvane_absent_module\nexcept ImportError:\n    pass\n' \
    >"$tmp/tree/scripts/needs.py"
if ! out=$("$check" "$tmp/tree" 2>&1); then
    echo "FAIL: an optional import was reported: $out" >&2
    fail=1
fi
exit $fail
