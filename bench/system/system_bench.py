#!/usr/bin/env python3
"""Benchmarks of the running system, each measured side by side with its anchor in one run.

Run by tools/bench.sh, which builds the programs, starts the services and exports their
settings; see its header for the options. Every table prints its figures and the ratios to the
anchor, with the target; --json-out writes all of them as one JSON document.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MIB = 1048576


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_http(url, limit=60.0, proc=None):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{url}: the program ended with {proc.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                r.read()
                return
        except urllib.error.HTTPError:
            return  # answering at all is enough
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing answers on {url} after {limit}s")


def stop_process(proc, limit=20.0):
    """Ends a process this script started (by its own pid only)."""
    if proc is None or proc.poll() is not None:
        return
    if proc.pid <= 1:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def ff(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], check=True)


def ratio(a, b):
    return a / b if b else float("nan")


# Put before every table's title while a table runs once per build (--baseline): "before (REV): ".
TITLE_PREFIX = ""


def print_table(title, header, rows, notes=()):
    title = TITLE_PREFIX + title
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(header)]
    line = "  ".join(f"{{:>{w}}}" for w in widths)
    print()
    print(title)
    print(line.format(*header))
    for r in rows:
        print(line.format(*r))
    for n in notes:
        print(n)
    sys.stdout.flush()


class Quorvane:
    """The workbench program: its API server, worker and key command, on the exported services."""

    def __init__(self, build, work):
        self.build = build
        self.program = os.path.join(build, "quorvane_playground")
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.env = dict(os.environ)
        self.output_dir = os.path.join(work, "output")
        self.upload_dir = os.path.join(work, "upload")
        os.makedirs(self.output_dir, exist_ok=True)
        os.makedirs(self.upload_dir, exist_ok=True)
        self.env.update({
            "QUORVANE_OUTPUT_DIR": self.output_dir,
            "QUORVANE_SFTP_ROOT": self.upload_dir,
            "QUORVANE_LOG": "warn",
        })
        self.server = None
        self.port = None
        self.key = None

    def run(self, *args, **kw):
        return subprocess.run([self.program, *args], env=self.env, capture_output=True, text=True, **kw)

    def api_key(self):
        if self.key is None:
            r = self.run("api-key", "create", "bench")
            m = re.search(r"API Key:\s+(\S+)", r.stdout)
            if r.returncode != 0 or not m:
                raise RuntimeError(f"api-key create failed: {r.stdout}{r.stderr}")
            self.key = m.group(1)
        return self.key

    def start_server(self, settings=None):
        """The API server, its environment changed by `settings` (a value None unsets)."""
        env = dict(self.env)
        for k, v in (settings or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        self.port = free_port()
        self.server_log = open(os.path.join(self.work, "server.log"), "ab")
        self.server = subprocess.Popen([self.program, "server", "--port", str(self.port)], env=env,
                                       stdin=subprocess.DEVNULL, stdout=self.server_log,
                                       stderr=subprocess.STDOUT)
        wait_http(f"http://127.0.0.1:{self.port}/health", proc=self.server)
        return self.port

    def stop_server(self):
        stop_process(self.server)
        self.server = None
        if getattr(self, "server_log", None) is not None:
            self.server_log.close()
            self.server_log = None

    def request(self, method, path, body=None, timeout=600):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        req.add_header("X-API-Key", self.api_key())
        if data is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")

    def register(self, path):
        return self.request("POST", "/api/v1/files/register", {"file_path": path})


# ---------------------------------------------------------------- streaming

NGINX_CONF = """\
worker_processes {workers};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    types {{ video/mp4 mp4; }}
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""


def make_big_video(path, size_mb):
    """A real MP4 of about size_mb MB (ffmpeg stops writing at the size)."""
    if os.path.exists(path) and os.path.getsize(path) >= size_mb * 1000 * 1000 * 0.9:
        return
    ff("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-c:v", "mpeg4", "-q:v", "1",
       "-g", "30", "-fs", str(size_mb * 1000 * 1000), "-t", "3600", path)


def run_wrk(url, connections, duration, env):
    threads = min(connections, 4)
    r = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{duration}s",
                        "--timeout", "10s", "-s", os.path.join(HERE, "stream_range.lua"), url],
                       env=env, capture_output=True, text=True)
    m = re.search(r"BENCH requests=(\d+) bytes=(\d+) errors_status=(\d+) duration_us=(\d+) "
                  r"p50_us=(\d+) p99_us=(\d+)", r.stdout)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"wrk failed: {r.stdout}{r.stderr}")
    requests, nbytes, bad, dur_us, p50, p99 = (int(x) for x in m.groups())
    socket_errors = re.search(r"Socket errors: (.*)", r.stdout)
    secs = dur_us / 1e6
    return {
        "requests": requests,
        "non_2xx": bad,
        "socket_errors": socket_errors.group(1) if socket_errors else "",
        "duration_s": secs,
        "rps": requests / secs,
        "mb_s": (requests - bad) * MIB / 1e6 / secs,
        "p50_ms": p50 / 1000.0,
        "p99_ms": p99 / 1000.0,
    }


def merge_wrk(runs):
    """One figure of several runs of one side: rates over the summed time, latencies averaged."""
    requests = sum(r["requests"] for r in runs)
    bad = sum(r["non_2xx"] for r in runs)
    secs = sum(r["duration_s"] for r in runs)
    return {
        "requests": requests,
        "non_2xx": bad,
        "socket_errors": "; ".join(r["socket_errors"] for r in runs if r["socket_errors"]),
        "duration_s": secs,
        "rps": requests / secs,
        "mb_s": (requests - bad) * MIB / 1e6 / secs,
        "p50_ms": sum(r["p50_ms"] for r in runs) / len(runs),
        "p99_ms": sum(r["p99_ms"] for r in runs) / len(runs),
        "runs": len(runs),
    }


# The API server's I/O thread count (its default: one per CPU this process may run on).
IO_THREADS = "QUORVANE_HTTP_IO_THREADS"


def cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def bench_streaming(args, q, work, before=None):
    """Two groups of cells: nginx with --nginx-workers workers against the API server with as many
    I/O threads, and nginx as users run it (worker_processes auto) against the API server with its
    default I/O threads. With a baseline, its server runs each cell beside the current one."""
    video_dir = os.path.join(work, "stream")
    os.makedirs(video_dir, exist_ok=True)
    os.chmod(work, 0o755)
    os.chmod(video_dir, 0o755)
    video = os.path.join(video_dir, "big.mp4")
    log(f"streaming: making a {args.stream_mb} MB video")
    make_big_video(video, args.stream_mb)
    os.chmod(video, 0o644)
    size = os.path.getsize(video)

    # The workbench's register (probe and row, no scripts); it writes its probe file into cwd.
    reg = q.run("register", video, cwd=work)
    m = re.search(r"UUID:\s+([0-9a-f]{32})", reg.stdout)
    if reg.returncode != 0 or not m:
        raise RuntimeError(f"register of the video failed: {reg.stdout}{reg.stderr}")
    uuid = m.group(1)
    servers = [("quorvane", q)] + ([("before", before)] if before else [])
    # The page cache holds the file before any side is timed.
    with open(video, "rb") as f:
        while f.read(16 * MIB):
            pass

    groups = [(str(args.nginx_workers), {IO_THREADS: str(args.nginx_workers)}, args.connections),
              ("auto", {IO_THREADS: None}, args.auto_connections)]
    half = max(1, args.duration // 2)
    results = []
    for workers, settings, connections in groups:
        if not connections:
            continue
        nginx_dir = os.path.join(work, f"nginx-{workers}")
        os.makedirs(nginx_dir, exist_ok=True)
        nginx_port = free_port()
        conf = os.path.join(nginx_dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=workers, dir=nginx_dir, port=nginx_port, root=video_dir))
        nginx = subprocess.Popen(["nginx", "-p", nginx_dir, "-c", conf], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_http(f"http://127.0.0.1:{nginx_port}/big.mp4", proc=nginx)
            sides = {"nginx": (nginx_port, "/big.mp4", "")}
            for name, server in servers:
                server.start_server(settings)
                sides[name] = (server.port, f"/api/v1/file/{uuid}/video", server.api_key())

            def wrk(side, conns, secs):
                port, path, k = sides[side]
                env = dict(os.environ, BENCH_PATH=path, BENCH_FILE_SIZE=str(size), BENCH_API_KEY=k)
                return run_wrk(f"http://127.0.0.1:{port}{path}", conns, secs, env)

            # An untimed run per side first: connections, pools and caches warm on every side
            # before any cell counts.
            for side in sides:
                wrk(side, max(connections), 2)
            # Each cell is two half-length runs per side in the order quorvane, (before,) nginx,
            # nginx, (before,) quorvane, so load from elsewhere on the machine that drifts during
            # a cell falls on every side alike.
            names = [name for name, _ in servers]
            for conns in connections:
                row = {"nginx_workers": workers, "io_threads": settings[IO_THREADS] or "default",
                       "connections": conns}
                runs = {side: [] for side in sides}
                for side in names + ["nginx", "nginx"] + names[::-1]:
                    log(f"streaming: {side}, nginx workers {workers}, {conns} connection(s), {half}s")
                    runs[side].append(wrk(side, conns, half))
                for side in sides:
                    row[side] = merge_wrk(runs[side])
                    if row[side]["non_2xx"]:
                        raise RuntimeError(f"{side}: {row[side]['non_2xx']} answers were not 206")
                results.append(row)
        finally:
            for _, server in servers:
                server.stop_server()
            stop_process(nginx)

    def cells(side):
        out = []
        for r in results:
            c = {k: r[k] for k in ("nginx_workers", "io_threads", "connections", "nginx")}
            c["quorvane"] = r[side]
            c["throughput_x"] = ratio(r[side]["mb_s"], r["nginx"]["mb_s"])
            c["p99_x"] = ratio(r[side]["p99_ms"], r["nginx"]["p99_ms"])
            out.append(c)
        return out

    def met(c):
        return c["throughput_x"] >= 0.9 and c["p99_x"] <= 2.0

    after = cells("quorvane")
    prior = cells("before") if before else None
    rows = []
    for i, c in enumerate(after):
        n = c["nginx"]
        workers = f"auto ({cpu_count()})" if c["nginx_workers"] == "auto" else c["nginx_workers"]
        row = [workers, c["io_threads"], c["connections"], f"{n['mb_s']:.0f}"]
        if prior:
            b = prior[i]
            row += [f"{b['quorvane']['mb_s']:.0f}", f"{b['throughput_x']:.2f}"]
        row += [f"{c['quorvane']['mb_s']:.0f}", f"{c['throughput_x']:.2f}", f"{n['p99_ms']:.2f}"]
        if prior:
            row += [f"{b['quorvane']['p99_ms']:.2f}", f"{b['p99_x']:.2f}"]
        row += [f"{c['quorvane']['p99_ms']:.2f}", f"{c['p99_x']:.2f}"]
        if prior:
            row.append("met" if met(b) else "MISSED")
        row.append("met" if met(c) else "MISSED")
        rows.append(row)
    header = ["nginx workers", "q I/O threads", "conns", "nginx MB/s"]
    if prior:
        header += ["before MB/s", "before x"]
    header += ["q MB/s", "MB/s x", "nginx p99 ms"]
    if prior:
        header += ["before p99 ms", "before p99 x"]
    header += ["q p99 ms", "p99 x"]
    if prior:
        header.append("before target")
    header.append("target")
    notes = ["target: MB/s x >= 0.90 and p99 x <= 2.00",
             f"q I/O threads: the API server's {IO_THREADS}; default: its own choice (one per CPU)"]
    if prior:
        notes.append(f"before: the baseline {args.baseline_rev}'s server in the same cells (a baseline without "
                     f"the {IO_THREADS} setting runs its built-in count)")
    print_table(
        f"Streaming: 1 MiB ranges of a {size / 1e6:.0f} MB video, GET /api/v1/file/:file_uuid/video "
        f"vs nginx (sendfile), wrk {2 * half}s per side and cell (two runs each, alternating)",
        header, rows, notes)

    def doc(cs):
        return {"file_bytes": size, "range_bytes": MIB, "duration_s": args.duration,
                "nginx_workers": args.nginx_workers, "cpus": cpu_count(), "rows": cs}
    return (doc(after), doc(prior)) if before else doc(after)


# ---------------------------------------------------------------- registration

def make_small_video(path):
    """320x240, 25 fps, 3 s: three colours (two cuts) and a tone, like the test fixtures."""
    ff("-f", "lavfi", "-i", "color=c=red:s=320x240:r=25:d=1", "-f", "lavfi",
       "-i", "color=c=lime:s=320x240:r=25:d=1", "-f", "lavfi", "-i", "color=c=blue:s=320x240:r=25:d=1",
       "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=3",
       "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-map", "3:a",
       "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path)


def copies(source, directory, count):
    os.makedirs(directory, exist_ok=True)
    out = []
    for i in range(count):
        p = os.path.join(directory, f"clip_{i:03d}.mp4")
        shutil.copyfile(source, p)
        out.append(p)
    return out


def timed(argv):
    t = time.monotonic()
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(f"{argv[:2]} failed: {r.stderr.decode(errors='replace')[-400:]}")
    return time.monotonic() - t


def anchor_registration(path, out_dir, name):
    """What registration must spend anyway: ffprobe as the system runs it, then its two scripts
    on the same file, each timed alone."""
    python = os.path.join(ROOT, "venv", "bin", "python")
    scripts = os.path.join(ROOT, "scripts")
    probe = timed(["ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path])
    cut = timed([python, os.path.join(scripts, "cut_processor.py"), path, os.path.join(out_dir, name + ".cut.json")])
    scene = timed([python, os.path.join(scripts, "scene_classifier.py"), path,
                   os.path.join(out_dir, name + ".scene.json"), "--sample-interval", "2"])
    return probe, cut + scene


def bench_registration(args, q, work, before=None):
    base = os.path.join(work, "register")
    os.makedirs(base, exist_ok=True)
    source = os.path.join(base, "source.mp4")
    make_small_video(source)
    # A set of the same files for every side (the endpoint, the baseline's, the anchor), so that
    # none finds another's rows or result files.
    sides = [("after", q)] + ([("before", before)] if before else [])
    served = {name: copies(source, os.path.join(base, f"served-{name}"), args.reg_videos) for name, _ in sides}
    alone = copies(source, os.path.join(base, "alone"), args.reg_videos)
    anchor_out = os.path.join(base, "anchor_output")
    os.makedirs(anchor_out, exist_ok=True)
    probe_s, scripts_s = [], []
    endpoint_s = {name: [] for name, _ in sides}
    try:
        for _, server in sides:
            server.start_server()
            server.api_key()
        # One file each way in turn, so a change in the machine's load falls on every side alike.
        for i in range(args.reg_videos):
            p, sc = anchor_registration(alone[i], anchor_out, f"clip_{i:03d}")
            probe_s.append(p)
            scripts_s.append(sc)
            for name, server in (sides if i % 2 == 0 else sides[::-1]):
                t = time.monotonic()
                r = server.register(served[name][i])
                endpoint_s[name].append(time.monotonic() - t)
                if not r.get("success") or r.get("already_exists"):
                    raise RuntimeError(f"registration of {served[name][i]} ({name}) failed: {r}")
            if i % 10 == 9:
                log(f"registration: {i + 1} of {args.reg_videos}")
    finally:
        for _, server in sides:
            server.stop_server()
    anchor_total = sum(probe_s) + sum(scripts_s)
    n = args.reg_videos

    def result(name):
        total = sum(endpoint_s[name])
        overhead = ratio(total - anchor_total, anchor_total)
        return {"videos": n, "ffprobe_s": probe_s, "scripts_s": scripts_s, "endpoint_s": endpoint_s[name],
                "anchor_total_s": anchor_total, "endpoint_total_s": total, "overhead": overhead}

    results = {name: result(name) for name, _ in sides}
    rows = []
    for name, _ in sides[::-1]:
        r = results[name]
        label = f"before ({args.baseline_rev})" if name == "before" else ("after" if before else "")
        rows.append(([label] if before else []) +
                    [n, f"{sum(probe_s) / n * 1000:.1f}", f"{sum(scripts_s) / n * 1000:.1f}",
                     f"{anchor_total / n * 1000:.1f}", f"{r['endpoint_total_s'] / n * 1000:.1f}",
                     f"{ratio(r['endpoint_total_s'], anchor_total):.3f}", f"{r['overhead'] * 100:+.1f}%",
                     "met" if r["overhead"] < 0.10 else "MISSED"])
    print_table(
        "Registration: POST /api/v1/files/register of small videos (320x240, 3 s) vs ffprobe alone "
        "plus the two registration scripts alone, mean ms per video",
        (["build"] if before else []) +
        ["videos", "ffprobe", "scripts", "anchor", "endpoint", "x", "overhead", "target"],
        rows, ["target: overhead < 10% above ffprobe + scripts"] +
        (["before and after register the files in turn, one file each, beside the same anchor"] if before else []))
    return (results["after"], results["before"]) if before else results["after"]


# ---------------------------------------------------------------- search

def bench_search(args, q, work):
    q.start_server()
    try:
        r = subprocess.run([os.path.join(args.build, "bench", "quorvane_search_bench"), "--url",
                            f"http://127.0.0.1:{q.port}", "--key", q.api_key(), "--sizes", args.search_sizes,
                            "--videos", str(args.search_videos), "--iterations", str(args.search_iterations)],
                           env=q.env, stdout=subprocess.PIPE, text=True)
    finally:
        q.stop_server()
    if r.returncode != 0:
        raise RuntimeError("quorvane_search_bench failed")
    doc = json.loads(r.stdout)
    results = doc["text"]
    rows = []
    for x in results:
        x["p50_x"] = ratio(x["endpoint_p50_ms"], x["bare_p50_ms"])
        x["p99_x"] = ratio(x["endpoint_p99_ms"], x["bare_p99_ms"])
        x["connect_p50_x"] = ratio(x["connect_p50_ms"], x["bare_p50_ms"])
        rows.append((x["chunks"], x["chunks_per_video"], x["matches"], x["iterations"], f"{x['bare_p50_ms']:.2f}",
                     f"{x['endpoint_p50_ms']:.2f}", f"{x['p50_x']:.2f}", f"{x['bare_p99_ms']:.2f}",
                     f"{x['endpoint_p99_ms']:.2f}", f"{x['p99_x']:.2f}", f"{x['connect_p50_ms']:.2f}",
                     f"{x['connect_p50_x']:.2f}",
                     "met" if x["p50_x"] <= 1.3 and x["p99_x"] <= 1.3 and
                     (x["chunks"] < 1000000 or x["endpoint_p50_ms"] <= 15) else "MISSED"))
    notes = ["target: endpoint <= 1.30x the bare statement at p50 and p99; at 1M chunks also "
             "endpoint p50 <= 15 ms",
             "the ILIKE predicates read their trigram indexes (db/schema.sql)",
             "new conn: the bare statement on a new connection each time (what a store of its own "
             "per request cost; the endpoint uses the server's pool)"]
    notes += growth_notes(results)
    print_table(
        f"Search (text): POST /api/v1/search/universal (chunks of one video) vs its statement bare "
        f"through libpqxx, first page (20 rows), ms",
        ("chunks", "per video", "matches", "queries", "bare p50", "endpoint p50", "p50 x", "bare p99",
         "endpoint p99", "p99 x", "new conn p50", "new conn x", "target"), rows, notes)

    semantic = doc["semantic"]
    rows = []
    for x in semantic:
        x["p50_x"] = ratio(x["endpoint_p50_ms"], x["bare_p50_ms"])
        x["p99_x"] = ratio(x["endpoint_p99_ms"], x["bare_p99_ms"])
        rows.append((x["chunks"], x["scenes_per_video"], x["iterations"], f"{x['bare_p50_ms']:.2f}",
                     f"{x['endpoint_p50_ms']:.2f}", f"{x['p50_x']:.2f}", f"{x['bare_p99_ms']:.2f}",
                     f"{x['endpoint_p99_ms']:.2f}", f"{x['p99_x']:.2f}", f"{x['embed_p50_ms']:.2f}",
                     "met" if x["p50_x"] <= 1.3 and x["p99_x"] <= 1.3 else "MISSED"))
    notes = ["target: endpoint <= 1.30x the bare statements at p50 and p99",
             "bare: the scene ranking by cosine distance to the query's vector (768 values; scenes "
             "ranked by their best sentence) and the page's children, on one open connection",
             "embed p50: the endpoint's call to the embedding server for the query's vector, alone",
             "every sentence's vector is read and compared: the vector type has no index here (a "
             "sequential pass over the video's scenes and their sentences)"]
    notes += growth_notes(semantic)
    print_table(
        "Search (semantic): POST /api/v1/search/smart (one video, first page of 5 scenes) vs its "
        "statements bare through libpqxx, ms",
        ("chunks", "scenes/video", "queries", "bare p50", "endpoint p50", "p50 x", "bare p99", "endpoint p99",
         "p99 x", "embed p50", "target"), rows, notes)
    frames = doc.get("frames", [])
    rows = []
    for x in frames:
        x["p50_x"] = ratio(x["endpoint_p50_ms"], x["bare_p50_ms"])
        x["p99_x"] = ratio(x["endpoint_p99_ms"], x["bare_p99_ms"])
        rows.append((x["frames"], x["matches"], x["iterations"], f"{x['fill_s']:.1f}", f"{x['bare_p50_ms']:.2f}",
                     f"{x['endpoint_p50_ms']:.2f}", f"{x['p50_x']:.2f}", f"{x['bare_p99_ms']:.2f}",
                     f"{x['endpoint_p99_ms']:.2f}", f"{x['p99_x']:.2f}",
                     "met" if x["frames"] < 1000000 or x["endpoint_p50_ms"] <= 30 else "MISSED"))
    if rows:
        print_table(
            "Search (frames): POST /api/v1/search/frames by OCR text over every video vs its statement "
            "bare through libpqxx, first 50 frames, ms",
            ("frames", "matches", "queries", "fill s", "bare p50", "endpoint p50", "p50 x", "bare p99",
             "endpoint p99", "p99 x", "target"), rows,
            ["target: endpoint p50 <= 30 ms at 1M frames",
             "the OCR predicate reads its trigram index (db/schema.sql)"])

    health = doc.get("health", [])
    rows = [(x["connections"], x["requests"], f"{x['requests_per_s']:.0f}", f"{x['p50_ms']:.2f}",
             f"{x['p99_ms']:.2f}", f"{x['max_ms']:.2f}",
             "met" if x["connections"] < 64 or x["p99_ms"] < 50 else "MISSED") for x in health]
    if rows:
        print_table("Health: GET /health from kept-alive connections at once, ms",
                    ("connections", "requests", "per s", "p50", "p99", "max", "target"), rows,
                    ["target: p99 < 50 ms at 64 connections",
                     "an all-ok round of probes serves every request for REDIS_CACHE_TTL_HEALTH seconds"])
    return {"rows": results, "semantic_rows": semantic, "frame_rows": frames, "health_rows": health}


def growth_notes(results):
    if len(results) < 2:
        return []
    a, b = results[0], results[-1]
    return [f"growth: {b['chunks'] // a['chunks']}x the chunks costs the bare side "
            f"{ratio(b['bare_p50_ms'], a['bare_p50_ms']):.1f}x and the endpoint "
            f"{ratio(b['endpoint_p50_ms'], a['endpoint_p50_ms']):.1f}x at p50"]


# ---------------------------------------------------------------- worker

# Each script the worker's interpreter runs appends one JSON line when it ends: its pid, argv
# and the wall-clock instants at which this hook ran (interpreter start-up done) and at exit.
SCRIPT_CLOCK = """\
import atexit, json, os, sys, time
_log = os.environ.get("QUORVANE_BENCH_SCRIPT_LOG")
if _log:
    _pid = os.getpid()
    _start = time.time()

    def _record():
        if os.getpid() != _pid:
            return  # a forked child
        line = json.dumps({"pid": _pid, "argv": sys.argv, "start": _start, "end": time.time()})
        with open(_log, "a", encoding="utf-8") as f:
            f.write(line + "\\n")

    atexit.register(_record)
"""

# The follow-up tasks the completion check starts for a job whose ten processors all completed.
FULL_FOLLOW_UPS = ("rule1", "rule3", "face_trace", "identity_agent", "five_w1h")
# The scripts the follow-up tasks run. They are the follow-ups' also while a run of the same video
# goes on: rule 1 starts once asr and asrx are done, beside the video's other runs.
FOLLOW_UP_SCRIPTS = ("release_pack.py", "store_traced_faces.py", "tkg_builder.py")
FIVE_W1H_PAUSE_S = 30.0


class Store:
    """The bench's own reads of the system's tables, through psql (the services' store). Values
    are put into the statements only as numbers and fixed names."""

    def __init__(self):
        self.argv = ["psql", "-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", os.environ["DATABASE_URL"]]
        self.env = dict(os.environ)
        schema = os.environ.get("DATABASE_SCHEMA")
        if schema:
            self.env["PGOPTIONS"] = f"-c search_path={schema}"

    def rows(self, sql):
        r = subprocess.run([*self.argv, "-c", sql], env=self.env, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"psql: {r.stderr.strip()}")
        return [line.split("\t") for line in r.stdout.splitlines() if line]

    def close(self):
        pass


def sql_list(values):
    """(1, 2, 3) or ('a', 'b') for an IN list of ints or of fixed names."""
    return "(" + ", ".join(str(int(v)) if isinstance(v, int) else "'" + re.sub(r"[^a-z0-9_]", "", v) + "'"
                           for v in values) + ")"


class PeerClock:
    """A relay in front of one HTTP peer (a stand-in) that records how long each request it
    forwards takes, so the worker's waits on its peers can be told apart from its own time. The
    relay's own time falls into the waits. It answers with TCP_NODELAY and in one write, as a
    production server does: the stand-ins' own servers (Python's http.server) write the header
    and the body apart, which the client's delayed ACK stalls by about 40 ms per request."""

    def __init__(self, upstream):
        import http.client
        import http.server
        import threading
        import urllib.parse
        target = urllib.parse.urlsplit(upstream)
        self.spans = []
        clock = self

        class Relay(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def setup(self):
                super().setup()
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def relay(self):
                start = time.time()
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                conn = http.client.HTTPConnection(target.hostname, target.port, timeout=300)
                try:
                    conn.request(self.command, self.path, body=body, headers=headers)
                    r = conn.getresponse()
                    data = r.read()
                    head = [f"HTTP/1.1 {r.status} {r.reason}"]
                    head += [f"{k}: {v}" for k, v in r.getheaders()
                             if k.lower() not in ("content-length", "connection", "transfer-encoding")]
                    head.append(f"Content-Length: {len(data)}")
                    self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + data)
                finally:
                    conn.close()
                    clock.spans.append((start, time.time(), self.command, self.path))

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = relay

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}{target.path.rstrip('/')}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def waits(self, t0, t1):
        return sum(s[1] - s[0] for s in self.spans if s[0] >= t0 and s[1] <= t1)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def make_talk_video(media, path):
    """320x240, 25 fps, about 5.8 s: a portrait on black, then mirrored on white (one cut), with
    two spoken sentences; every processor finds something in it."""
    ff("-loop", "1", "-framerate", "25", "-i", os.path.join(media, "face.jpg"), "-i", os.path.join(media, "speech.mp4"),
       "-filter_complex",
       "[0:v]scale=-2:240,split[a][b];[a]pad=320:240:(ow-iw)/2:0:black,trim=duration=2.4[v0];"
       "[b]hflip,pad=320:240:(ow-iw)/2:0:white,trim=duration=3.4[v1];"
       "[v0][v1]concat=n=2:v=1:a=0,format=yuv420p[v]",
       "-map", "[v]", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", "-ac", "1",
       "-shortest", path)


def register_cli(q, paths, cwd):
    """The workbench's register (probe and row, no scripts): the worker then runs every processor."""
    out = {}
    for p in paths:
        r = q.run("register", p, cwd=cwd)
        m = re.search(r"UUID:\s+([0-9a-f]{32})", r.stdout)
        if r.returncode != 0 or not m:
            raise RuntimeError(f"register of {p} failed: {r.stdout}{r.stderr}")
        out[p] = m.group(1)
    return out


def proc_status(pid):
    """VmHWM and VmRSS (kB) and the process's own CPU seconds (children not counted)."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmHWM", "VmRSS"):
                fields[k] = int(v.split()[0])
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    fields["cpu_s"] = (int(stat[11]) + int(stat[12])) / tick  # utime, stime
    return fields


def python_startup(python, env):
    """Seconds of an interpreter run that the hook cannot see (start-up before site runs, and the
    shut-down after atexit): `python -c pass`, run wall minus the hook's span, median of 15."""
    log_path = env["QUORVANE_BENCH_SCRIPT_LOG"]
    outside = []
    for _ in range(15):
        if os.path.exists(log_path):
            os.remove(log_path)
        t = time.time()
        subprocess.run([python, "-c", "pass"], env=env, check=True)
        wall = time.time() - t
        with open(log_path) as f:
            rec = json.loads(f.readline())
        outside.append(wall - (rec["end"] - rec["start"]))
    os.remove(log_path)
    return statistics.median(outside)


class ProcessClock:
    """Every process's exec and exit on this machine as the kernel records them (perf, the
    sched_process_exec and sched_process_exit trace points, on CLOCK_MONOTONIC), so a script's
    time is its process's whole life after exec: interpreter start-up, imports and tear-down
    included. A process ends when it tells its parent so (the SIGCHLD it sends, signal_generate):
    on this kernel sched_process_exit fires before the process has freed its memory, which takes
    a script that loaded numpy and OpenCV another 15-25 ms, and no parent sees the end before the
    signal. Without that signal, the last exit of its threads. None when perf cannot trace here."""

    def __init__(self, path):
        self.path = path
        self.proc = None
        try:
            self.proc = subprocess.Popen(["perf", "record", "-q", "-a", "-k", "monotonic", "-o", path,
                                          "-e", "sched:sched_process_exec", "-e", "sched:sched_process_exit",
                                          "-e", "signal:signal_generate", "--filter", "sig == 17"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            time.sleep(1.0)  # perf sets up its buffers before the first event matters
            if self.proc.poll() is not None:
                self.proc = None
        except OSError:
            self.proc = None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None and self.proc.pid > 1:
            self.proc.send_signal(signal.SIGINT)  # perf writes its file out on SIGINT
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                stop_process(self.proc)

    def lives(self):
        """pid -> (exec, exit) in wall-clock seconds, for processes that did both while traced."""
        if self.proc is None:
            return None
        self.stop()
        r = subprocess.run(["perf", "script", "-i", self.path, "-F", "pid,tid,time,event,trace"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return None
        offset = time.time() - time.monotonic()
        started, ended, told, lives = {}, {}, {}, {}

        def close(pid):
            lives[pid] = (started.pop(pid), told.pop(pid, None) or ended.pop(pid))
            ended.pop(pid, None)

        for line in r.stdout.splitlines():
            m = re.match(r"\s*(\d+)/(\d+)\s+([\d.]+):\s+(sched:sched_process_exec|sched:sched_process_exit|"
                         r"signal:signal_generate):(.*)", line)
            if not m:
                continue
            pid, t, kind = int(m.group(1)), float(m.group(3)) + offset, m.group(4)
            if kind.endswith("exec"):
                # A new exec under a pid that already ended is a new process of a reused pid.
                if pid in ended or pid in told:
                    close(pid)
                started[pid] = t
            elif pid not in started:
                continue
            elif kind.endswith("exit"):
                ended[pid] = max(ended.get(pid, t), t)
            elif re.search(r"\bcode=[123]\b", m.group(5)):  # exited, killed or dumped
                told.setdefault(pid, t)
        for pid in list(started):
            if pid in ended or pid in told:
                close(pid)
        return lives


def integrate_free_ready(slots, caps, runs, t0, t1):
    """Slot-seconds in [t0, t1] during which a slot stood free while a run was ready to start:
    the integral of min(free slots, ready runs). Runs are dicts with ready, start, end; caps are
    (time, limit) of the worker's load rule, each in force until the next. Returns the part under
    the limit in force (the system's) and the part above it (held back by the load rule)."""
    points = sorted({t0, t1, *(r["ready"] for r in runs), *(r["start"] for r in runs),
                     *(r["end"] for r in runs), *(t for t, _ in caps)})
    free_ready = held_back = 0.0
    for a, b in zip(points, points[1:]):
        if b <= t0 or a >= t1:
            continue
        a, b = max(a, t0), min(b, t1)
        mid = (a + b) / 2
        held = sum(1 for r in runs if r["start"] <= mid < r["end"])
        ready = sum(1 for r in runs if r["ready"] <= mid < r["start"])
        cap = next((n for t, n in reversed(caps) if t <= mid), slots)
        allowed = min(max(min(cap, slots) - held, 0), ready)
        free_ready += allowed * (b - a)
        held_back += (min(max(slots - held, 0), ready) - allowed) * (b - a)
    return free_ready, held_back


def log_instant(stamp):
    """Seconds since the epoch of a log line's "2026-01-02T03:04:05.123456Z"."""
    import datetime
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


# The most a script's process life may reach before its start-up hook or past its atexit
# (interpreter start-up and tear-down take some tens of milliseconds).
LIFE_MARGIN_S = 2.0


def worker_round(args, q, store, work, name, uuids, env, peers):
    """Creates one processing job per video, runs the worker until every job and its follow-up
    work has ended, stops it, and returns what the store, the scripts' clock and /proc show."""
    job_ids = []
    q.start_server()
    try:
        for uuid in uuids:
            r = q.request("POST", f"/api/v1/file/{uuid}/process", {})
            job_ids.append(int(r["job_id"]))
    finally:
        q.stop_server()
    log_path = env["QUORVANE_BENCH_SCRIPT_LOG"]
    if os.path.exists(log_path):
        os.remove(log_path)
    worker_log = open(os.path.join(work, f"worker-{name}.log"), "wb")
    clock = ProcessClock(os.path.join(work, f"perf-{name}.data"))
    t0 = time.time()
    try:
        worker = subprocess.Popen([q.program, "worker", "--max-concurrent", str(args.worker_slots),
                                   "--poll-interval", str(args.worker_poll_interval)],
                                  env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=worker_log,
                                  stderr=subprocess.STDOUT, start_new_session=True)
    except OSError:
        clock.stop()
        worker_log.close()
        raise
    ids = sql_list(job_ids)
    try:
        deadline = time.monotonic() + args.worker_timeout
        while True:
            if worker.poll() is not None:
                raise RuntimeError(f"the worker ended with {worker.returncode}; see worker-{name}.log")
            if time.monotonic() > deadline:
                raise RuntimeError(f"the jobs are not done after {args.worker_timeout}s")
            open_jobs = int(store.rows(f"SELECT count(*) FROM monitor_jobs WHERE id IN {ids} AND status IN "
                                       "('pending', 'running')")[0][0])
            if open_jobs == 0:
                # Every follow-up ended, and a job that completed fully has all of its own.
                unfinished = int(store.rows(f"SELECT count(*) FROM job_follow_ups WHERE job_id IN {ids} AND "
                                            "finished_at IS NULL")[0][0])
                missing = int(store.rows(
                    f"SELECT count(*) FROM monitor_jobs mj WHERE mj.id IN {ids} AND mj.status = 'completed' AND "
                    "(SELECT count(*) FROM processor_results pr WHERE pr.job_id = mj.id AND pr.status = "
                    "'completed') = 10 AND (SELECT count(*) FROM job_follow_ups f WHERE f.job_id = mj.id AND "
                    f"f.task IN {sql_list(FULL_FOLLOW_UPS)} AND f.finished_at IS NOT NULL) < {len(FULL_FOLLOW_UPS)}")[0][0])
                if unfinished == 0 and missing == 0:
                    break
            time.sleep(0.2)
        usage = proc_status(worker.pid)
    finally:
        stop_process(worker, limit=120)
        worker_log.close()
        clock.stop()
    t_stop = time.time()
    with open(os.path.join(work, f"worker-{name}.log"), errors="replace") as f:
        text = f.read()
    jobs = store.rows(f"SELECT id, uuid, status FROM monitor_jobs WHERE id IN {ids}")
    runs = [dict(job=int(r[0]), uuid=r[1], processor=r[2], status=r[3], start=float(r[4]), end=float(r[5]))
            for r in store.rows("SELECT job_id, file_uuid, processor, status, extract(epoch FROM started_at), "
                                f"extract(epoch FROM completed_at) FROM processor_results WHERE job_id IN {ids} AND "
                                "started_at IS NOT NULL AND completed_at IS NOT NULL")]
    follow_ups = [dict(job=int(r[0]), uuid=r[1], task=r[2], start=float(r[3]), end=float(r[4]))
                  for r in store.rows("SELECT job_id, file_uuid, task, extract(epoch FROM started_at), "
                                      f"extract(epoch FROM finished_at) FROM job_follow_ups WHERE job_id IN {ids} "
                                      "AND finished_at IS NOT NULL")]
    scripts = []
    if os.path.exists(log_path):
        with open(log_path) as f:
            scripts = [json.loads(line) for line in f if line.strip()]
    # The script's span: its process's life from exec to exit where the kernel saw both; the
    # hook's span (start-up hook to atexit) otherwise, which misses start-up and tear-down.
    lives = clock.lives()
    for sc in scripts:
        life = lives.get(sc["pid"]) if lives else None
        # A life that began or ended far from the hook's span pairs events of two processes of
        # one pid (perf drops events on a busy machine): the hook's span is used instead.
        if (life and life[0] <= sc["start"] and sc["end"] <= life[1] and
                sc["start"] - life[0] <= LIFE_MARGIN_S and life[1] - sc["end"] <= LIFE_MARGIN_S):
            sc["hook_start"], sc["hook_end"] = sc["start"], sc["end"]
            sc["start"], sc["end"] = life
            sc["exact"] = True
    result = {"t0": t0, "jobs": jobs, "runs": runs, "follow_ups": follow_ups, "scripts": scripts,
              "peer_waits_s": sum(p.waits(t0, t_stop) for p in peers),
              "peer_requests": sum(1 for p in peers for s in p.spans if s[0] >= t0 and s[1] <= t_stop),
              "usage": usage, "capped": len(re.findall(r"limiting concurrency to|reducing concurrency to", text)),
              # The load rule's limit at each poll cycle.
              "caps": [(log_instant(m.group(1)), int(m.group(2))) for m in
                       re.finditer(r"^(\S+Z) .*Dynamic concurrency: (\d+)", text, re.M)],
              "errors": len(re.findall(r" error quorvane:|❌", text))}
    # Kept with the work directory for a second look.
    with open(os.path.join(work, f"round-{name}.json"), "w") as f:
        json.dump(result, f)
    return result


def account(round_, slots, startup, video_of):
    """The slot accounting of one round (see bench_worker's notes); seconds."""
    t0, runs, follow_ups = round_["t0"], round_["runs"], round_["follow_ups"]
    if not runs:
        raise RuntimeError("the worker ran no processor (were the videos processed before?)")
    by_job = {}
    for r in runs:
        by_job.setdefault(r["job"], {})[r["processor"]] = r
    deps = {"asrx": ("asr",), "visual_chunk": ("yolo",), "scene": ("cut",),
            "story": ("asr", "asrx", "cut", "yolo", "face")}
    for r in runs:
        # Ready once the job exists (before the worker starts) and its dependencies' runs of
        # this job have ended; a dependency that did not run here (its result reused) is no wait.
        r["ready"] = max([t0] + [by_job[r["job"]][d]["end"] for d in deps.get(r["processor"], ())
                                 if d in by_job[r["job"]]])
    # Every script belongs to the run of its video whose span holds it, else to the follow-ups.
    in_runs = 0.0
    follow_scripts = {}
    all_scripts = 0.0
    unplaced = 0
    for s in round_["scripts"]:
        span = s["end"] - s["start"] + (0.0 if s.get("exact") else startup)
        all_scripts += span
        text = " ".join(s["argv"])
        uuid = next((u for u in video_of.values() if u in text), None)
        if uuid is None:
            uuid = next((u for p, u in video_of.items() if p in text), None)
        follow_up = bool(s["argv"]) and os.path.basename(s["argv"][0]) in FOLLOW_UP_SCRIPTS
        home = [] if follow_up else [r for r in runs if r["uuid"] == uuid and r["start"] - 0.05 <= s["start"] and
                                     s["end"] <= r["end"] + 0.05]
        if home:
            in_runs += span
        elif uuid is not None:
            follow_scripts[uuid] = follow_scripts.get(uuid, 0.0) + span
        else:
            unplaced += 1
    t_runs_end = max(r["end"] for r in runs)
    t_end = max([t_runs_end] + [f["end"] for f in follow_ups])
    held = sum(r["end"] - r["start"] for r in runs)
    around = held - in_runs
    sched, held_back = integrate_free_ready(slots, round_["caps"], runs, t0, t_runs_end)
    idle = slots * (t_runs_end - t0) - held - sched - held_back
    # Follow-ups: their spans, rule 3 from rule 1's end (it waits for rule 1's chunks), the
    # 5W1H agent without its deliberate pause, less the scripts they ran.
    follow = 0.0
    pause = 0.0
    rule1_end = {f["job"]: f["end"] for f in follow_ups if f["task"] == "rule1"}
    for f in follow_ups:
        start = f["start"]
        if f["task"] == "rule3" and f["job"] in rule1_end:
            start = max(start, rule1_end[f["job"]])
        span = max(f["end"] - start, 0.0)
        if f["task"] == "five_w1h":
            p = min(FIVE_W1H_PAUSE_S, span)
            pause += p
            span -= p
        follow += span
    follow_own = follow - sum(follow_scripts.values())
    peer = round_["peer_waits_s"]
    return {"wall_s": t_end - t0, "processing_wall_s": t_runs_end - t0, "scripts_s": all_scripts,
            "scripts_in_runs_s": in_runs, "follow_up_scripts_s": sum(follow_scripts.values()),
            "slot_held_s": held, "around_scripts_s": around, "ready_but_free_s": sched,
            "held_back_by_load_s": held_back, "idle_s": idle,
            "exact_scripts": sum(1 for sc in round_["scripts"] if sc.get("exact")),
            "follow_up_own_s": follow_own, "five_w1h_pause_s": pause, "peer_waits_s": peer,
            "peer_requests": round_["peer_requests"],
            "own_s": around + sched + follow_own - peer, "runs": len(runs), "script_runs": len(round_["scripts"]),
            "unplaced_scripts": unplaced}


def bench_worker(args, q, work):
    base = os.path.join(work, "worker")
    media = os.path.join(base, "media")
    os.makedirs(base, exist_ok=True)
    subprocess.run(["bash", os.path.join(ROOT, "tools", "make-fixtures.sh"), media], check=True,
                   stdout=subprocess.DEVNULL)
    source = os.path.join(base, "talk.mp4")
    if not os.path.exists(source):
        make_talk_video(media, source)
    n, total = args.worker_videos, args.worker_memory_videos
    if total < 2 * n:
        raise RuntimeError("--worker-memory-videos must be at least twice --worker-videos: the second round "
                           "processes videos the first has not")
    videos = []
    os.makedirs(os.path.join(base, "videos"), exist_ok=True)
    for i in range(total):
        p = os.path.join(base, "videos", f"worker_{i:03d}.mp4")
        shutil.copyfile(source, p)
        videos.append(p)

    hook_dir = os.path.join(base, "python")
    os.makedirs(hook_dir, exist_ok=True)
    with open(os.path.join(hook_dir, "sitecustomize.py"), "w") as f:
        f.write(SCRIPT_CLOCK)
    env = dict(q.env)
    output_dir = os.path.join(base, "output")
    os.makedirs(output_dir, exist_ok=True)
    env.update({"PYTHONPATH": hook_dir, "QUORVANE_BENCH_SCRIPT_LOG": os.path.join(base, "scripts.jsonl"),
                "QUORVANE_OUTPUT_DIR": output_dir, "QUORVANE_LOG": "info", "NO_COLOR": "1"})
    collection = env.get("QDRANT_COLLECTION", "quorvane_rule1")
    try:
        req = urllib.request.Request(f"{env['QDRANT_URL']}/collections/{collection}", method="PUT",
                                     data=json.dumps({"vectors": {"size": 768, "distance": "Cosine"}}).encode(),
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=10).read()
    except urllib.error.HTTPError as e:
        if e.code != 409:
            raise
    python = os.path.join(ROOT, "venv", "bin", "python")
    startup = python_startup(python, env)
    # The worker reaches its HTTP peers (embedding and summary model, vector store) through
    # relays that clock each request.
    peers = []
    for var in ("QUORVANE_EMBED_URL", "QUORVANE_LLM_SUMMARY_URL", "QDRANT_URL"):
        if env.get(var):
            peers.append(PeerClock(env[var]))
            env[var] = peers[-1].url

    store = Store()
    try:
        log(f"worker: registering {n} videos")
        video_of = register_cli(q, videos[:n], base)
        log(f"worker: {n} jobs, {args.worker_slots} slots")
        first = worker_round(args, q, store, base, "first", [video_of[p] for p in videos[:n]], env, peers)
        a = account(first, args.worker_slots, startup, video_of)
        log(f"worker: registering {total - n} more videos")
        video_of.update(register_cli(q, videos[n:], base))
        log(f"worker: {n} more jobs with {total} videos registered")
        second = worker_round(args, q, store, base, "second", [video_of[p] for p in videos[total - n:]], env,
                              peers)
        b = account(second, args.worker_slots, startup, video_of)
    finally:
        store.close()
        for p in peers:
            p.close()
        # Kept with the work directory: what each relay forwarded, and when.
        with open(os.path.join(base, "peer_requests.json"), "w") as f:
            json.dump([s for p in peers for s in p.spans], f)

    def row(label, rnd, acc):
        per = lambda x: f"{x / n:.2f}"
        r = ratio(acc["own_s"], acc["scripts_s"])
        done = sum(1 for j in rnd["jobs"] if j[2] == "completed")
        return (label, f"{done}/{n}", per(acc["wall_s"]), per(acc["processing_wall_s"]), per(acc["scripts_s"]),
                per(acc["around_scripts_s"]), per(acc["ready_but_free_s"]), per(acc["follow_up_own_s"]),
                per(acc["peer_waits_s"]), per(acc["held_back_by_load_s"]), per(acc["own_s"]), f"{r * 100:.2f}%", per(acc["five_w1h_pause_s"]), per(rnd["usage"]["cpu_s"]),
                "met" if r < 0.01 else "MISSED")
    rows = [row(f"{n} of {n}", first, a), row(f"{n} of {total}", second, b)]
    print_table(
        f"Worker: {n} small videos (320x240, 5.8 s, a face and speech) through `worker --max-concurrent "
        f"{args.worker_slots} --poll-interval {args.worker_poll_interval}` with the real scripts, seconds per video",
        ("videos", "done", "wall", "runs wall", "scripts", "around", "free+ready", "follow-ups", "peer waits",
         "load cap", "own",
         "own/scripts", "5W1H pause", "worker CPU", "target"),
        rows,
        ("own = around + free+ready + follow-ups - peer waits: 'around' is slot time held by a run outside its "
         "scripts (spawn, result reading, stores, verification, status writes); 'free+ready' is slot time that "
         "stood free while a run was ready (its dependencies done), worker start-up and poll waits included; "
         "'follow-ups' is the completion work's time (rule 1 and 3, face traces, the agents) less its scripts and "
         "the 5W1H pause; 'peer waits' is the time the worker's requests to the embedding, summary and vector "
         "stand-ins took, clocked at relays in front of them",
         "load cap: slot time free with a run ready but above the limit the worker's load rule set for the "
         "machine's CPU and memory (the 'Dynamic concurrency' of each poll cycle): held back on purpose, not "
         "counted as own; it shows how busy the shared machine was",
         f"scripts = each script process's life from exec to the SIGCHLD it sends at its end as the kernel's trace points show it (perf; "
         f"{a['exact_scripts']} of {a['script_runs']} and {b['exact_scripts']} of {b['script_runs']} runs), else "
         f"its span from a start-up hook to atexit plus {startup * 1000:.1f} ms for the interpreter's start-up and "
         "shut-down outside the hook (python -c pass)",
         "target: own < 1% of the scripts' time"))
    hwm_a, hwm_b = first["usage"]["VmHWM"], second["usage"]["VmHWM"]
    flat = ratio(hwm_b, hwm_a)
    print_table(
        f"Worker memory: peak RSS (VmHWM) of the worker processing {n} jobs, with {n} and with {total} videos "
        "registered",
        ("registered", "peak RSS MB", "RSS at end MB", "x", "target"),
        [(n, f"{hwm_a / 1024:.1f}", f"{first['usage']['VmRSS'] / 1024:.1f}", "1.00", ""),
         (total, f"{hwm_b / 1024:.1f}", f"{second['usage']['VmRSS'] / 1024:.1f}", f"{flat:.2f}",
          "met" if flat <= 1.10 else "MISSED")],
        (f"target: flat, peak RSS with {total} registered <= 1.10x that with {n}",))
    return {"videos": n, "registered": total, "slots": args.worker_slots,
            "poll_interval_s": args.worker_poll_interval, "python_startup_s": startup,
            "rounds": [dict(registered=n, capped_lines=first["capped"], error_lines=first["errors"],
                            usage=first["usage"], **a),
                       dict(registered=total, capped_lines=second["capped"], error_lines=second["errors"],
                            usage=second["usage"], **b)],
            "peak_rss_x": flat}


# ---------------------------------------------------------------- main

def compare_readers(before_path, after_path, rev):
    """The reader bench's real time per run of both builds, benchmark by benchmark."""
    def iterations(path):
        with open(path) as f:
            return [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    before = {b["name"]: b for b in iterations(before_path)}
    rows = []
    for b in iterations(after_path):
        a = before.get(b["name"])
        if a is None:
            continue
        rows.append((b["name"], f"{a['real_time']:.3f}", f"{b['real_time']:.3f}", b.get("time_unit", "ns"),
                     f"{ratio(b['real_time'], a['real_time']):.2f}"))
    if rows:
        print_table("Readers: real time per run, before and after",
                    ("benchmark", f"before ({rev})", "after", "unit", "after/before"), rows)
    return 0


# The tables that run the baseline's server beside the current one; the others run once per
# build, the baseline's first.
SIDE_BY_SIDE = ("streaming", "registration")


def main():
    global TITLE_PREFIX
    if len(sys.argv) == 5 and sys.argv[1] == "--compare-readers":
        return compare_readers(*sys.argv[2:])
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="directory holding quorvane_playground")
    p.add_argument("--baseline-build", help="a build of another revision to measure beside --build")
    p.add_argument("--baseline-rev", default="baseline", help="its name in the tables")
    p.add_argument("--tables", default="streaming,registration,search,worker")
    p.add_argument("--json-out")
    p.add_argument("--work-dir", help="keep generated files here (default: a temporary directory)")
    p.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    p.add_argument("--connections", default="1,16,64")
    p.add_argument("--stream-mb", type=int, default=200)
    # As many as the API server's I/O threads: both sides move bytes on the same number of threads.
    p.add_argument("--nginx-workers", type=int, default=2)
    # nginx as users run it, against the API server's default.
    p.add_argument("--auto-connections", default="64,256")
    p.add_argument("--reg-videos", type=int, default=50)
    p.add_argument("--search-sizes", default="10000,100000,1000000")
    p.add_argument("--search-videos", type=int, default=10)
    p.add_argument("--search-iterations", type=int, default=200)
    p.add_argument("--worker-videos", type=int, default=20)
    p.add_argument("--worker-slots", type=int, default=4)
    p.add_argument("--worker-memory-videos", type=int, default=200)
    p.add_argument("--worker-poll-interval", type=int, default=1)
    p.add_argument("--worker-timeout", type=int, default=1800, help="seconds a worker round may take")
    args = p.parse_args()
    args.connections = [int(x) for x in args.connections.split(",") if x]
    args.auto_connections = [int(x) for x in args.auto_connections.split(",") if x]
    tables = [t for t in args.tables.split(",") if t]

    work = args.work_dir or tempfile.mkdtemp(prefix="quorvane-system-bench.")
    os.makedirs(work, exist_ok=True)
    q = Quorvane(args.build, work)
    # The baseline's programs on the same services, with a work directory of their own.
    before = Quorvane(args.baseline_build, os.path.join(work, "before")) if args.baseline_build else None
    out = {}
    out_before = {}
    failed = []
    try:
        for t in tables:
            fn = {"streaming": bench_streaming, "registration": bench_registration,
                  "search": bench_search,
                  "worker": bench_worker}.get(t)
            if fn is None:
                log(f"{t}: not built yet, skipped")
                continue
            try:
                if before is None:
                    out[t] = fn(args, q, work)
                elif t in SIDE_BY_SIDE:
                    out[t], out_before[t] = fn(args, q, work, before=before)
                else:
                    # Once per build: the baseline's own binaries (its bench programs too) first.
                    before_args = argparse.Namespace(**{**vars(args), "build": args.baseline_build})
                    TITLE_PREFIX = f"Before ({args.baseline_rev}): "
                    try:
                        out_before[t] = fn(before_args, before, before.work)
                    finally:
                        before.stop_server()
                    TITLE_PREFIX = "After: "
                    out[t] = fn(args, q, work)
            except Exception as e:  # one table failing still lets the others run
                log(f"{t} failed: {e}")
                failed.append(t)
            finally:
                TITLE_PREFIX = ""
    finally:
        q.stop_server()
        if before is not None:
            before.stop_server()
        if not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)
    if before is not None:
        out["baseline"] = out_before
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump(out, f, indent=2)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
