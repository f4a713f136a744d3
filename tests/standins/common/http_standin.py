"""What the HTTP stand-ins share: a threaded loopback server, the JSON lines request log, the
answer plumbing, the "key=value" path switches and the --port-file hand-over.

A stand-in script imports it with its parent folder on the path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    from common.http_standin import LoggingHandler, Server, serve

With a log, every request is appended before it is answered as one JSON line:
  {"method", "path" (raw, with query), "headers" (lower-case names), "body" (text),
   "json" (parsed body or null), "status"}
"""

import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote


class Server(ThreadingHTTPServer):
    """A threaded server on 127.0.0.1:port (0 picks a free one) with an optional request log.
    A client that hangs up (a time-out under test) is no error."""

    daemon_threads = True

    def __init__(self, port, handler, log_path=None):
        super().__init__(("127.0.0.1", port), handler)
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


class LoggingHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 handler that is quiet on standard error (the JSON log is the record)."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _raw_path(self):
        # http.server folds a leading "//" into "/"; the log and the routes want the path as
        # the client sent it.
        parts = self.requestline.split(" ")
        return parts[1] if len(parts) >= 2 else self.path

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, data, content_type="application/json"):
        if isinstance(data, str):
            data = data.encode("utf-8")
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a time-out under test)

    def _log(self, raw, parsed, status):
        log_path = self.server.log_path
        if not log_path:
            return
        entry = {
            "method": self.command,
            "path": self._raw_path(),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": raw.decode("utf-8", "replace"),
            "json": parsed,
            "status": status,
        }
        line = json.dumps(entry) + "\n"
        with self.server.log_lock:
            with open(log_path, "a", encoding="utf-8") as f:
                f.write(line)


def path_switches(prefix):
    """The "key=value" segments of a path prefix as a dict, both sides percent-decoded; other
    segments (a test's own tag) are ignored."""
    switches = {}
    for segment in prefix.split("/"):
        if "=" in segment:
            key, value = segment.split("=", 1)
            switches[unquote(key)] = unquote(value)
    return switches


def write_port_file(path, port):
    """Writes the port whole (by rename), so a reader never sees a part of it."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def serve(server, port_file=None):
    """Hands the listening port to --port-file, then serves until interrupted. Returns 0."""
    if port_file:
        write_port_file(port_file, server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0
