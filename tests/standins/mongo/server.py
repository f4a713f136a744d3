#!/usr/bin/python3
"""A small in-memory MongoDB stand-in for tests and local runs.

It speaks the part of the wire protocol that libmongoc 1.23 uses: the legacy OP_QUERY
handshake (answered with OP_REPLY) and OP_MSG with document sequences. It knows the commands
hello/isMaster, ping, buildInfo, createIndexes, find, insert, update, delete and endSessions;
any other command gets a CommandNotFound error. Unique indexes are enforced (error 11000) and
TTL indexes remove expired documents in periodic sweeps, as the real server does.

Usage: server.py --port PORT [--port-file FILE] [--log FILE] [--ttl-sweep-secs N]

--port 0 picks a free port; the chosen port is written to --port-file once the server listens.
--log appends every command received, one canonical extended JSON line each, so tests can
check what the driver sent. The server listens on 127.0.0.1 only.
"""

import argparse
import copy
import datetime
import itertools
import os
import signal
import socketserver
import struct
import sys
import threading
import time

import bson
from bson import json_util
from bson.codec_options import CodecOptions
from bson.errors import BSONError
from bson.int64 import Int64
from bson.objectid import ObjectId

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013

MSG_CHECKSUM_PRESENT = 1
MSG_MORE_TO_COME = 2

MAX_MESSAGE_BYTES = 48_000_000
MAX_WIRE_VERSION = 13  # MongoDB 5.0: OP_MSG, sessions, no streaming monitoring

CODEC = CodecOptions(tz_aware=True)

_request_ids = itertools.count(1)
_connection_ids = itertools.count(1)


class CommandError(Exception):
    def __init__(self, code, code_name, errmsg):
        super().__init__(errmsg)
        self.code = code
        self.code_name = code_name
        self.errmsg = errmsg

    def reply(self):
        return {"ok": 0.0, "errmsg": self.errmsg, "code": self.code, "codeName": self.code_name}


def bad_value(msg):
    return CommandError(2, "BadValue", msg)


# ---------------------------------------------------------------------------------------------
# Values: comparison with MongoDB's type rules (numbers compare across int/long/double, booleans
# never equal numbers).

def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _type_class(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if _is_number(v):
        return "number"
    if isinstance(v, str):
        return "string"
    if isinstance(v, dict):
        return "object"
    if isinstance(v, list):
        return "array"
    if isinstance(v, datetime.datetime):
        return "date"
    if isinstance(v, ObjectId):
        return "objectid"
    return type(v).__name__


def values_equal(a, b):
    ta, tb = _type_class(a), _type_class(b)
    if ta != tb:
        return False
    if ta == "object":
        if list(a.keys()) != list(b.keys()):
            return False
        return all(values_equal(a[k], b[k]) for k in a)
    if ta == "array":
        return len(a) == len(b) and all(values_equal(x, y) for x, y in zip(a, b))
    return a == b


def resolve(doc, path):
    """Returns (found, value) for a dotted path."""
    cur = doc
    for part in path.split("."):
        if isinstance(cur, dict) and part in cur:
            cur = cur[part]
        elif isinstance(cur, list) and part.isdigit() and int(part) < len(cur):
            cur = cur[int(part)]
        else:
            return False, None
    return True, cur


def _candidates(found, value):
    """The values a condition is tried against: the value itself and, for arrays, each
    element."""
    if not found:
        return []
    if isinstance(value, list):
        return [value] + list(value)
    return [value]


def _eq(found, value, target):
    if target is None and (not found or value is None):
        return True
    return any(values_equal(c, target) for c in _candidates(found, value))


def _cmp(found, value, target, op):
    for c in _candidates(found, value):
        tc = _type_class(c)
        if tc != _type_class(target) or tc not in ("number", "string", "date", "objectid"):
            continue
        if op(c, target):
            return True
    return False


_COMPARE = {
    "$gt": lambda a, b: a > b,
    "$gte": lambda a, b: a >= b,
    "$lt": lambda a, b: a < b,
    "$lte": lambda a, b: a <= b,
}


def _is_operator_doc(cond):
    return isinstance(cond, dict) and len(cond) > 0 and next(iter(cond)).startswith("$")


def _match_field(doc, path, cond):
    found, value = resolve(doc, path)
    if not _is_operator_doc(cond):
        return _eq(found, value, cond)
    for op, arg in cond.items():
        if op == "$eq":
            ok = _eq(found, value, arg)
        elif op == "$ne":
            ok = not _eq(found, value, arg)
        elif op in _COMPARE:
            ok = _cmp(found, value, arg, _COMPARE[op])
        elif op in ("$in", "$nin"):
            if not isinstance(arg, list):
                raise bad_value(op + " needs an array")
            ok = any(_eq(found, value, t) for t in arg)
            if op == "$nin":
                ok = not ok
        elif op == "$exists":
            ok = found == bool(arg)
        else:
            raise bad_value("unknown operator: " + op)
        if not ok:
            return False
    return True


def matches(doc, flt):
    for key, cond in (flt or {}).items():
        if key in ("$and", "$or", "$nor"):
            if not isinstance(cond, list) or not cond:
                raise bad_value(key + " must be a nonempty array")
            results = [matches(doc, f) for f in cond]
            ok = all(results) if key == "$and" else any(results)
            if key == "$nor":
                ok = not any(results)
            if not ok:
                return False
        elif key.startswith("$"):
            raise bad_value("unknown top level operator: " + key)
        elif not _match_field(doc, key, cond):
            return False
    return True


# ---------------------------------------------------------------------------------------------
# Updates.

def _set_path(doc, path, value):
    parts = path.split(".")
    cur = doc
    for part in parts[:-1]:
        nxt = cur.get(part)
        if nxt is None:
            nxt = {}
            cur[part] = nxt
        elif not isinstance(nxt, dict):
            raise CommandError(28, "PathNotViable",
                               "Cannot create field '%s' in element {%s: ...}" % (parts[-1], part))
        cur = nxt
    cur[parts[-1]] = value


def _unset_path(doc, path):
    parts = path.split(".")
    cur = doc
    for part in parts[:-1]:
        cur = cur.get(part) if isinstance(cur, dict) else None
        if not isinstance(cur, dict):
            return
    cur.pop(parts[-1], None)


def _add(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return float(a) + float(b)
    total = int(a) + int(b)
    if not -(2 ** 63) <= total < 2 ** 63:
        raise CommandError(2, "BadValue", "Failed to apply $inc operations: integer overflow")
    if isinstance(a, Int64) or isinstance(b, Int64) or not -(2 ** 31) <= total < 2 ** 31:
        return Int64(total)
    return total


def apply_update(doc, update, is_insert):
    """Applies an update document (operators or a replacement) to a copy of doc."""
    if isinstance(update, list):
        raise bad_value("pipeline-style updates are not supported by this server")
    if not isinstance(update, dict):
        raise CommandError(9, "FailedToParse", "the update must be a document")
    out = copy.deepcopy(doc)
    if not update or not next(iter(update)).startswith("$"):
        if any(k.startswith("$") for k in update):
            raise CommandError(9, "FailedToParse", "cannot mix operators and fields in an update")
        if "_id" in update and "_id" in out and not values_equal(update["_id"], out["_id"]):
            raise CommandError(66, "ImmutableField",
                               "Performing an update on the path '_id' would modify the "
                               "immutable field '_id'")
        new = {"_id": out["_id"]} if "_id" in out else {}
        new.update((k, v) for k, v in update.items() if k != "_id")
        return new
    seen = set()
    for op, fields in update.items():
        if op not in ("$set", "$setOnInsert", "$inc", "$unset"):
            raise CommandError(9, "FailedToParse",
                               "Unknown modifier: %s. Expected a valid update modifier or "
                               "pipeline-style update specified as an array" % op)
        if not isinstance(fields, dict):
            raise CommandError(9, "FailedToParse", "Modifiers operate on fields but we found "
                               "something else instead")
        for path in fields:
            for other in seen:
                if path == other or path.startswith(other + ".") or other.startswith(path + "."):
                    raise CommandError(40, "ConflictingUpdateOperators",
                                       "Updating the path '%s' would create a conflict at '%s'"
                                       % (path, other))
            seen.add(path)
            if path == "_id" and not (is_insert and op == "$setOnInsert") and not (
                    op == "$set" and "_id" in out and values_equal(out["_id"], fields[path])):
                raise CommandError(66, "ImmutableField",
                                   "Performing an update on the path '_id' would modify the "
                                   "immutable field '_id'")
    for op, fields in update.items():
        for path, value in fields.items():
            if op == "$set":
                _set_path(out, path, copy.deepcopy(value))
            elif op == "$setOnInsert":
                if is_insert:
                    _set_path(out, path, copy.deepcopy(value))
            elif op == "$unset":
                _unset_path(out, path)
            elif op == "$inc":
                if not _is_number(value):
                    raise CommandError(14, "TypeMismatch", "Cannot increment with non-numeric "
                                       "argument: {%s: %r}" % (path, value))
                found, current = resolve(out, path)
                if not found:
                    _set_path(out, path, value)
                elif not _is_number(current):
                    raise CommandError(14, "TypeMismatch",
                                       "Cannot apply $inc to a value of non-numeric type. "
                                       "{_id: %r} has the field '%s' of non-numeric type %s"
                                       % (out.get("_id"), path, _type_class(current)))
                else:
                    _set_path(out, path, _add(current, value))
    return out


def upsert_seed(flt):
    """The fields an upsert takes from its filter: top-level equality conditions."""
    seed = {}
    for key, cond in (flt or {}).items():
        if key.startswith("$"):
            continue
        if _is_operator_doc(cond):
            if "$eq" in cond:
                _set_path(seed, key, copy.deepcopy(cond["$eq"]))
            continue
        _set_path(seed, key, copy.deepcopy(cond))
    return seed


def with_id_first(doc):
    if "_id" not in doc:
        return dict([("_id", ObjectId())] + list(doc.items()))
    if next(iter(doc)) != "_id":
        return dict([("_id", doc["_id"])] + [(k, v) for k, v in doc.items() if k != "_id"])
    return doc


# ---------------------------------------------------------------------------------------------
# Storage.

class Collection:
    def __init__(self, db, name):
        self.ns = "%s.%s" % (db, name)
        self.docs = []
        self.indexes = [{"v": 2, "key": {"_id": 1}, "name": "_id_"}]

    def _key_values(self, index, doc):
        out = []
        for field in index["key"]:
            found, value = resolve(doc, field)
            out.append(value if found else None)
        return out

    def check_unique(self, doc, ignore=None):
        for index in self.indexes:
            if index["name"] != "_id_" and not index.get("unique"):
                continue
            mine = self._key_values(index, doc)
            for other in self.docs:
                if other is ignore:
                    continue
                theirs = self._key_values(index, other)
                if all(values_equal(a, b) for a, b in zip(mine, theirs)):
                    fields = list(index["key"])
                    shown = ", ".join("%s: %s" % (f, json_util.dumps(v))
                                      for f, v in zip(fields, mine))
                    err = CommandError(11000, "DuplicateKey",
                                       "E11000 duplicate key error collection: %s index: %s "
                                       "dup key: { %s }" % (self.ns, index["name"], shown))
                    err.key_pattern = dict(index["key"])
                    err.key_value = dict(zip(fields, mine))
                    raise err

    def sweep(self, now):
        for index in self.indexes:
            if "expireAfterSeconds" not in index or len(index["key"]) != 1:
                continue
            field = next(iter(index["key"]))
            after = datetime.timedelta(seconds=float(index["expireAfterSeconds"]))
            keep = []
            for doc in self.docs:
                found, value = resolve(doc, field)
                dates = [v for v in (value if isinstance(value, list) else [value])
                         if isinstance(v, datetime.datetime)] if found else []
                if dates and min(dates) + after <= now:
                    continue
                keep.append(doc)
            self.docs = keep


class Store:
    def __init__(self, sweep_secs):
        self.lock = threading.Lock()
        self.dbs = {}
        self.sweep_secs = sweep_secs
        self.last_sweep = time.monotonic()

    def collection(self, db, name, create):
        if not isinstance(name, str) or not name:
            raise CommandError(73, "InvalidNamespace", "collection name must be a nonempty string")
        colls = self.dbs.get(db)
        if colls is None or name not in colls:
            if not create:
                return None
            colls = self.dbs.setdefault(db, {})
            colls[name] = Collection(db, name)
        return colls[name]

    def maybe_sweep(self):
        if time.monotonic() - self.last_sweep < self.sweep_secs:
            return
        self.last_sweep = time.monotonic()
        now = datetime.datetime.now(datetime.timezone.utc)
        for colls in self.dbs.values():
            for coll in colls.values():
                coll.sweep(now)


# ---------------------------------------------------------------------------------------------
# Commands.

def _hello(server, cmd, db, conn_id, name):
    reply = {}
    if name == "hello" or cmd.get("helloOk"):
        reply["helloOk"] = True
    if name == "hello":
        reply["isWritablePrimary"] = True
    else:
        reply["ismaster"] = True
    reply.update({
        "maxBsonObjectSize": 16 * 1024 * 1024,
        "maxMessageSizeBytes": MAX_MESSAGE_BYTES,
        "maxWriteBatchSize": 100000,
        "localTime": datetime.datetime.now(datetime.timezone.utc),
        "logicalSessionTimeoutMinutes": 30,
        "connectionId": conn_id,
        "minWireVersion": 0,
        "maxWireVersion": MAX_WIRE_VERSION,
        "readOnly": False,
        "ok": 1.0,
    })
    return reply


def _ping(server, cmd, db, conn_id, name):
    return {"ok": 1.0}


def _build_info(server, cmd, db, conn_id, name):
    return {"version": "5.0.0", "versionArray": [5, 0, 0, 0], "maxBsonObjectSize": 16 * 1024 * 1024,
            "ok": 1.0}


def _end_sessions(server, cmd, db, conn_id, name):
    return {"ok": 1.0}


def _same_options(a, b):
    for flag in ("unique", "sparse"):
        if bool(a.get(flag)) != bool(b.get(flag)):
            return False
    ea, eb = a.get("expireAfterSeconds"), b.get("expireAfterSeconds")
    return (ea is None) == (eb is None) and (ea is None or ea == eb)


def _create_indexes(server, cmd, db, conn_id, name):
    specs = cmd.get("indexes")
    if not isinstance(specs, list) or not specs:
        raise bad_value("Must specify at least one index to create")
    created_coll = server.store.collection(db, cmd["createIndexes"], create=False) is None
    coll = server.store.collection(db, cmd["createIndexes"], create=True)
    before = len(coll.indexes)
    pending = []
    for spec in specs:
        if not isinstance(spec, dict) or not isinstance(spec.get("key"), dict) or not spec["key"]:
            raise CommandError(9, "FailedToParse", "The 'key' field is a required property of an "
                               "index specification")
        if not isinstance(spec.get("name"), str) or not spec["name"]:
            raise CommandError(9, "FailedToParse", "The 'name' field is a required property of "
                               "an index specification")
        for direction in spec["key"].values():
            if not (_is_number(direction) and direction in (1, -1)) and not isinstance(direction, str):
                raise CommandError(67, "CannotCreateIndex", "bad index key pattern %s"
                                   % json_util.dumps(spec["key"]))
        if "expireAfterSeconds" in spec:
            secs = spec["expireAfterSeconds"]
            if not _is_number(secs) or secs < 0 or len(spec["key"]) != 1:
                raise CommandError(67, "CannotCreateIndex",
                                   "TTL index 'expireAfterSeconds' option must be a non-negative "
                                   "number on a single field")
        new = {"v": 2, "key": dict(spec["key"]), "name": spec["name"]}
        for opt in ("unique", "expireAfterSeconds", "sparse"):
            if opt in spec:
                new[opt] = spec[opt]
        existing = next((i for i in coll.indexes + pending if i["name"] == new["name"]), None)
        if existing is not None:
            if not values_equal(existing["key"], new["key"]):
                raise CommandError(86, "IndexKeySpecsConflict",
                                   "An existing index has the same name as the requested index "
                                   "but a different key: %s" % new["name"])
            if not _same_options(existing, new):
                raise CommandError(85, "IndexOptionsConflict",
                                   "An equivalent index already exists with the same name but "
                                   "different options: %s" % new["name"])
            continue
        same_key = next((i for i in coll.indexes + pending if values_equal(i["key"], new["key"])),
                        None)
        if same_key is not None:
            raise CommandError(85, "IndexOptionsConflict",
                               "Index already exists with a different name: %s" % same_key["name"])
        pending.append(new)
    for new in pending:
        if new.get("unique"):
            probe = Collection(db, cmd["createIndexes"])
            probe.indexes = [new]
            for doc in coll.docs:
                probe.check_unique(doc)
                probe.docs.append(doc)
    coll.indexes.extend(pending)
    reply = {"createdCollectionAutomatically": created_coll, "numIndexesBefore": before,
             "numIndexesAfter": len(coll.indexes)}
    if not pending:
        reply["note"] = "all indexes already exist"
    reply["ok"] = 1.0
    return reply


def _project(doc, projection):
    if not projection:
        return doc
    include = [k for k, v in projection.items() if v and k != "_id"]
    exclude = [k for k, v in projection.items() if not v]
    if include and any(k != "_id" for k in exclude):
        raise CommandError(31254, "Location31254", "Cannot do exclusion in an inclusion "
                           "projection")
    if include:
        out = {}
        if projection.get("_id", 1) and "_id" in doc:
            out["_id"] = doc["_id"]
        for k in doc:
            if k in include:
                out[k] = doc[k]
        return out
    return {k: v for k, v in doc.items() if k not in exclude}


def _find(server, cmd, db, conn_id, name):
    if cmd.get("sort"):
        raise bad_value("sort is not supported by this server")
    coll = server.store.collection(db, cmd["find"], create=False)
    flt = cmd.get("filter") or {}
    docs = [d for d in (coll.docs if coll else []) if matches(d, flt)]
    skip = int(cmd.get("skip") or 0)
    limit = abs(int(cmd.get("limit") or 0))
    docs = docs[skip:]
    if limit:
        docs = docs[:limit]
    batch = [_project(copy.deepcopy(d), cmd.get("projection")) for d in docs]
    return {"cursor": {"firstBatch": batch, "id": Int64(0), "ns": "%s.%s" % (db, cmd["find"])},
            "ok": 1.0}


def _write_error(index, err):
    out = {"index": index, "code": err.code, "errmsg": err.errmsg}
    if hasattr(err, "key_pattern"):
        out["keyPattern"] = err.key_pattern
        out["keyValue"] = err.key_value
    return out


def _run_writes(items, ordered, body):
    """Runs body(index, item) for each statement, collecting write errors the way the server
    reports them."""
    errors = []
    for i, item in enumerate(items):
        try:
            body(i, item)
        except CommandError as err:
            errors.append(_write_error(i, err))
            if ordered:
                break
    return errors


def _insert(server, cmd, db, conn_id, name):
    docs = cmd.get("documents")
    if not isinstance(docs, list) or not docs:
        raise bad_value("insert needs a nonempty documents array")
    coll = server.store.collection(db, cmd["insert"], create=True)
    n = 0

    def one(i, doc):
        nonlocal n
        doc = with_id_first(copy.deepcopy(doc))
        coll.check_unique(doc)
        coll.docs.append(doc)
        n += 1

    errors = _run_writes(docs, cmd.get("ordered", True), one)
    reply = {"n": n}
    if errors:
        reply["writeErrors"] = errors
    reply["ok"] = 1.0
    return reply


def _update(server, cmd, db, conn_id, name):
    updates = cmd.get("updates")
    if not isinstance(updates, list) or not updates:
        raise bad_value("update needs a nonempty updates array")
    coll = server.store.collection(db, cmd["update"], create=True)
    totals = {"n": 0, "nModified": 0}
    upserted = []

    def one(i, stmt):
        flt, u = stmt.get("q", {}), stmt.get("u")
        targets = [d for d in coll.docs if matches(d, flt)]
        if not stmt.get("multi"):
            targets = targets[:1]
        if not targets:
            if stmt.get("upsert"):
                doc = with_id_first(apply_update(upsert_seed(flt), u, is_insert=True))
                coll.check_unique(doc)
                coll.docs.append(doc)
                totals["n"] += 1
                upserted.append({"index": i, "_id": doc["_id"]})
            return
        for target in targets:
            new = apply_update(target, u, is_insert=False)
            coll.check_unique(new, ignore=target)
            totals["n"] += 1
            if not values_equal(new, target):
                totals["nModified"] += 1
                target.clear()
                target.update(new)

    errors = _run_writes(updates, cmd.get("ordered", True), one)
    reply = dict(totals)
    if upserted:
        reply["upserted"] = upserted
    if errors:
        reply["writeErrors"] = errors
    reply["ok"] = 1.0
    return reply


def _delete(server, cmd, db, conn_id, name):
    deletes = cmd.get("deletes")
    if not isinstance(deletes, list) or not deletes:
        raise bad_value("delete needs a nonempty deletes array")
    coll = server.store.collection(db, cmd["delete"], create=False)
    n = 0

    def one(i, stmt):
        nonlocal n
        if coll is None:
            return
        limit = int(stmt.get("limit", 0))
        if limit not in (0, 1):
            raise bad_value("The limit field in delete objects must be 0 or 1. Got %d" % limit)
        gone = [d for d in coll.docs if matches(d, stmt.get("q", {}))]
        if limit == 1:
            gone = gone[:1]
        ids = {id(d) for d in gone}
        coll.docs = [d for d in coll.docs if id(d) not in ids]
        n += len(gone)

    errors = _run_writes(deletes, cmd.get("ordered", True), one)
    reply = {"n": n}
    if errors:
        reply["writeErrors"] = errors
    reply["ok"] = 1.0
    return reply


COMMANDS = {
    "hello": _hello,
    "isMaster": _hello,
    "ismaster": _hello,
    "ping": _ping,
    "buildInfo": _build_info,
    "buildinfo": _build_info,
    "createIndexes": _create_indexes,
    "find": _find,
    "insert": _insert,
    "update": _update,
    "delete": _delete,
    "endSessions": _end_sessions,
}


# ---------------------------------------------------------------------------------------------
# Wire protocol.

def _cstring(data, pos):
    end = data.index(b"\x00", pos)
    return data[pos:end].decode("utf-8"), end + 1


def _doc_at(data, pos):
    (size,) = struct.unpack_from("<i", data, pos)
    if size < 5 or pos + size > len(data):
        raise ValueError("bad document length")
    return bson.decode(data[pos:pos + size], CODEC), pos + size


def parse_op_query(body):
    (flags,) = struct.unpack_from("<i", body, 0)
    ns, pos = _cstring(body, 4)
    pos += 8  # numberToSkip, numberToReturn
    query, pos = _doc_at(body, pos)
    if "$query" in query:
        query = query["$query"]
    db, _, coll = ns.partition(".")
    return db, coll, query


def parse_op_msg(body):
    (flags,) = struct.unpack_from("<I", body, 0)
    end = len(body) - (4 if flags & MSG_CHECKSUM_PRESENT else 0)
    pos = 4
    command = None
    sequences = []
    while pos < end:
        kind = body[pos]
        pos += 1
        if kind == 0:
            command, pos = _doc_at(body, pos)
        elif kind == 1:
            (size,) = struct.unpack_from("<i", body, pos)
            section_end = pos + size
            ident, doc_pos = _cstring(body, pos + 4)
            sequences.append((ident, bson.decode_all(body[doc_pos:section_end], CODEC)))
            pos = section_end
        else:
            raise ValueError("unknown OP_MSG section kind %d" % kind)
    if command is None:
        raise ValueError("OP_MSG without a body section")
    for ident, docs in sequences:
        command[ident] = docs
    return flags, command


def pack_op_reply(response_to, doc):
    payload = bson.encode(doc)
    body = struct.pack("<iqii", 0, 0, 0, 1) + payload
    return struct.pack("<iiii", 16 + len(body), next(_request_ids), response_to, OP_REPLY) + body


def pack_op_msg(response_to, doc):
    body = struct.pack("<I", 0) + b"\x00" + bson.encode(doc)
    return struct.pack("<iiii", 16 + len(body), next(_request_ids), response_to, OP_MSG) + body


class Handler(socketserver.BaseRequestHandler):
    def _read_exact(self, n):
        chunks = []
        while n:
            chunk = self.request.recv(min(n, 1 << 20))
            if not chunk:
                return None
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def handle(self):
        try:
            self._serve(next(_connection_ids))
        except OSError:
            pass  # the client went away

    def _serve(self, conn_id):
        server = self.server
        while True:
            header = self._read_exact(16)
            if header is None:
                return
            length, request_id, _, opcode = struct.unpack("<iiii", header)
            if length < 16 or length > MAX_MESSAGE_BYTES:
                server.note("connection %d: bad message length %d, closing" % (conn_id, length))
                return
            body = self._read_exact(length - 16)
            if body is None:
                return
            try:
                if opcode == OP_QUERY:
                    db, coll, command = parse_op_query(body)
                    if coll != "$cmd":
                        reply = {"ok": 0.0, "errmsg": "legacy OP_QUERY reads are not supported",
                                 "code": 352, "codeName": "UnsupportedOpQueryCommand"}
                    else:
                        reply = server.run_command("OP_QUERY", db, command, conn_id)
                    self.request.sendall(pack_op_reply(request_id, reply))
                elif opcode == OP_MSG:
                    flags, command = parse_op_msg(body)
                    db = command.get("$db", "admin")
                    reply = server.run_command("OP_MSG", db, command, conn_id)
                    if not flags & MSG_MORE_TO_COME:
                        self.request.sendall(pack_op_msg(request_id, reply))
                else:
                    server.note("connection %d: unsupported opcode %d, closing" % (conn_id, opcode))
                    return
            except (ValueError, BSONError, struct.error) as exc:
                server.note("connection %d: malformed message (%s), closing" % (conn_id, exc))
                return


class StandIn(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, log_path, sweep_secs):
        super().__init__(("127.0.0.1", port), Handler)
        self.store = Store(sweep_secs)
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def note(self, text):
        print("mongo stand-in: " + text, file=sys.stderr, flush=True)

    def log_command(self, op, db, command):
        if not self.log_path:
            return
        line = json_util.dumps({"op": op, "db": db, "command": command},
                               json_options=json_util.CANONICAL_JSON_OPTIONS)
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as out:
            out.write(line + "\n")

    def run_command(self, op, db, command, conn_id):
        self.log_command(op, db, command)
        if not command:
            return CommandError(9, "FailedToParse", "empty command").reply()
        name = next(iter(command))
        handler = COMMANDS.get(name)
        if handler is None:
            return CommandError(59, "CommandNotFound", "no such command: '%s'" % name).reply()
        try:
            with self.store.lock:
                self.store.maybe_sweep()
                return handler(self, command, db, conn_id, name)
        except CommandError as err:
            return err.reply()
        except (KeyError, TypeError, ValueError, OverflowError) as exc:
            return bad_value("cannot run %s: %s" % (name, exc)).reply()


def main():
    parser = argparse.ArgumentParser(description="In-memory MongoDB stand-in")
    parser.add_argument("--port", type=int, required=True, help="port on 127.0.0.1; 0 = free")
    parser.add_argument("--port-file", help="write the listening port here")
    parser.add_argument("--log", help="append each received command as a JSON line")
    parser.add_argument("--ttl-sweep-secs", type=float, default=60.0,
                        help="seconds between TTL sweeps (the real server uses 60)")
    args = parser.parse_args()

    server = StandIn(args.port, args.log, args.ttl_sweep_secs)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as out:
            out.write("%d\n" % port)
        os.replace(tmp, args.port_file)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.note("listening on 127.0.0.1:%d" % port)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
