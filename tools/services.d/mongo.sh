# MongoDB stand-in (tests/standins/mongo/server.py): in memory, on a free loopback port.
# Exports MONGODB_URL and QUORVANE_MONGO_STANDIN_LOG (the stand-in's log of every command it
# received, one JSON line each).

mongo_start() {
    local dir=$QV_DIR port="" i
    rm -f "$dir/port" "$dir/pid" "$dir/commands.log"
    /usr/bin/python3 "$QV_ROOT/tests/standins/mongo/server.py" --port 0 \
        --port-file "$dir/port" --log "$dir/commands.log" \
        </dev/null >"$dir/server.log" 2>&1 &
    echo $! >"$dir/pid"
    for ((i = 0; i < 300; i++)); do
        if [ -s "$dir/port" ]; then
            port=$(cat "$dir/port")
            break
        fi
        if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then break; fi
        sleep 0.1
    done
    if [ -z "$port" ]; then
        qv_log "the MongoDB stand-in did not start:"
        cat "$dir/server.log" >&2
        return 1
    fi
    qv_wait_port "$port" 10
    echo "export MONGODB_URL=mongodb://127.0.0.1:$port" >>"$QV_ENV_FILE"
    echo "export QUORVANE_MONGO_STANDIN_LOG=$dir/commands.log" >>"$QV_ENV_FILE"
}

mongo_stop() {
    local pidfile=$QV_DIR/pid pid i
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    if kill "$pid" 2>/dev/null; then
        for ((i = 0; i < 50; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$pidfile"
}
