# Qdrant stand-in (tests/standins/qdrant) for tools/services.sh: a fresh, empty server on a free
# loopback port, without an API key check (with QUORVANE_SERVICES_KEEP=1, the points of the
# last set again). Exports QDRANT_URL and QDRANT_STANDIN_LOG (the JSON
# lines log of every request it got).

qdrant_start() {
    local dir=$QV_DIR port
    local keep=()
    rm -f "$dir/requests.jsonl"
    if [ "${QUORVANE_SERVICES_KEEP:-0}" = 1 ]; then
        keep=(--store "$dir/points.json")
    else
        rm -f "$dir/points.json"
    fi
    port=$(qv_start_standin "$dir" "Qdrant stand-in" 10 \
        /usr/bin/python3 "$QV_ROOT/tests/standins/qdrant/qdrant_standin.py" \
        --port 0 --port-file "$dir/port" --log "$dir/requests.jsonl" "${keep[@]}")
    echo "export QDRANT_URL=http://127.0.0.1:$port" >>"$QV_ENV_FILE"
    echo "export QDRANT_STANDIN_LOG=$dir/requests.jsonl" >>"$QV_ENV_FILE"
}

qdrant_stop() {
    qv_stop_pidfile "$QV_DIR/pid"
}
