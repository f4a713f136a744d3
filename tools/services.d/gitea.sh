# Gitea stand-in (tests/standins/gitea) for tools/services.sh: an empty token store on a free
# loopback port for one user whose name and password are made at random for each start.
# Exports GITEA_URL, GITEA_STANDIN_USER, GITEA_STANDIN_PASSWORD and GITEA_STANDIN_LOG (the JSON
# lines log of every request it got).

gitea_start() {
    local dir=$QV_DIR port user password
    rm -f "$dir/requests.jsonl"
    user=standin_$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(4))')
    password=$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(16))')
    port=$(qv_start_standin "$dir" "Gitea stand-in" 10 \
        /usr/bin/python3 "$QV_ROOT/tests/standins/gitea/gitea_standin.py" \
        --port 0 --port-file "$dir/port" --log "$dir/requests.jsonl" \
        --user "$user" --password "$password")
    echo "export GITEA_URL=http://127.0.0.1:$port" >>"$QV_ENV_FILE"
    echo "export GITEA_STANDIN_USER=$user" >>"$QV_ENV_FILE"
    echo "export GITEA_STANDIN_PASSWORD=$password" >>"$QV_ENV_FILE"
    echo "export GITEA_STANDIN_LOG=$dir/requests.jsonl" >>"$QV_ENV_FILE"
}

gitea_stop() {
    qv_stop_pidfile "$QV_DIR/pid"
}
