# Embedding and chat-completion stand-in (tests/standins/llm) for tools/services.sh, on a free
# loopback port, answering 768-dimension vectors and a fixed 5W1H reply. Exports
# QUORVANE_EMBED_URL (its base URL, which selects the Ollama request form),
# QUORVANE_LLM_SUMMARY_URL (its full chat completions URL) and LLM_STANDIN_LOG (the JSON lines
# log of every request it got).

llm_start() {
    local dir=$QV_DIR i port
    rm -f "$dir/port" "$dir/requests.jsonl" "$dir/pid"
    setsid /usr/bin/python3 "$QV_ROOT/tests/standins/llm/llm_standin.py" \
        --port 0 --port-file "$dir/port" --log "$dir/requests.jsonl" --dim 768 \
        >"$dir/server.log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    for ((i = 0; i < 100; i++)); do
        [ -s "$dir/port" ] && break
        sleep 0.1
    done
    if [ ! -s "$dir/port" ]; then
        qv_log "the LLM stand-in did not start"
        cat "$dir/server.log" >&2
        return 1
    fi
    port=$(cat "$dir/port")
    qv_wait_port "$port" 10
    echo "export QUORVANE_EMBED_URL=http://127.0.0.1:$port" >>"$QV_ENV_FILE"
    echo "export QUORVANE_LLM_SUMMARY_URL=http://127.0.0.1:$port/v1/chat/completions" >>"$QV_ENV_FILE"
    echo "export LLM_STANDIN_LOG=$dir/requests.jsonl" >>"$QV_ENV_FILE"
}

llm_stop() {
    local pidfile=$QV_DIR/pid
    if [ -f "$pidfile" ]; then
        kill "$(cat "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile"
    fi
}
