# n8n stand-in (tests/standins/n8n) for tools/services.sh: an empty key store on a free loopback
# port that accepts one API key, made at random for each start. Exports N8N_URL,
# N8N_STANDIN_API_KEY (the accepted key) and N8N_STANDIN_LOG (the JSON lines log of every
# request it got).

n8n_start() {
    local dir=$QV_DIR port key
    rm -f "$dir/requests.jsonl"
    key=n8n_standin_$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(16))')
    port=$(qv_start_standin "$dir" "n8n stand-in" 10 \
        /usr/bin/python3 "$QV_ROOT/tests/standins/n8n/n8n_standin.py" \
        --port 0 --port-file "$dir/port" --log "$dir/requests.jsonl" --api-key "$key")
    echo "export N8N_URL=http://127.0.0.1:$port" >>"$QV_ENV_FILE"
    echo "export N8N_STANDIN_API_KEY=$key" >>"$QV_ENV_FILE"
    echo "export N8N_STANDIN_LOG=$dir/requests.jsonl" >>"$QV_ENV_FILE"
}

n8n_stop() {
    qv_stop_pidfile "$QV_DIR/pid"
}
