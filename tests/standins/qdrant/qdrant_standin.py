#!/usr/bin/python3
"""A small Qdrant REST stand-in for tests and local runs.

Speaks the subset of Qdrant's REST interface that the system uses, with Qdrant's answer shapes:

  GET  /collections                        list of collections
  GET  /collections/{name}                 collection info (404 when missing)
  PUT  /collections/{name}                 create: {"vectors": {"size": n, "distance": "Cosine"}}
  PUT  /collections/{name}/points          upsert: {"points": [{"id", "vector", "payload"?}]}
  POST /collections/{name}/points/search   {"vector": [...], "limit": n, "with_payload": bool}
  POST /collections/{name}/points/delete   {"points": [id, ...]} or {"filter": FILTER}

A FILTER holds "must", "should" and "must_not" lists of conditions {"key": K, "match": {"value":
V}} on top-level payload members (every "must", at least one "should" when there are any, no
"must_not").

State lives in memory; with --store FILE it is also written to FILE after every change and read
back from it at start (for local runs that keep their data). With --api-key every request must carry that key in the "api-key"
header (or "Authorization: Bearer ..."); otherwise any key, or none, is accepted. With --log
every request is appended to a JSON lines file before it is answered:
  {"method", "path" (raw, with query), "headers" (lower-case names), "body" (text),
   "json" (parsed body or null), "status"}

Usage: qdrant_standin.py [--port N] [--port-file FILE] [--log FILE] [--api-key KEY] [--store FILE]
                         [--fail METHOD PATH_REGEX STATUS]... [--fail-text TEXT]
Port 0 picks a free port; --port-file receives the port once the server listens. Each --fail
makes requests of that method whose path (without query) matches the regular expression get
the status with a Qdrant error body, before anything else happens (for tests of error paths);
--fail-text replaces the error text of those answers.
"""

import argparse
import json
import math
import os
import re
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common.http_standin import LoggingHandler, Server, serve  # noqa: E402

UINT64_MAX = 2**64 - 1


class QdrantError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class State:
    def __init__(self, store=None):
        self.lock = threading.Lock()
        self.collections = {}  # name -> {"size", "distance", "points": {id: (vector, payload)}}
        self.operation_id = 0
        self.store = store
        if store and os.path.exists(store):
            with open(store, encoding="utf-8") as f:
                saved = json.load(f)
            for name, c in saved.items():
                points = {pid: (vector, payload) for pid, vector, payload in c["points"]}
                self.collections[name] = {"size": c["size"], "distance": c["distance"],
                                          "points": points}

    def save(self):
        """Writes every collection to the store file (under the lock), replacing it whole."""
        if not self.store:
            return
        saved = {name: {"size": c["size"], "distance": c["distance"],
                        "points": [[pid, v, p] for pid, (v, p) in c["points"].items()]}
                 for name, c in self.collections.items()}
        tmp = self.store + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(saved, f)
        os.replace(tmp, self.store)


def point_id(value):
    """Qdrant ids are unsigned 64-bit integers or UUIDs."""
    if isinstance(value, bool):
        raise QdrantError(400, "Format error in JSON body: invalid point id")
    if isinstance(value, int):
        if 0 <= value <= UINT64_MAX:
            return value
        raise QdrantError(400, "Format error in JSON body: point id out of range")
    if isinstance(value, str):
        try:
            return str(uuid.UUID(value))
        except ValueError:
            pass
    raise QdrantError(400, "Format error in JSON body: value %r is not a valid point ID, "
                           "valid values are either an unsigned integer or a UUID" % (value,))


def dense_vector(value, size):
    if not isinstance(value, list) or not all(
            isinstance(v, (int, float)) and not isinstance(v, bool) for v in value):
        raise QdrantError(400, "Format error in JSON body: vector must be a list of numbers")
    if len(value) != size:
        raise QdrantError(400, "Wrong input: Vector dimension error: expected dim: %d, got %d"
                          % (size, len(value)))
    return [float(v) for v in value]


def payload_filter(selector):
    """The test of a payload that FILTER (see the module's header) stands for."""
    def conditions(name):
        listed = selector.get(name, [])
        if not isinstance(listed, list):
            raise QdrantError(400, "Format error in JSON body: `%s` must be a list" % name)
        out = []
        for c in listed:
            match = c.get("match") if isinstance(c, dict) else None
            if not isinstance(match, dict) or not isinstance(c.get("key"), str) \
                    or "value" not in match:
                raise QdrantError(400, "Format error in JSON body: a condition needs `key` and "
                                       "`match.value`")
            out.append((c["key"], match["value"]))
        return out

    must, should, must_not = conditions("must"), conditions("should"), conditions("must_not")

    def holds(payload, condition):
        key, value = condition
        return key in payload and payload[key] == value

    def test(payload):
        return (all(holds(payload, c) for c in must)
                and (not should or any(holds(payload, c) for c in should))
                and not any(holds(payload, c) for c in must_not))
    return test


def normalised(vector):
    norm = math.sqrt(sum(v * v for v in vector))
    return [v / norm for v in vector] if norm > 0 else list(vector)


class Handler(LoggingHandler):
    server_version = "qdrant-standin"

    # -- plumbing ---------------------------------------------------------------------------

    def _authorised(self):
        key = self.server.api_key
        if key is None:
            return True
        if self.headers.get("api-key") == key:
            return True
        return self.headers.get("Authorization") == "Bearer " + key

    def _handle(self):
        raw = self._read_body()
        parsed = None
        started = time.monotonic()
        try:
            if raw:
                try:
                    parsed = json.loads(raw)
                except ValueError as e:
                    raise QdrantError(400, "Format error in JSON body: %s" % e)
            if not self._authorised():
                raise QdrantError(401, "Unauthorized: Invalid api-key")
            path = self._raw_path().split("?", 1)[0]
            for method, pattern, forced in self.server.failures:
                if method == self.command and re.search(pattern, path):
                    raise QdrantError(forced, self.server.fail_text)
            status, result = self._route(parsed)
            answer = {"result": result, "status": "ok", "time": time.monotonic() - started}
        except QdrantError as e:
            status = e.status
            answer = {"status": {"error": e.message}, "time": time.monotonic() - started}
        self._log(raw, parsed, status)
        self._send(status, json.dumps(answer))

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = _handle

    # -- routes -----------------------------------------------------------------------------

    def _route(self, body):
        # Split by hand: urlsplit would take "//x/..." for a host name.
        path = self._raw_path().split("?", 1)[0]
        method = self.command
        if path == "/collections" and method == "GET":
            return self._list()
        m = re.fullmatch(r"/collections/([^/]+)", path)
        if m:
            if method == "GET":
                return self._info(m.group(1))
            if method == "PUT":
                return self._create(m.group(1), body)
        m = re.fullmatch(r"/collections/([^/]+)/points", path)
        if m and method == "PUT":
            return self._upsert(m.group(1), body)
        m = re.fullmatch(r"/collections/([^/]+)/points/search", path)
        if m and method == "POST":
            return self._search(m.group(1), body)
        m = re.fullmatch(r"/collections/([^/]+)/points/delete", path)
        if m and method == "POST":
            return self._delete(m.group(1), body)
        raise QdrantError(404, "Not found: no route for %s %s" % (method, path))

    def _collection(self, name):
        c = self.server.state.collections.get(name)
        if c is None:
            raise QdrantError(404, "Not found: Collection `%s` doesn't exist!" % name)
        return c

    def _list(self):
        with self.server.state.lock:
            names = sorted(self.server.state.collections)
        return 200, {"collections": [{"name": n} for n in names]}

    def _info(self, name):
        with self.server.state.lock:
            c = self._collection(name)
            count = len(c["points"])
            params = {"vectors": {"size": c["size"], "distance": c["distance"]}}
        return 200, {
            "status": "green",
            "optimizer_status": "ok",
            "vectors_count": count,
            "indexed_vectors_count": 0,
            "points_count": count,
            "segments_count": 1,
            "config": {"params": params},
            "payload_schema": {},
        }

    def _create(self, name, body):
        vectors = body.get("vectors") if isinstance(body, dict) else None
        if not isinstance(vectors, dict):
            raise QdrantError(400, "Format error in JSON body: missing field `vectors`")
        size = vectors.get("size")
        distance = vectors.get("distance")
        if not isinstance(size, int) or isinstance(size, bool) or size < 1:
            raise QdrantError(400, "Format error in JSON body: vectors.size must be a positive "
                                   "integer")
        if distance not in ("Cosine", "Euclid", "Dot", "Manhattan"):
            raise QdrantError(400, "Format error in JSON body: unknown distance %r" % (distance,))
        with self.server.state.lock:
            if name in self.server.state.collections:
                raise QdrantError(409, "Wrong input: Collection `%s` already exists!" % name)
            self.server.state.collections[name] = {"size": size, "distance": distance,
                                                   "points": {}}
            self.server.state.save()
        return 200, True

    def _upsert(self, name, body):
        points = body.get("points") if isinstance(body, dict) else None
        if not isinstance(points, list):
            raise QdrantError(400, "Format error in JSON body: missing field `points`")
        with self.server.state.lock:
            c = self._collection(name)
            staged = []
            for p in points:
                if not isinstance(p, dict) or "id" not in p or "vector" not in p:
                    raise QdrantError(400, "Format error in JSON body: a point needs `id` and "
                                           "`vector`")
                payload = p.get("payload")
                if payload is not None and not isinstance(payload, dict):
                    raise QdrantError(400, "Format error in JSON body: payload must be an object")
                staged.append((point_id(p["id"]), dense_vector(p["vector"], c["size"]),
                               payload or {}))
            for pid, vector, payload in staged:
                c["points"][pid] = (vector, payload)
            self.server.state.save()
            self.server.state.operation_id += 1
            op = self.server.state.operation_id
        return 200, {"operation_id": op, "status": "completed"}

    def _search(self, name, body):
        if not isinstance(body, dict) or "vector" not in body:
            raise QdrantError(400, "Format error in JSON body: missing field `vector`")
        limit = body.get("limit", 10)
        if not isinstance(limit, int) or isinstance(limit, bool) or limit < 0:
            raise QdrantError(400, "Format error in JSON body: limit must be a non-negative "
                                   "integer")
        with_payload = body.get("with_payload", False) is True
        with self.server.state.lock:
            c = self._collection(name)
            query = dense_vector(body["vector"], c["size"])
            items = list(c["points"].items())
        q = normalised(query)
        scored = []
        for pid, (vector, payload) in items:
            score = sum(a * b for a, b in zip(q, normalised(vector)))
            hit = {"id": pid, "version": 0, "score": score}
            if with_payload:
                hit["payload"] = payload
            scored.append(hit)
        scored.sort(key=lambda h: -h["score"])
        return 200, scored[:limit]

    def _delete(self, name, body):
        ids = body.get("points") if isinstance(body, dict) else None
        selector = body.get("filter") if isinstance(body, dict) else None
        if not isinstance(ids, list) and not isinstance(selector, dict):
            raise QdrantError(400, "Format error in JSON body: missing field `points` or "
                                   "`filter`")
        wanted = [point_id(i) for i in ids] if isinstance(ids, list) else None
        test = payload_filter(selector) if wanted is None else None
        with self.server.state.lock:
            c = self._collection(name)
            if wanted is None:
                wanted = [pid for pid, (_, payload) in c["points"].items() if test(payload)]
            for pid in wanted:
                c["points"].pop(pid, None)
            self.server.state.save()
            self.server.state.operation_id += 1
            op = self.server.state.operation_id
        return 200, {"operation_id": op, "status": "completed"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--api-key")
    parser.add_argument("--store")
    parser.add_argument("--fail", nargs=3, action="append", default=[],
                        metavar=("METHOD", "PATH_REGEX", "STATUS"))
    parser.add_argument("--fail-text", default="Service unavailable: forced failure")
    args = parser.parse_args()

    server = Server(args.port, Handler, args.log)
    server.state = State(args.store)
    server.api_key = args.api_key
    server.failures = [(m.upper(), p, int(st)) for m, p, st in args.fail]
    server.fail_text = args.fail_text
    return serve(server, args.port_file)


if __name__ == "__main__":
    sys.exit(main())
