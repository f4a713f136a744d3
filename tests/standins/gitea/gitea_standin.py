#!/usr/bin/python3
"""A small stand-in for the personal access token endpoints of a Gitea server, for tests and
local runs.

Endpoints (matched by the end of the path, so any path prefix may come before them; the user
and token names are percent-decoded path segments):

  GET    .../api/v1/users/{user}/tokens          [{"id", "name", "sha1": "",
                                                   "token_last_eight", "scopes"}, ...]
  POST   .../api/v1/users/{user}/tokens          {"name": text, "scopes": [scope text, ...]}
                                                 -> 201 {"id", "name", "sha1",
                                                 "token_last_eight", "scopes"}; 400 for any
                                                 other body, an unknown scope or a name in use
  DELETE .../api/v1/users/{user}/tokens/{name}   204; 404 when no token has that name

Every request must carry HTTP basic authentication (RFC 7617, UTF-8) for the user and password
given by --user and --password; otherwise it is answered 401 {"message": "unauthorized"}. A
path naming another user is answered 403. Tokens live in memory only.

Switches, as path segments "key=value" anywhere before the endpoint (values percent-decoded);
other segments (a test's own tag) are ignored. With any of them the tokens are left untouched:
    status=N     answer with status N (default: the endpoint's success status)
    body=TEXT    answer with this body (default with status=: {"message": "stand-in error"})
    drop=1       close the connection without answering
The credential check comes first, so a switch never answers a request without them.

With --log every request is appended to a JSON lines file before it is answered:
  {"method", "path" (raw), "headers" (lower-case names), "body", "json", "status"}

Usage: gitea_standin.py --user USER --password PASSWORD [--port N] [--port-file FILE]
                        [--log FILE]
"""

import argparse
import base64
import binascii
import hmac
import json
import os
import re
import secrets
import sys
import threading
from urllib.parse import unquote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common.http_standin import LoggingHandler, Server, path_switches, serve  # noqa: E402

TOKENS = re.compile(r"(.*)/api/v1/users/([^/]+)/tokens")
TOKEN = re.compile(r"(.*)/api/v1/users/([^/]+)/tokens/([^/]+)")
SUCCESS = {"GET": 200, "POST": 201, "DELETE": 204}
SCOPES = {
    "read:repository", "write:repository", "read:issue", "write:issue", "read:user",
    "write:user", "read:admin", "write:admin", "read:organization", "write:organization",
    "read:package", "write:package", "read:notification", "write:notification",
    "read:activitypub", "write:activitypub", "read:misc", "write:misc",
}


def compact(doc):
    return json.dumps(doc, separators=(",", ":"))


def decode(segment):
    return unquote(segment, encoding="utf-8", errors="surrogateescape")


class Handler(LoggingHandler):
    server_version = "gitea-standin"

    def _credentials_ok(self):
        header = self.headers.get("Authorization") or ""
        if not header.startswith("Basic "):
            return False
        try:
            given = base64.b64decode(header[len("Basic "):], validate=True)
        except (binascii.Error, ValueError):
            return False
        return hmac.compare_digest(given, self.server.credentials)

    def _handle(self):
        raw = self._read_body()
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = None
        path = self._raw_path().split("?", 1)[0]

        one = TOKEN.fullmatch(path)
        many = TOKENS.fullmatch(path)
        if one and self.command == "DELETE":
            prefix, user, route = one.group(1), one.group(2), ("delete", decode(one.group(3)))
        elif many and self.command in ("GET", "POST"):
            prefix, user, route = many.group(1), many.group(2), (self.command.lower(), None)
        else:
            self._log(raw, parsed, 404)
            self._send(404, compact({"message": "not found"}))
            return

        if not self._credentials_ok():
            status, body = 401, compact({"message": "unauthorized"})
        elif decode(user) != self.server.user:
            status, body = 403, compact({"message": "only the signed-in user's tokens"})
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
                status, body = self._route(route, parsed)
        self._log(raw, parsed, status)
        self._send(status, body)

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = _handle

    def _route(self, route, body):
        kind, name = route
        state = self.server
        if kind == "get":
            with state.lock:
                listed = [dict(t, sha1="") for t in state.tokens.values()]
            return 200, compact(listed)
        if kind == "post":
            if not isinstance(body, dict) or set(body) - {"name", "scopes"} \
                    or not isinstance(body.get("name"), str) or not body["name"] \
                    or not isinstance(body.get("scopes"), list) \
                    or not all(isinstance(s, str) for s in body["scopes"]):
                return 400, compact({"message": "request body must be {name, scopes}"})
            unknown = [s for s in body["scopes"] if s not in SCOPES]
            if unknown:
                return 400, compact({"message": "invalid access token scope: %s" % unknown[0]})
            sha1 = secrets.token_hex(20)
            with state.lock:
                if body["name"] in state.tokens:
                    return 400, compact({"message": "access token name has been used already"})
                state.next_id += 1
                token = {"id": state.next_id, "name": body["name"], "sha1": sha1,
                         "token_last_eight": sha1[-8:], "scopes": body["scopes"]}
                state.tokens[body["name"]] = token
            return 201, compact(token)
        with state.lock:
            found = state.tokens.pop(name, None)
        if found is None:
            return 404, compact({"message": "access token does not exist"})
        return 204, ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    args = parser.parse_args()

    server = Server(args.port, Handler, args.log)
    server.user = args.user
    # argv is decoded with surrogateescape, so this gives back the bytes that were passed.
    server.credentials = os.fsencode(args.user) + b":" + os.fsencode(args.password)
    server.lock = threading.Lock()
    server.tokens = {}  # name -> token, in creation order
    server.next_id = 0
    return serve(server, args.port_file)


if __name__ == "__main__":
    sys.exit(main())
