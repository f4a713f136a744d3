#!/usr/bin/env bash
# Both programs stop at start, with status 1 and a message naming the setting, when
# DATABASE_SCHEMA is not a plain SQL identifier.
set -u
fail=0
for program in "$@"; do
    err=$(DATABASE_SCHEMA='videos; DROP TABLE x' "$program" 2>&1 >/dev/null)
    status=$?
    if [ "$status" != 1 ] || ! grep -q 'DATABASE_SCHEMA' <<<"$err"; then
        echo "FAIL: $program exited $status with: $err" >&2
        fail=1
    fi
    # --version: a program may refuse a call without a sub-command.
    if ! DATABASE_SCHEMA='' "$program" --version >/dev/null 2>&1; then
        echo "FAIL: $program refused an empty DATABASE_SCHEMA (it means public)" >&2
        fail=1
    fi
done
exit $fail
