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


def print_table(title, header, rows, notes=()):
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
        self.program = os.path.join(build, "quorvane_playground")
        self.work = work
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

    def start_server(self):
        self.port = free_port()
        self.server_log = open(os.path.join(self.work, "server.log"), "ab")
        self.server = subprocess.Popen([self.program, "server", "--port", str(self.port)], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=self.server_log,
                                       stderr=subprocess.STDOUT)
        wait_http(f"http://127.0.0.1:{self.port}/health", proc=self.server)
        return self.port

    def stop_server(self):
        stop_process(self.server)
        self.server = None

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


def bench_streaming(args, q, work):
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

    nginx_dir = os.path.join(work, "nginx")
    os.makedirs(nginx_dir, exist_ok=True)
    nginx_port = free_port()
    conf = os.path.join(nginx_dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(workers=args.nginx_workers, dir=nginx_dir, port=nginx_port, root=video_dir))
    nginx = subprocess.Popen(["nginx", "-p", nginx_dir, "-c", conf], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = []
    try:
        wait_http(f"http://127.0.0.1:{nginx_port}/big.mp4", proc=nginx)
        q.start_server()
        key = q.api_key()
        # The page cache holds the file before either side is timed.
        with open(video, "rb") as f:
            while f.read(16 * MIB):
                pass
        sides = {"quorvane": (q.port, f"/api/v1/file/{uuid}/video", key), "nginx": (nginx_port, "/big.mp4", "")}

        def wrk(side, conns, secs):
            port, path, k = sides[side]
            env = dict(os.environ, BENCH_PATH=path, BENCH_FILE_SIZE=str(size), BENCH_API_KEY=k)
            return run_wrk(f"http://127.0.0.1:{port}{path}", conns, secs, env)

        # An untimed run per side first: connections, pools and caches warm on both before any
        # cell counts.
        for side in sides:
            wrk(side, max(args.connections), 2)
        # Each cell is two half-length runs per side in the order quorvane, nginx, nginx,
        # quorvane, so load from elsewhere on the machine that drifts during a row falls on
        # both sides alike.
        half = max(1, args.duration // 2)
        for conns in args.connections:
            row = {"connections": conns}
            runs = {side: [] for side in sides}
            for side in ("quorvane", "nginx", "nginx", "quorvane"):
                log(f"streaming: {side}, {conns} connection(s), {half}s")
                runs[side].append(wrk(side, conns, half))
            for side in sides:
                row[side] = merge_wrk(runs[side])
                if row[side]["non_2xx"]:
                    raise RuntimeError(f"{side}: {row[side]['non_2xx']} answers were not 206")
            row["throughput_x"] = ratio(row["quorvane"]["mb_s"], row["nginx"]["mb_s"])
            row["p99_x"] = ratio(row["quorvane"]["p99_ms"], row["nginx"]["p99_ms"])
            results.append(row)
    finally:
        q.stop_server()
        stop_process(nginx)

    rows = []
    for r in results:
        a, b = r["quorvane"], r["nginx"]
        rows.append((r["connections"], f"{a['rps']:.0f}", f"{b['rps']:.0f}", f"{a['mb_s']:.0f}",
                     f"{b['mb_s']:.0f}", f"{r['throughput_x']:.2f}", f"{a['p99_ms']:.2f}",
                     f"{b['p99_ms']:.2f}", f"{r['p99_x']:.2f}",
                     "met" if r["throughput_x"] >= 0.9 and r["p99_x"] <= 2.0 else "MISSED"))
    print_table(
        f"Streaming: 1 MiB ranges of a {size / 1e6:.0f} MB video, GET /api/v1/file/:file_uuid/video "
        f"vs nginx (sendfile, {args.nginx_workers} workers), wrk {2 * half}s per side and cell "
        f"(two runs each, alternating)",
        ("conns", "q req/s", "nginx req/s", "q MB/s", "nginx MB/s", "MB/s x", "q p99 ms",
         "nginx p99 ms", "p99 x", "target"),
        rows, ("target: MB/s x >= 0.90 and p99 x <= 2.00",))
    return {"file_bytes": size, "range_bytes": MIB, "duration_s": args.duration,
            "nginx_workers": args.nginx_workers, "rows": results}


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


def bench_registration(args, q, work):
    base = os.path.join(work, "register")
    os.makedirs(base, exist_ok=True)
    source = os.path.join(base, "source.mp4")
    make_small_video(source)
    # Two sets of the same files: one for the endpoint, one for the anchor, so that neither finds
    # the other's result files.
    served = copies(source, os.path.join(base, "served"), args.reg_videos)
    alone = copies(source, os.path.join(base, "alone"), args.reg_videos)
    anchor_out = os.path.join(base, "anchor_output")
    os.makedirs(anchor_out, exist_ok=True)
    q.start_server()
    q.api_key()
    probe_s, scripts_s, endpoint_s = [], [], []
    try:
        # One file each way in turn, so a change in the machine's load falls on both alike.
        for i in range(args.reg_videos):
            p, s = anchor_registration(alone[i], anchor_out, f"clip_{i:03d}")
            probe_s.append(p)
            scripts_s.append(s)
            t = time.monotonic()
            r = q.register(served[i])
            endpoint_s.append(time.monotonic() - t)
            if not r.get("success") or r.get("already_exists"):
                raise RuntimeError(f"registration of {served[i]} failed: {r}")
            if i % 10 == 9:
                log(f"registration: {i + 1} of {args.reg_videos}")
    finally:
        q.stop_server()
    anchor_total = sum(probe_s) + sum(scripts_s)
    endpoint_total = sum(endpoint_s)
    overhead = ratio(endpoint_total - anchor_total, anchor_total)
    n = args.reg_videos
    rows = [(n, f"{sum(probe_s) / n * 1000:.1f}", f"{sum(scripts_s) / n * 1000:.1f}",
             f"{anchor_total / n * 1000:.1f}", f"{endpoint_total / n * 1000:.1f}",
             f"{ratio(endpoint_total, anchor_total):.3f}", f"{overhead * 100:+.1f}%",
             "met" if overhead < 0.10 else "MISSED")]
    print_table(
        "Registration: POST /api/v1/files/register of small videos (320x240, 3 s) vs ffprobe alone "
        "plus the two registration scripts alone, mean ms per video",
        ("videos", "ffprobe", "scripts", "anchor", "endpoint", "x", "overhead", "target"),
        rows, ("target: overhead < 10% above ffprobe + scripts",))
    return {"videos": n, "ffprobe_s": probe_s, "scripts_s": scripts_s, "endpoint_s": endpoint_s,
            "anchor_total_s": anchor_total, "endpoint_total_s": endpoint_total, "overhead": overhead}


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
    results = json.loads(r.stdout)
    rows = []
    for x in results:
        x["p50_x"] = ratio(x["endpoint_p50_ms"], x["bare_p50_ms"])
        x["p99_x"] = ratio(x["endpoint_p99_ms"], x["bare_p99_ms"])
        x["connect_p50_x"] = ratio(x["connect_p50_ms"], x["bare_p50_ms"])
        rows.append((x["chunks"], x["chunks_per_video"], x["matches"], x["iterations"], f"{x['bare_p50_ms']:.2f}",
                     f"{x['endpoint_p50_ms']:.2f}", f"{x['p50_x']:.2f}", f"{x['bare_p99_ms']:.2f}",
                     f"{x['endpoint_p99_ms']:.2f}", f"{x['p99_x']:.2f}", f"{x['connect_p50_ms']:.2f}",
                     f"{x['connect_p50_x']:.2f}",
                     "met" if x["p50_x"] <= 1.3 and x["p99_x"] <= 1.3 else "MISSED"))
    notes = ["target: endpoint <= 1.30x the bare statement at p50 and p99",
             "new conn: the bare statement on a new connection each time, as the endpoint opens a "
             "store of its own per request"]
    if len(results) > 1:
        a, b = results[0], results[-1]
        grow = ratio(b["bare_p50_ms"], a["bare_p50_ms"])
        notes.append(f"growth: {b['chunks'] // a['chunks']}x the chunks costs the bare statement "
                     f"{grow:.1f}x and the endpoint {ratio(b['endpoint_p50_ms'], a['endpoint_p50_ms']):.1f}x at p50")
    notes.append("semantic search (/api/v1/search/smart): not in this tree yet, not measured")
    print_table(
        f"Search: POST /api/v1/search/universal (text, chunks of one video) vs its statement bare "
        f"through libpqxx, first page (20 rows), ms",
        ("chunks", "per video", "matches", "queries", "bare p50", "endpoint p50", "p50 x", "bare p99",
         "endpoint p99", "p99 x", "new conn p50", "new conn x", "target"), rows, notes)
    return {"rows": results}


# ---------------------------------------------------------------- main

def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="directory holding quorvane_playground")
    p.add_argument("--tables", default="streaming,registration,search,worker")
    p.add_argument("--json-out")
    p.add_argument("--work-dir", help="keep generated files here (default: a temporary directory)")
    p.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    p.add_argument("--connections", default="1,16,64")
    p.add_argument("--stream-mb", type=int, default=200)
    # As many as the API server's I/O threads: both sides move bytes on the same number of threads.
    p.add_argument("--nginx-workers", type=int, default=2)
    p.add_argument("--reg-videos", type=int, default=50)
    p.add_argument("--search-sizes", default="10000,100000,1000000")
    p.add_argument("--search-videos", type=int, default=10)
    p.add_argument("--search-iterations", type=int, default=200)
    args = p.parse_args()
    args.connections = [int(x) for x in args.connections.split(",")]
    tables = [t for t in args.tables.split(",") if t]

    work = args.work_dir or tempfile.mkdtemp(prefix="quorvane-system-bench.")
    os.makedirs(work, exist_ok=True)
    q = Quorvane(args.build, work)
    out = {}
    failed = []
    try:
        for t in tables:
            fn = {"streaming": bench_streaming, "registration": bench_registration,
                  "search": bench_search}.get(t)
            if fn is None:
                log(f"{t}: not built yet, skipped")
                continue
            try:
                out[t] = fn(args, q, work)
            except Exception as e:  # one table failing still lets the others run
                log(f"{t} failed: {e}")
                failed.append(t)
    finally:
        q.stop_server()
        if not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump(out, f, indent=2)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
