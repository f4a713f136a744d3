# Qdrant stand-in (tests/standins/qdrant) for tools/services.sh: a fresh, empty server on a free
# loopback port, without an API key check. Exports QDRANT_URL and QDRANT_STANDIN_LOG (the JSON
# lines log of every request it got).

qdrant_start() {
    local dir=$QV_DIR i
    rm -f "$dir/port" "$dir/requests.jsonl" "$dir/pid"
    setsid /usr/bin/python3 "$QV_ROOT/tests/standins/qdrant/qdrant_standin.py" \
        --port 0 --port-file "$dir/port" --log "$dir/requests.jsonl" \
        >"$dir/server.log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    for ((i = 0; i < 100; i++)); do
        [ -s "$dir/port" ] && break
        sleep 0.1
    done
    if [ ! -s "$dir/port" ]; then
        qv_log "the Qdrant stand-in did not start"
        cat "$dir/server.log" >&2
        return 1
    fi
    qv_wait_port "$(cat "$dir/port")" 10
    echo "export QDRANT_URL=http://127.0.0.1:$(cat "$dir/port")" >>"$QV_ENV_FILE"
    echo "export QDRANT_STANDIN_LOG=$dir/requests.jsonl" >>"$QV_ENV_FILE"
}

qdrant_stop() {
    local pidfile=$QV_DIR/pid
    if [ -f "$pidfile" ]; then
        kill "$(cat "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile"
    fi
}
