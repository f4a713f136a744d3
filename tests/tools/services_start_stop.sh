#!/usr/bin/env bash
# The services script starts a working set in a private directory and its stop leaves nothing
# running there.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-services-XXXXXX")
chmod 755 "$dir"
export QUORVANE_SERVICES_DIR=$dir
cleanup() { "$root/tools/services.sh" stop >/dev/null 2>&1 || true; rm -rf "$dir"; }
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

"$root/tools/services.sh" start
eval "$("$root/tools/services.sh" env)"
[ -n "${DATABASE_URL:-}" ] || fail "env printed no DATABASE_URL"
[ -n "${REDIS_URL:-}" ] || fail "env printed no REDIS_URL"

answer=$(psql -X -tA "$DATABASE_URL" -c "SELECT '[1,0]'::vector <=> '[0,1]'::vector")
[ "$answer" = 1 ] || fail "cosine distance of orthogonal vectors was '$answer', expected 1"
if psql -X -tA "$DATABASE_URL" -c "SELECT '[1,2]'::vector(3)" >/dev/null 2>&1; then
    fail "a 2-element vector was accepted as vector(3)"
fi
[ "$(redis-cli -u "$REDIS_URL" ping 2>/dev/null)" = PONG ] || fail "redis did not answer PING"

# Every local account reaches the loopback ports: without the password nothing is let in.
pg_port=$(cat "$dir/postgres/port")
if PGPASSWORD= psql -X -tA -w -h 127.0.0.1 -p "$pg_port" -U quorvane -d quorvane -c "SELECT 1" </dev/null >/dev/null 2>&1; then
    fail "PostgreSQL let a client in without the password"
fi
if PGPASSWORD=wrong psql -X -tA -w -h 127.0.0.1 -p "$pg_port" -U quorvane -d quorvane -c "SELECT 1" </dev/null >/dev/null 2>&1; then
    fail "PostgreSQL let a client in with a wrong password"
fi
redis_port=${REDIS_URL##*:}
answer=$(redis-cli -h 127.0.0.1 -p "$redis_port" ping 2>&1 || true)
case "$answer" in *NOAUTH*) ;; *) fail "redis answered '$answer' without the password" ;; esac
for f in "$dir/secret" "$dir/env.sh" "$dir/redis/redis.conf"; do
    [ "$(stat -c %a "$f")" = 600 ] || fail "$f has mode $(stat -c %a "$f"), expected 600"
done
if pgrep -af -- "$(cat "$dir/secret")" >/dev/null; then
    fail "the password shows on a command line"
fi
answer=$(curl -s -u "$GITEA_STANDIN_USER:$GITEA_STANDIN_PASSWORD" \
    "$GITEA_URL/api/v1/users/$GITEA_STANDIN_USER/tokens")
[ "$answer" = "[]" ] || fail "the Gitea stand-in listed '$answer', expected []"
answer=$(curl -s -H "X-N8N-API-KEY: $N8N_STANDIN_API_KEY" "$N8N_URL/api/v1/me/api-keys")
[ "$answer" = '{"data":[]}' ] || fail "the n8n stand-in listed '$answer', expected {\"data\":[]}"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-N8N-API-KEY: wrong" "$N8N_URL/api/v1/me/api-keys")
[ "$code" = 401 ] || fail "the n8n stand-in answered a wrong key with $code, expected 401"

"$root/tools/services.sh" stop
if pgrep -f -- "$dir" >/dev/null; then
    pgrep -af -- "$dir" >&2
    fail "processes of $dir still run after stop"
fi
if psql -X -tA "$DATABASE_URL" -c "SELECT 1" >/dev/null 2>&1; then
    fail "PostgreSQL still answers after stop"
fi
echo "services start and stop cleanly"
