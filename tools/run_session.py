#!/usr/bin/python3
"""The HTTP part of tools/run.sh: registers videos with a running server, has them processed,
shows their progress, then prints what a user does next.

Usage: run_session.py URL VIDEO...   (the API key in the environment, QUORVANE_API_KEY)

Each video is registered (a video registered before keeps its UUID); one that has a completed
job is not processed again, one with a waiting or running job is watched, any other gets a new
job. Progress comes from GET /api/v1/progress/UUID, the job's end from GET /api/v1/jobs; a
processed video is ready once its first sentence chunk can be read. Then the server address,
an `export` line with the key and three curl lines are printed, each run once with its answer.
Exits 0 when every video was processed, 1 otherwise.
"""

import json
import os
import shlex
import subprocess
import sys
import time
import urllib.error
import urllib.request

POLL_SECONDS = 1.0
JOB_TIMEOUT = 1800.0    # per run, generous: the machine may be shared and slow
READY_TIMEOUT = 600.0   # from a completed job to its first sentence chunk
ANSWER_CHARS = 600


class ApiError(Exception):
    pass


class Api:
    def __init__(self, url, key):
        self.url = url.rstrip("/")
        self.key = key

    def call(self, method, path, body=None, timeout=900):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        req.add_header("X-API-Key", self.key)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        except (urllib.error.URLError, OSError) as e:
            raise ApiError("%s %s: %s" % (method, path, e))

    def json(self, method, path, body=None):
        status, raw = self.call(method, path, body)
        if status != 200:
            raise ApiError("%s %s answered %d: %s" % (method, path, status,
                                                      raw.decode(errors="replace")[:300]))
        return json.loads(raw)


class Video:
    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        self.uuid = None
        self.job_id = None
        self.state = "registering"   # watching, ready, failed
        self.line = ""
        self.sentence = None
        self.earlier = False
        self.done_at = None


def jobs_by_id(api, statuses):
    out = {}
    page = 1
    while True:
        answer = api.json("GET", "/api/v1/jobs?status=%s&page=%d&page_size=100" % (statuses, page))
        for job in answer.get("jobs", []):
            out[job["id"]] = job
        if page * 100 >= answer.get("count", 0) or not answer.get("jobs"):
            return out
        page += 1


def register(api, video):
    answer = api.json("POST", "/api/v1/files/register", {"file_path": video.path})
    if not answer.get("success"):
        raise ApiError("%s was not registered: %s" % (video.path, answer.get("message")))
    video.uuid = answer["file_uuid"]
    return answer.get("already_exists", False)


def start(api, videos):
    """Picks each video's job: a live one, none when one completed, else a new one."""
    jobs = jobs_by_id(api, "pending,running,completed")
    for v in videos:
        mine = sorted((j for j in jobs.values() if j["uuid"] == v.uuid), key=lambda j: j["id"])
        live = [j for j in mine if j["status"] in ("pending", "running")]
        if live:
            v.job_id = live[-1]["id"]
            v.state = "watching"
        elif any(j["status"] == "completed" for j in mine):
            v.state = "processed"
            v.earlier = True
            v.done_at = time.monotonic()
        else:
            v.job_id = api.json("POST", "/api/v1/file/%s/process" % v.uuid, {})["job_id"]
            v.state = "watching"


def progress_line(api, v, job):
    if v.state == "watching":
        p = api.json("GET", "/api/v1/progress/" + v.uuid)
        running = [x["name"] for x in p.get("processors", []) if x.get("status") == "running"]
        status = job["status"] if job else "pending"
        text = "%3d%%  job %s" % (p.get("overall_progress", 0), status)
        if running:
            text += ", running: " + ", ".join(running)
        return text
    if v.state == "processed":
        return "processed, indexing"
    if v.state == "ready":
        return "ready (processed in an earlier run)" if v.earlier else "ready"
    return v.state


def first_sentence(api, v):
    status, raw = api.call("GET", "/api/v1/file/%s/chunk/0" % v.uuid)
    if status != 200:
        return None
    text = (json.loads(raw).get("text_content") or "").strip()
    return text or None


class Display:
    """One line per video: rewritten in place on a terminal, printed when it changes otherwise."""

    def __init__(self, videos):
        self.videos = videos
        self.tty = sys.stdout.isatty()
        self.shown = False
        width = max(len(v.name) for v in videos)
        self.fmt = "%-" + str(width) + "s  %s"

    def update(self):
        if self.tty:
            if self.shown:
                sys.stdout.write("\x1b[%dA" % len(self.videos))
            for v in self.videos:
                sys.stdout.write("\r\x1b[K" + self.fmt % (v.name, v.line) + "\n")
            self.shown = True
        else:
            for v in self.videos:
                if v.line != getattr(v, "printed", None):
                    print(self.fmt % (v.name, v.line))
                    v.printed = v.line
        sys.stdout.flush()


def watch(api, videos):
    display = Display(videos)
    deadline = time.monotonic() + JOB_TIMEOUT
    while True:
        jobs = jobs_by_id(api, "pending,running,completed,failed")
        for v in videos:
            job = jobs.get(v.job_id) if v.job_id is not None else None
            if v.state == "watching" and job and job["status"] in ("completed", "failed"):
                v.state = "processed" if job["status"] == "completed" else "failed"
                v.done_at = time.monotonic()
            if v.state == "processed":
                v.sentence = first_sentence(api, v)
                if v.sentence:
                    v.state = "ready"
                elif time.monotonic() - v.done_at > READY_TIMEOUT:
                    v.state = "ready"   # processed, but nothing was heard in it
            v.line = progress_line(api, v, job)
        display.update()
        if all(v.state in ("ready", "failed") for v in videos):
            return
        if time.monotonic() > deadline:
            raise ApiError("processing did not end within %d s" % JOB_TIMEOUT)
        time.sleep(POLL_SECONDS)


def answer_of(command):
    r = subprocess.run(["/bin/bash", "-c", command], capture_output=True, text=True, timeout=120)
    text = (r.stdout or r.stderr).strip().replace("\r", "")
    if len(text) > ANSWER_CHARS:
        text = text[:ANSWER_CHARS] + " ..."
    return text


def next_steps(url, videos):
    spoken = next((v for v in videos if v.sentence), None)
    first = spoken or next(v for v in videos if v.state == "ready")
    query = (spoken.sentence.rstrip(".!?") if spoken else "")
    search = json.dumps({"query": query, "uuid": first.uuid, "types": ["chunk"]})
    lines = [
        ("Find a spoken sentence by its text",
         "curl -sS -X POST %s/api/v1/search/universal -H 'Content-Type: application/json' -d %s"
         % (url, shlex.quote(search))),
        ("Read the first kilobyte of the video",
         "curl -sS -r 0-1023 -o /dev/null -D - %s/api/v1/file/%s/video" % (url, first.uuid)),
        ("List the identities",
         "curl -sS -H \"X-API-Key: $QUORVANE_API_KEY\" %s/api/v1/identities" % url),
    ]
    print()
    print("Quorvane is running at %s" % url)
    print("The API key of this run (shown only here):")
    print("    export QUORVANE_API_KEY=%s" % os.environ["QUORVANE_API_KEY"])
    for v in videos:
        print("%s: %s  %s" % (v.name, v.uuid, v.state))
    for title, command in lines:
        print()
        print("# " + title)
        print(command)
        print(answer_of(command))
    sys.stdout.flush()


def main():
    if len(sys.argv) < 3 or "QUORVANE_API_KEY" not in os.environ:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    url = sys.argv[1]
    api = Api(url, os.environ["QUORVANE_API_KEY"])
    videos = [Video(p) for p in sys.argv[2:]]
    try:
        for v in videos:
            again = register(api, v)
            print("%s: %s %s" % (v.name, "registered before as" if again else "registered as", v.uuid))
        sys.stdout.flush()
        start(api, videos)
        watch(api, videos)
        failed = [v.name for v in videos if v.state != "ready"]
        if failed:
            raise ApiError("processing failed for %s (see the worker log)" % ", ".join(failed))
        next_steps(url, videos)
    except ApiError as e:
        print("run: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
