# MongoDB stand-in (tests/standins/mongo/server.py): in memory, on a free loopback port.
# Exports MONGODB_URL and QUORVANE_MONGO_STANDIN_LOG (the stand-in's log of every command it
# received, one JSON line each).

mongo_start() {
    local dir=$QV_DIR port
    rm -f "$dir/commands.log"
    port=$(qv_start_standin "$dir" "MongoDB stand-in" 30 \
        /usr/bin/python3 "$QV_ROOT/tests/standins/mongo/server.py" --port 0 \
        --port-file "$dir/port" --log "$dir/commands.log")
    echo "export MONGODB_URL=mongodb://127.0.0.1:$port" >>"$QV_ENV_FILE"
    echo "export QUORVANE_MONGO_STANDIN_LOG=$dir/commands.log" >>"$QV_ENV_FILE"
}

mongo_stop() {
    qv_stop_pidfile "$QV_DIR/pid"
}
