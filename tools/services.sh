#!/usr/bin/env bash
# Local services for tests and local runs, each on a free loopback port, with all state in a
# private directory: a PostgreSQL 15 cluster (with the vector type and db/schema.sql),
# redis-server without persistence, and the stand-ins of tools/services.d/*.sh.
#
#   tools/services.sh start   start everything (stops a previous set first)
#   tools/services.sh stop    stop everything; leaves nothing running
#   tools/services.sh env     print the settings of the running set as `export` lines
#
# QUORVANE_SERVICES_DIR chooses the private directory (default: build/services). With
# QUORVANE_SERVICES_KEEP=1 the data of an earlier set is kept (the PostgreSQL cluster, the
# Qdrant stand-in's points); otherwise every start begins empty.
#
# PostgreSQL and Redis listen on loopback ports that every local account can reach, so both
# take a password: one generated at the first start and kept in DIR/secret (mode 0600), and
# given to clients only inside the URLs of `env` (DIR/env.sh, mode 0600). A cluster kept from
# before it had a password gets this one at its next start.
#
# A stand-in plugin tools/services.d/NAME.sh defines NAME_start and NAME_stop. Start gets
# $QV_SVC_DIR/NAME as its own directory in $QV_DIR, appends `export VAR=value` lines to
# "$QV_ENV_FILE", and may use qv_free_port, qv_wait_port, qv_start_standin and qv_stop_pidfile.
set -euo pipefail

QV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QV_SVC_DIR=${QUORVANE_SERVICES_DIR:-$QV_ROOT/build/services}
QV_ENV_FILE=$QV_SVC_DIR/env.sh
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

qv_log() { echo "services: $*" >&2; }

# The services' password: made once (hex, so it needs no escaping in a URL) and kept.
qv_secret() {
    local file=$QV_SVC_DIR/secret
    if [ ! -s "$file" ]; then
        (umask 077 && od -An -N24 -tx1 /dev/urandom | tr -d ' \n' >"$file.new" && mv "$file.new" "$file")
    fi
    chmod 600 "$file"
    cat "$file"
}

qv_free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# qv_wait_port PORT [SECONDS]: waits until something accepts on 127.0.0.1:PORT.
qv_wait_port() {
    local port=$1 limit=${2:-30} i
    for ((i = 0; i < limit * 10; i++)); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    qv_log "nothing listens on port $port after ${limit}s"
    return 1
}

# qv_start_standin DIR LABEL SECONDS COMMAND...: runs COMMAND in the background in a session of
# its own (input /dev/null, output to DIR/server.log, pid in DIR/pid), waits up to SECONDS for
# it to write its port to DIR/port and for that port to accept, then prints the port. When it
# exits or does not come up in time, says so with its output and returns 1.
qv_start_standin() {
    local dir=$1 label=$2 limit=$3 port="" i
    shift 3
    rm -f "$dir/port" "$dir/pid"
    setsid "$@" >"$dir/server.log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    for ((i = 0; i < limit * 10; i++)); do
        if [ -s "$dir/port" ]; then
            port=$(cat "$dir/port")
            break
        fi
        kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$port" ]; then
        qv_log "the $label did not start:"
        cat "$dir/server.log" >&2
        return 1
    fi
    qv_wait_port "$port" 10 || return 1
    echo "$port"
}

# qv_pid_is_from PID FILE: true when PID names a live process that started no later than FILE
# was written. Pids come round again within minutes on a busy machine (pid_max can be 32768), so
# a stale pidfile of a service that died must not get some other process signalled, such as a
# database backend, whose SIGKILL puts the whole cluster into crash recovery.
qv_pid_is_from() {
    local pid=$1 file=$2 stat ticks btime hz mtime
    [[ $pid =~ ^[0-9]+$ ]] && [ "$pid" -gt 1 ] || return 1
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    read -r -a fields <<<"${stat##*) }"
    ticks=${fields[19]:-}
    btime=$(awk '$1 == "btime" { print $2 }' /proc/stat)
    hz=$(getconf CLK_TCK)
    mtime=$(stat -c %Y "$file" 2>/dev/null) || return 1
    [[ $ticks =~ ^[0-9]+$ && $btime =~ ^[0-9]+$ ]] || return 1
    # Whole seconds on both sides: two seconds of slack for the rounding.
    [ $((btime + ticks / hz)) -le $((mtime + 2)) ]
}

# qv_stop_pidfile PIDFILE: stops the process named in PIDFILE, if any (SIGTERM, SIGKILL when it
# is still there after 5 s), and removes the file.
qv_stop_pidfile() {
    local pidfile=$1 pid i
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    if qv_pid_is_from "$pid" "$pidfile" && kill "$pid" 2>/dev/null; then
        for ((i = 0; i < 50; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$pidfile"
}

# PostgreSQL refuses to run as root, so as root the cluster belongs to the postgres user.
pg_as_owner() {
    if [ "$(id -u)" = 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# As root the cluster runs as the postgres user, which must be able to pass through every
# directory above the cluster's (a state directory under /root is private): the ones it cannot
# pass get an ACL entry that lets that user alone through (no listing, no reading).
pg_let_through() {
    local target=$1 path="" part
    local -a parts
    [ "$(id -u)" = 0 ] || return 0
    runuser -u postgres -- test -x "$target" 2>/dev/null && return 0
    IFS=/ read -r -a parts <<<"${target#/}"
    for part in "${parts[@]}"; do
        path=$path/$part
        if ! runuser -u postgres -- test -x "$path" 2>/dev/null; then
            setfacl -m u:postgres:x "$path" || { qv_log "the postgres user cannot pass through $path"; return 1; }
            qv_log "let the postgres user pass through $path"
        fi
    done
}

postgres_start() {
    local dir=$QV_SVC_DIR/postgres port fresh=1
    if [ "${QUORVANE_SERVICES_KEEP:-0}" = 1 ] && [ -f "$dir/data/PG_VERSION" ] && [ -f "$dir/created" ]; then
        fresh=0
    else
        rm -rf "$dir"
        mkdir -p "$dir"
    fi
    if [ "$(id -u)" = 0 ]; then
        chown postgres "$dir"
        chmod 755 "$QV_SVC_DIR"
        pg_let_through "$dir" || return 1
    fi
    local secret
    secret=$(qv_secret)
    if [ $fresh = 1 ]; then
        # The owner's password reaches initdb in a file only the cluster's owner can read.
        (umask 077 && printf '%s\n' "$secret" >"$dir/pwfile")
        if [ "$(id -u)" = 0 ]; then chown postgres "$dir/pwfile"; fi
        pg_as_owner "$PG_BIN/initdb" -D "$dir/data" -U quorvane --auth=scram-sha-256 \
            --pwfile="$dir/pwfile" -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
            { rm -f "$dir/pwfile"; cat "$dir/initdb.log" >&2; return 1; }
        rm -f "$dir/pwfile"
    fi
    port=$(qv_free_port)
    # Data that is thrown away at the next start need not survive a crash; kept data must.
    local options="-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=500"
    [ "${QUORVANE_SERVICES_KEEP:-0}" = 1 ] || options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$options" \
        start >/dev/null || { cat "$dir/server.log" >&2; return 1; }
    echo "$port" >"$dir/port"
    # In the environment of psql alone, never on a command line.
    local -x PGPASSWORD=$secret
    local psql=(psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U quorvane)
    if grep -Eq '^[^#]*[[:space:]]trust([[:space:]]|$)' "$dir/data/pg_hba.conf"; then
        # A cluster kept from before: it gets the password, then asks for it from everyone.
        printf "ALTER ROLE quorvane PASSWORD '%s';\n" "$secret" | "${psql[@]}" -d postgres -f - >/dev/null
        pg_as_owner sed -i -E 's/^([^#]*[[:space:]])trust([[:space:]]|$)/\1scram-sha-256\2/' "$dir/data/pg_hba.conf"
        pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" reload >/dev/null
        qv_log "the kept PostgreSQL cluster now asks for the password"
    fi
    if [ $fresh = 1 ]; then
        "${psql[@]}" -d postgres -c "CREATE DATABASE quorvane" >/dev/null
        touch "$dir/created"
    fi
    if "${psql[@]}" -d quorvane -tAc "SELECT 1 FROM pg_available_extensions WHERE name='vector'" | grep -q 1; then
        "${psql[@]}" -d quorvane -c "CREATE EXTENSION IF NOT EXISTS vector WITH SCHEMA public" >/dev/null
    else
        qv_log "the vector extension is not installed (run tools/install-deps.sh)"
    fi
    if [ -f "$QV_ROOT/db/schema.sql" ]; then
        PGOPTIONS="-c client_min_messages=warning" "${psql[@]}" -d quorvane -f "$QV_ROOT/db/schema.sql" >/dev/null
    fi
    echo "export DATABASE_URL=postgres://quorvane:$secret@127.0.0.1:$port/quorvane" >>"$QV_ENV_FILE"
}

postgres_stop() {
    local dir=$QV_SVC_DIR/postgres
    if [ -f "$dir/data/postmaster.pid" ]; then
        local mode=immediate
        [ "${QUORVANE_SERVICES_KEEP:-0}" = 1 ] && mode=fast
        pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m $mode -w stop >/dev/null 2>&1 || true
    fi
}

redis_start() {
    local dir=$QV_SVC_DIR/redis port
    rm -rf "$dir"
    mkdir -p "$dir"
    port=$(qv_free_port)
    local secret
    secret=$(qv_secret)
    # The password goes in a private configuration file, not on the command line.
    (umask 077 && printf '%s\n' "port $port" "bind 127.0.0.1" 'save ""' "appendonly no" "daemonize yes" \
        "dir $dir" "pidfile $dir/redis.pid" "logfile $dir/redis.log" "requirepass $secret" >"$dir/redis.conf")
    redis-server "$dir/redis.conf" >/dev/null
    qv_wait_port "$port" 20
    echo "export REDIS_URL=redis://default:$secret@127.0.0.1:$port" >>"$QV_ENV_FILE"
}

redis_stop() {
    qv_stop_pidfile "$QV_SVC_DIR/redis/redis.pid"
}

plugins() {
    local f
    for f in "$QV_ROOT"/tools/services.d/*.sh; do
        [ -e "$f" ] && basename "$f" .sh
    done
    return 0
}

load_plugins() {
    local f
    for f in "$QV_ROOT"/tools/services.d/*.sh; do
        # shellcheck source=/dev/null
        [ -e "$f" ] && source "$f"
    done
    return 0
}

stop_all() {
    local name
    for name in $(plugins); do
        QV_DIR=$QV_SVC_DIR/$name "${name}_stop" || true
    done
    redis_stop
    postgres_stop
    rm -f "$QV_ENV_FILE"
}

start_all() {
    local name
    mkdir -p "$QV_SVC_DIR"
    stop_all
    (umask 077 && : >"$QV_ENV_FILE")
    postgres_start
    redis_start
    for name in $(plugins); do
        mkdir -p "$QV_SVC_DIR/$name"
        QV_DIR=$QV_SVC_DIR/$name "${name}_start"
    done
    qv_log "started; settings in $QV_ENV_FILE"
}

load_plugins
case "${1:-}" in
    start) start_all ;;
    stop) stop_all ;;
    env)
        if [ -f "$QV_ENV_FILE" ]; then cat "$QV_ENV_FILE"; else qv_log "not running"; exit 1; fi
        ;;
    *)
        echo "usage: $0 start|stop|env" >&2
        exit 2
        ;;
esac
