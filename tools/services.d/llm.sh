# Embedding and chat-completion stand-in (tests/standins/llm) for tools/services.sh, on a free
# loopback port, answering 768-dimension vectors and a fixed 5W1H reply. Exports
# QUORVANE_EMBED_URL (its base URL, which selects the Ollama request form),
# QUORVANE_LLM_SUMMARY_URL (its full chat completions URL) and LLM_STANDIN_LOG (the JSON lines
# log of every request it got).

llm_start() {
    local dir=$QV_DIR port
    rm -f "$dir/requests.jsonl"
    port=$(qv_start_standin "$dir" "LLM stand-in" 10 \
        /usr/bin/python3 "$QV_ROOT/tests/standins/llm/llm_standin.py" \
        --port 0 --port-file "$dir/port" --log "$dir/requests.jsonl" --dim 768)
    echo "export QUORVANE_EMBED_URL=http://127.0.0.1:$port" >>"$QV_ENV_FILE"
    echo "export QUORVANE_LLM_SUMMARY_URL=http://127.0.0.1:$port/v1/chat/completions" >>"$QV_ENV_FILE"
    echo "export LLM_STANDIN_LOG=$dir/requests.jsonl" >>"$QV_ENV_FILE"
}

llm_stop() {
    qv_stop_pidfile "$QV_DIR/pid"
}
