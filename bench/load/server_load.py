#!/usr/bin/python3
"""A bounded load test of a running API server, on loopback only: holds IDLE kept-alive
connections open while STREAMERS clients read 1 MiB byte ranges of one video and SEARCHERS
clients run text searches, for SECONDS seconds, then checks that every idle connection is still
open. Prints the figures; exits 1 on any error.

    server_load.py PORT VIDEO_UUID [--idle 1000] [--streamers 32] [--searchers 32] [--seconds 20]
"""

import argparse
import http.client
import json
import random
import resource
import socket
import sys
import threading
import time

RANGE = 1024 * 1024
MAX_REQUESTS_PER_CLIENT = 200_000  # a bound besides the time


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100.0 * len(values)))]


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.latencies = []
        self.bytes = 0
        self.errors = []

    def ok(self, seconds, nbytes=0):
        with self.lock:
            self.latencies.append(seconds)
            self.bytes += nbytes

    def fail(self, what):
        with self.lock:
            self.errors.append(what)


def open_idle(port, uuid, n):
    """N connections, each kept alive after one small answer (the first byte of the video)."""
    conns = []
    request = ("GET /api/v1/file/%s/video HTTP/1.1\r\nHost: load\r\nRange: bytes=0-0\r\n\r\n" % uuid).encode()
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("an idle connection was closed before its first answer")
            answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 206 "):
            raise RuntimeError("the first answer of an idle connection: %r" % head[:80])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            body += s.recv(4096)
        s.setblocking(False)
        conns.append(s)
    return conns


def still_open(s):
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def streamer(port, uuid, size, deadline, tally):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for _ in range(MAX_REQUESTS_PER_CLIENT):
        if time.monotonic() >= deadline:
            break
        first = random.randrange(0, max(1, size - RANGE))
        started = time.monotonic()
        try:
            conn.request("GET", "/api/v1/file/%s/video" % uuid, headers={"Range": "bytes=%d-%d" % (first, first + RANGE - 1)})
            r = conn.getresponse()
            body = r.read()
            if r.status != 206 or len(body) != min(RANGE, size - first):
                tally.fail("stream: %d with %d bytes" % (r.status, len(body)))
                continue
            tally.ok(time.monotonic() - started, len(body))
        except Exception as e:  # noqa: BLE001 - every failure is counted
            tally.fail("stream: %s" % e)
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.close()


def searcher(port, uuid, words, deadline, tally):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for _ in range(MAX_REQUESTS_PER_CLIENT):
        if time.monotonic() >= deadline:
            break
        body = json.dumps({"query": random.choice(words), "uuid": uuid, "types": ["chunk"]})
        started = time.monotonic()
        try:
            conn.request("POST", "/api/v1/search/universal", body=body, headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            answer = r.read()
            if r.status != 200:
                tally.fail("search: %d %r" % (r.status, answer[:100]))
                continue
            tally.ok(time.monotonic() - started, len(answer))
        except Exception as e:  # noqa: BLE001
            tally.fail("search: %s" % e)
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.close()


def video_size(port, uuid):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("HEAD", "/api/v1/file/%s/video" % uuid)
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        raise RuntimeError("HEAD of the video answered %d" % r.status)
    return int(r.getheader("content-length"))


def report(name, tally, seconds):
    lat = tally.latencies
    print("%-7s %7d requests  %8.1f/s  p50 %6.1f ms  p99 %7.1f ms  max %7.1f ms  %8.1f MB/s  errors %d"
          % (name, len(lat), len(lat) / seconds, percentile(lat, 50) * 1e3, percentile(lat, 99) * 1e3,
             max(lat, default=0) * 1e3, tally.bytes / seconds / 1e6, len(tally.errors)))
    for e in tally.errors[:5]:
        print("    %s" % e)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("uuid")
    p.add_argument("--idle", type=int, default=1000)
    p.add_argument("--streamers", type=int, default=32)
    p.add_argument("--searchers", type=int, default=32)
    p.add_argument("--seconds", type=float, default=20)
    a = p.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    size = video_size(a.port, a.uuid)
    started = time.monotonic()
    idle = open_idle(a.port, a.uuid, a.idle)
    print("%d idle connections open in %.1f s" % (len(idle), time.monotonic() - started))

    streams, searches = Tally(), Tally()
    deadline = time.monotonic() + a.seconds
    words = ["test", "pattern", "video", "colour", "speech", "hello world"]
    threads = [threading.Thread(target=streamer, args=(a.port, a.uuid, size, deadline, streams))
               for _ in range(a.streamers)]
    threads += [threading.Thread(target=searcher, args=(a.port, a.uuid, words, deadline, searches))
                for _ in range(a.searchers)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ran = time.monotonic() - began

    closed = sum(0 if still_open(s) else 1 for s in idle)
    for s in idle:
        s.close()
    print("%d streamers and %d searchers for %.1f s beside %d idle connections:" % (a.streamers, a.searchers, ran, a.idle))
    report("stream", streams, ran)
    report("search", searches, ran)
    print("idle connections closed by the server: %d of %d" % (closed, a.idle))
    failed = streams.errors or searches.errors or closed or not streams.latencies or not searches.latencies
    print("FAILED" if failed else "no error")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
