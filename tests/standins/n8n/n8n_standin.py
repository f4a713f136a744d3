#!/usr/bin/python3
"""A small stand-in for the API-key endpoints of an n8n server, for tests and local runs.

Endpoints (matched by the end of the path, so any path prefix may come before them):

  GET    .../api/v1/me/api-keys        {"data": [{"id", "label", "created_at", "updated_at",
                                        "expires_at"}, ...]} in creation order
  POST   .../api/v1/me/api-keys        {"label": text, "expiresAt"?: RFC 3339 text or null}
                                       -> {"id", "api_key", "label", "created_at",
                                           "expires_at"}; 400 for any other body
  DELETE .../api/v1/me/api-keys/{id}   204; 404 when no key has that id

Every request must carry the header X-N8N-API-KEY with the key given by --api-key; otherwise
it is answered 401 {"message": "unauthorized"}. Keys live in memory only. Times are written as
RFC 3339 in UTC.

Switches, as path segments "key=value" anywhere before the endpoint (values percent-decoded);
other segments (a test's own tag) are ignored. With any of them the keys are left untouched:
    status=N     answer with status N (default: the endpoint's success status)
    body=TEXT    answer with this body (default with status=: {"message": "stand-in error"})
    drop=1       close the connection without answering
The key check comes first, so a switch never answers a request without the key.

With --log every request is appended to a JSON lines file before it is answered:
  {"method", "path" (raw), "headers" (lower-case names), "body", "json", "status"}

Usage: n8n_standin.py --api-key KEY [--port N] [--port-file FILE] [--log FILE]
"""

import argparse
import datetime
import json
import os
import re
import secrets
import sys
import threading
import uuid
from urllib.parse import unquote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common.http_standin import LoggingHandler, Server, path_switches, serve  # noqa: E402

KEYS = re.compile(r"(.*)/api/v1/me/api-keys")
KEY = re.compile(r"(.*)/api/v1/me/api-keys/([^/]+)")
LISTED = ("id", "label", "created_at", "updated_at", "expires_at")
SUCCESS = {"GET": 200, "POST": 200, "DELETE": 204}


def compact(doc):
    return json.dumps(doc, separators=(",", ":"))


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def rfc3339(text):
    """The UTC form of an RFC 3339 text, or None when it is not one (an offset is required)."""
    if not isinstance(text, str) or not re.fullmatch(
            r"\d{4}-\d\d-\d\d[Tt]\d\d:\d\d:\d\d(\.\d+)?([Zz]|[+-]\d\d:\d\d)", text):
        return None
    try:
        value = datetime.datetime.fromisoformat(text.replace("z", "Z"))
    except ValueError:
        return None
    return value.astimezone(datetime.timezone.utc).isoformat()


class Handler(LoggingHandler):
    server_version = "n8n-standin"

    def _handle(self):
        raw = self._read_body()
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = None
        path = self._raw_path().split("?", 1)[0]

        one = KEY.fullmatch(path)
        many = KEYS.fullmatch(path)
        if one and self.command == "DELETE":
            prefix, route = one.group(1), ("delete", unquote(one.group(2)))
        elif many and self.command in ("GET", "POST"):
            prefix, route = many.group(1), (self.command.lower(), None)
        else:
            status, body = 404, compact({"message": "not found"})
            self._log(raw, parsed, status)
            self._send(status, body)
            return

        if self.headers.get("X-N8N-API-KEY") != self.server.api_key:
            status, body = 401, compact({"message": "unauthorized"})
        else:
            sw = path_switches(prefix)
            if sw.get("drop"):
                self._log(raw, parsed, 0)
                self.close_connection = True
                return
            if "status" in sw or "body" in sw:
                status = int(sw.get("status") or SUCCESS[self.command])
                body = sw.get("body", compact({"message": "stand-in error"}))
            else:
                status, body = self._route(route, raw, parsed)
        self._log(raw, parsed, status)
        self._send(status, body)

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = _handle

    def _route(self, route, raw, body):
        kind, key_id = route
        state = self.server
        if kind == "get":
            with state.lock:
                data = [{f: k[f] for f in LISTED} for k in state.keys.values()]
            return 200, compact({"data": data})
        if kind == "post":
            if not isinstance(body, dict) or not isinstance(body.get("label"), str) \
                    or set(body) - {"label", "expiresAt"}:
                return 400, compact({"message": "request body must be {label, expiresAt?}"})
            expires = body.get("expiresAt")
            if expires is not None:
                expires = rfc3339(expires)
                if expires is None:
                    return 400, compact({"message": "expiresAt must be an RFC 3339 date-time"})
            now = now_text()
            entry = {"id": uuid.uuid4().hex[:16], "label": body["label"], "created_at": now,
                     "updated_at": now, "expires_at": expires,
                     "api_key": "n8n_api_" + secrets.token_hex(20)}
            with state.lock:
                state.keys[entry["id"]] = entry
            return 200, compact({"id": entry["id"], "api_key": entry["api_key"],
                                 "label": entry["label"], "created_at": entry["created_at"],
                                 "expires_at": entry["expires_at"]})
        with state.lock:
            found = state.keys.pop(key_id, None)
        if found is None:
            return 404, compact({"message": "API key not found"})
        return 204, ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--api-key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    args = parser.parse_args()

    server = Server(args.port, Handler, args.log)
    server.api_key = args.api_key
    server.lock = threading.Lock()
    server.keys = {}  # id -> entry, in creation order
    return serve(server, args.port_file)


if __name__ == "__main__":
    sys.exit(main())
