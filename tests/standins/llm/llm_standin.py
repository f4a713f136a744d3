#!/usr/bin/python3
"""Stand-in for the text-embedding server and the chat-completion server, for tests and local runs.

Endpoints (matched by the end of the path, so any path prefix may come before them):

  POST .../api/embeddings         Ollama form: {"model", "prompt"} -> {"embedding": [...]}
  POST .../v1/embeddings          OpenAI form: {"input", "model"} -> {"data": [{"embedding"}]}
  POST .../v1/chat/completions    OpenAI chat: {"model", "messages", ...} -> {"choices": [...]}
  POST .../api/generate           Ollama generate: {"model", "prompt", ...}
                                  -> {"model", "response", "done": true}
  GET  /_control                  the current defaults
  POST /_control                  change defaults: a JSON object of the switches below

Embedding vectors are deterministic: hashed word features of the text (the prefixes
"search_query: " and "search_document: " left out, letters folded to lower case, each CJK
character a word of its own), normalised to length 1. Equal texts give equal vectors; texts
sharing words are closer (cosine) than texts sharing none.

Switches, as command-line defaults (--dim 768 ...), through /_control, or per request as path
segments "key=value" anywhere before the endpoint (values percent-decoded), for example
  http://127.0.0.1:PORT/status=500/body=boom/api/embeddings
    dim=N        vector length (default 768)
    status=N     answer every request with status N and the error body
    body=TEXT    the error body (default: a JSON error object of the endpoint's form)
    delay=SECS   wait this long before answering
    data=empty   OpenAI embeddings: "data": []     data=double: two elements (the second
                 the vector of the reversed text)   data=none: no "data" key at all
    embedding=none  Ollama embeddings: no "embedding" key
    reply=TEXT   the chat answer's content (default: a small 5W1H JSON object)
    choices=empty   chat: "choices": []             choices=none: no "choices" key
    response=TEXT   generate: the answer's "response" (default "stand-in response")
Other path segments (a test's own tag, ":1143" to pick the OpenAI form) are ignored.

With --log every request is appended to a JSON lines file before it is answered:
  {"method", "path" (raw), "headers" (lower-case names), "body", "json", "status"}

Usage: llm_standin.py [--port N] [--port-file FILE] [--log FILE] [--dim N] [--reply TEXT]
                      [--response TEXT] [--status N] [--body TEXT] [--delay SECS]
"""

import argparse
import hashlib
import json
import math
import os
import re
import sys
import threading
import time
from urllib.parse import unquote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common.http_standin import LoggingHandler, Server, serve  # noqa: E402

DEFAULT_REPLY = json.dumps({
    "who": "a presenter",
    "what": "introduces the topic",
    "where": "a studio",
    "when": "daytime",
    "why": "to inform viewers",
    "how": "speaking to the camera",
    "summary": "A presenter introduces the topic in a studio.",
})

PREFIXES = ("search_query: ", "search_document: ")
WORD = re.compile(r"[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af]|[^\W_]+")
ENDPOINTS = ("/api/embeddings", "/v1/embeddings", "/v1/chat/completions", "/api/generate")
DEFAULT_RESPONSE = "stand-in response"


def words(text):
    for p in PREFIXES:
        if text.startswith(p):
            text = text[len(p):]
            break
    return WORD.findall(text.lower())


def embed(text, dim):
    vector = [0.0] * dim
    tokens = words(text)
    for token in tokens:
        digest = hashlib.sha256(token.encode("utf-8")).digest()
        index = int.from_bytes(digest[:8], "little") % dim
        vector[index] += 1.0 if digest[8] & 1 else -1.0
    norm = math.sqrt(sum(v * v for v in vector))
    if norm == 0.0:
        vector[0] = 1.0  # no words: still a unit vector
        return vector
    return [round(v / norm, 6) for v in vector]


class Handler(LoggingHandler):
    server_version = "llm-standin"

    def _switches(self, path):
        with self.server.lock:
            sw = dict(self.server.defaults)
        for segment in path.split("/"):
            if "=" in segment:
                key, value = segment.split("=", 1)
                sw[unquote(key)] = unquote(value)
        return sw

    def do_GET(self):
        raw = b""
        if self._raw_path().split("?", 1)[0] == "/_control":
            with self.server.lock:
                doc = dict(self.server.defaults)
            self._log(raw, None, 200)
            self._send(200, json.dumps(doc))
            return
        self._log(raw, None, 404)
        self._send(404, json.dumps({"error": "not found"}))

    def do_POST(self):
        raw = self._read_body()
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = None
        path = self._raw_path().split("?", 1)[0]

        if path == "/_control":
            if not isinstance(parsed, dict):
                self._log(raw, parsed, 400)
                self._send(400, json.dumps({"error": "a JSON object of switches is required"}))
                return
            with self.server.lock:
                for key, value in parsed.items():
                    self.server.defaults[key] = str(value)
                doc = dict(self.server.defaults)
            self._log(raw, parsed, 200)
            self._send(200, json.dumps(doc))
            return

        endpoint = next((e for e in ENDPOINTS if path.endswith(e)), None)
        if endpoint is None:
            self._log(raw, parsed, 404)
            self._send(404, json.dumps({"error": "not found: %s" % path}))
            return
        sw = self._switches(path[: -len(endpoint)])
        status, body = self._answer(endpoint, parsed, sw)
        self._log(raw, parsed, status)
        delay = float(sw.get("delay") or 0)
        if delay > 0:
            time.sleep(delay)
        self._send(status, body)

    def _answer(self, endpoint, req, sw):
        forced = int(sw.get("status") or 0)
        if forced:
            if "body" in sw:
                return forced, sw["body"]
            if endpoint in ("/api/embeddings", "/api/generate"):
                return forced, json.dumps({"error": "stand-in error"})
            return forced, json.dumps({"error": {"message": "stand-in error",
                                                 "type": "server_error"}})
        dim = int(sw.get("dim") or 768)
        if endpoint == "/api/embeddings":
            if not isinstance(req, dict) or not isinstance(req.get("prompt"), str) \
                    or not isinstance(req.get("model"), str):
                return 400, json.dumps({"error": "model and prompt are required"})
            if sw.get("embedding") == "none":
                return 200, json.dumps({"model": req["model"]})
            return 200, json.dumps({"embedding": embed(req["prompt"], dim)})
        if endpoint == "/v1/embeddings":
            if not isinstance(req, dict) or not isinstance(req.get("input"), str) \
                    or not isinstance(req.get("model"), str):
                return 400, json.dumps({"error": {"message": "input and model are required",
                                                  "type": "invalid_request_error"}})
            text = req["input"]
            data = [{"object": "embedding", "index": 0, "embedding": embed(text, dim)}]
            mode = sw.get("data")
            if mode == "empty":
                data = []
            elif mode == "double":
                data.append({"object": "embedding", "index": 1,
                             "embedding": embed(" ".join(reversed(words(text))) + " x", dim)})
            doc = {"object": "list", "model": req["model"],
                   "usage": {"prompt_tokens": len(words(text)), "total_tokens": len(words(text))}}
            if mode != "none":
                doc["data"] = data
            return 200, json.dumps(doc)
        if endpoint == "/api/generate":
            if not isinstance(req, dict) or not isinstance(req.get("prompt"), str) \
                    or not isinstance(req.get("model"), str):
                return 400, json.dumps({"error": "model and prompt are required"})
            return 200, json.dumps({"model": req["model"],
                                    "response": sw.get("response", DEFAULT_RESPONSE),
                                    "done": True})
        # chat completions
        if not isinstance(req, dict) or not isinstance(req.get("messages"), list):
            return 400, json.dumps({"error": {"message": "messages are required",
                                              "type": "invalid_request_error"}})
        reply = sw.get("reply", DEFAULT_REPLY)
        doc = {"id": "chatcmpl-standin", "object": "chat.completion", "created": int(time.time()),
               "model": req.get("model"),
               "usage": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}}
        mode = sw.get("choices")
        if mode == "empty":
            doc["choices"] = []
        elif mode != "none":
            doc["choices"] = [{"index": 0, "finish_reason": "stop",
                               "message": {"role": "assistant", "content": reply}}]
        return 200, json.dumps(doc)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--dim", type=int, default=768)
    parser.add_argument("--reply")
    parser.add_argument("--response")
    parser.add_argument("--status", type=int)
    parser.add_argument("--body")
    parser.add_argument("--delay", type=float)
    args = parser.parse_args()

    server = Server(args.port, Handler, args.log)
    server.lock = threading.Lock()
    defaults = {"dim": str(args.dim)}
    if args.reply is not None:
        defaults["reply"] = args.reply
    if args.response is not None:
        defaults["response"] = args.response
    if args.status:
        defaults["status"] = str(args.status)
    if args.body is not None:
        defaults["body"] = args.body
    if args.delay:
        defaults["delay"] = str(args.delay)
    server.defaults = defaults
    return serve(server, args.port_file)


if __name__ == "__main__":
    sys.exit(main())
