"""Shared helpers of the Quorvane analysis scripts.

Every script in this directory is started by the system as

    venv/bin/python scripts/<name>.py VIDEO OUTPUT [--uuid UUID] [script options]

(the follow-up and registration scripts take options only) and talks back in three ways:

* progress lines on standard output (standard error for scripts whose standard output is their
  answer), each beginning with the run's label and an underscore, e.g. "CUT_PROGRESS: 3/10 ...";
  the system logs exactly those lines and drops every other one;
* optional JSON progress messages on the Redis channel "{prefix}progress:{uuid}" (only when
  REDIS_URL is set and a file UUID is known; publishing failures are silent);
* the result file at the output path, written atomically (temporary file in the same
  directory, then rename), with integers where the records want integers and finite numbers
  only.

Environment variables read here (none of them is ever printed):

    REDIS_URL                     Redis to publish progress messages to; unset: no messages.
    QUORVANE_REDIS_PREFIX         key prefix of the progress channel (default "quorvane:").
    QUORVANE_OUTPUT_DIR           output directory of the scripts that get only a file UUID
                                  (default $HOME/quorvane/output).
    QUORVANE_SAMPLE_FPS           frames analysed per second of video by the frame-based
                                  scripts (default: the script's own, 1 or 2).
    DATABASE_URL, DATABASE_SCHEMA the PostgreSQL store of the scripts that write table rows.
    QUORVANE_SCRIPT_FIXTURE_<KEY> path of a file whose bytes replace the script's result file
                                  verbatim, with no analysis run (deterministic tests). KEY is
                                  the script's fixture key: ASR, ASRX, CUT, STORY, CAPTION,
                                  YOLO, FACE, POSE, OCR, SCENE, VISUAL_CHUNK, NARRATIVES, TKG,
                                  THUMBNAIL (the JSON answer on standard output).

The module is safe to import from any script; it starts nothing on import.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

FIXTURE_PREFIX = "QUORVANE_SCRIPT_FIXTURE_"
DEFAULT_REDIS_PREFIX = "quorvane:"

# Debian ships the cascades in opencv-data; pip builds of OpenCV carry them in cv2.data.
_CASCADE_DIRS = ("/usr/share/opencv4/haarcascades", "/usr/share/opencv/haarcascades")


class ScriptError(Exception):
    """A failure with a message meant for the operator (printed on standard error)."""


# ---------------------------------------------------------------------------------------------
# Numbers


def finite(value, default=0.0):
    """value as a float, or default when it is not a finite number."""
    try:
        v = float(value)
    except (TypeError, ValueError):
        return float(default)
    return v if math.isfinite(v) else float(default)


def as_int(value, default=0):
    """value rounded to the nearest integer (a Python int), default when not finite."""
    v = finite(value, math.nan)
    if math.isnan(v):
        return int(default)
    return int(round(v))


def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def sigmoid(x):
    x = clamp(finite(x), -60.0, 60.0)
    return 1.0 / (1.0 + math.exp(-x))


def rounded(v, digits=4):
    return round(finite(v), digits)


def to_plain(value):
    """A copy of value with numpy scalars and arrays turned into Python values and every
    non-finite float replaced by 0.0, so that json.dumps(allow_nan=False) never fails."""
    if isinstance(value, dict):
        return {str(k): to_plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_plain(v) for v in value]
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else 0.0
    # numpy scalars and arrays, without importing numpy here.
    if hasattr(value, "tolist"):
        return to_plain(value.tolist())
    if hasattr(value, "item"):
        return to_plain(value.item())
    raise TypeError(f"cannot write a value of type {type(value).__name__} as JSON")


# ---------------------------------------------------------------------------------------------
# Files


def runner_temp_path(output_path):
    """The name under which the script runner sets an earlier result aside: the output path
    with its last extension replaced by json.tmp (appended when it has none)."""
    head, name = os.path.split(output_path)
    stem, dot, _ext = name.rpartition(".")
    base = stem if dot and stem else name
    return os.path.join(head, base + ".json.tmp")


def dump_json(value, pretty=True):
    return json.dumps(to_plain(value), ensure_ascii=False, allow_nan=False,
                      indent=2 if pretty else None)


def write_bytes_atomic(path, data):
    """Writes data to path through a temporary file in the same directory and a rename, so a
    reader never sees a half-written file. Creates the directory when it is missing."""
    path = os.path.abspath(path)
    directory = os.path.dirname(path)
    os.makedirs(directory, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".writing",
                               dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_json_atomic(path, value, pretty=True):
    write_bytes_atomic(path, (dump_json(value, pretty) + "\n").encode("utf-8"))


def write_result(output_path, value):
    """Writes a module result to output_path atomically and removes the runner's set-aside copy
    of an earlier result, which would otherwise be moved back over the new one after a
    successful run."""
    write_json_atomic(output_path, value)
    drop_runner_temp(output_path)


def drop_runner_temp(output_path):
    stale = runner_temp_path(output_path)
    if os.path.abspath(stale) != os.path.abspath(output_path):
        try:
            os.unlink(stale)
        except FileNotFoundError:
            pass


def fixture_path(key):
    """Path of the fixture file that replaces this script's result, or None."""
    value = os.environ.get(FIXTURE_PREFIX + key)
    return value if value else None


def apply_fixture(key, output_path):
    """When a fixture is configured for key, copies it verbatim to output_path (atomically) and
    returns True; otherwise returns False."""
    path = fixture_path(key)
    if path is None:
        return False
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ScriptError(f"cannot read the fixture file for {key}: {e.strerror}") from None
    write_bytes_atomic(output_path, data)
    drop_runner_temp(output_path)
    return True


def output_dir():
    value = os.environ.get("QUORVANE_OUTPUT_DIR")
    if value is not None:
        return value
    home = os.environ.get("HOME")
    if home:
        return os.path.join(home, "quorvane", "output")
    return "/Users/quorvane/quorvane/output"


_COMPONENT = re.compile(r"^[A-Za-z0-9_-][A-Za-z0-9_.-]*$")


def safe_component(text, what="file UUID"):
    """text when it is usable as one path component (no separators, not . or ..); raises
    ScriptError otherwise, so an argument can never steer a path out of its directory."""
    if not text or text in (".", "..") or not _COMPONENT.match(text):
        raise ScriptError(f"invalid {what}: {text!r}")
    return text


def uuid_from_output(output_path):
    """The file UUID that an output name {uuid}.{module}.json starts with."""
    return os.path.basename(output_path).split(".", 1)[0]


def read_json_file(path):
    """The parsed JSON content of path, or None when it is missing or not valid JSON."""
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def find_result(uuid, module, directories):
    """The first existing {uuid}.{module}.json in directories and the per-video
    sub-directories {dir}/{uuid}/, parsed; None when there is none."""
    for d in directories:
        for candidate in (os.path.join(d, f"{uuid}.{module}.json"),
                          os.path.join(d, uuid, f"{uuid}.{module}.json")):
            value = read_json_file(candidate)
            if value is not None:
                return value
    return None


def dict_items(value, key):
    """The objects in the list value[key] of a parsed result (anything else in it left out);
    empty when value is no object or has no such list."""
    if isinstance(value, dict) and isinstance(value.get(key), list):
        return [v for v in value[key] if isinstance(v, dict)]
    return []


def utc_now_text():
    return datetime.now(timezone.utc).isoformat(timespec="seconds").replace("+00:00", "Z")


# ---------------------------------------------------------------------------------------------
# Progress


class Progress:
    """Progress reporting of one script run: flushed label-prefixed lines and, when REDIS_URL
    is set and a file UUID is known, JSON messages on the video's progress channel."""

    def __init__(self, label, uuid=None, processor=None, stream=None):
        self.label = label
        self.uuid = uuid
        self.processor = processor or label.upper()
        self.stream = stream or sys.stdout
        self._redis = None
        self._channel = None
        self._last_line = 0.0
        url = os.environ.get("REDIS_URL")
        if url and uuid:
            prefix = os.environ.get("QUORVANE_REDIS_PREFIX", DEFAULT_REDIS_PREFIX)
            self._channel = f"{prefix}progress:{uuid}"
            self._redis = _connect_redis(url)

    def _line(self, kind, text):
        self.raw(f"{self.label}_{kind}: {text}")

    def raw(self, line):
        """Writes one line as it is (for scripts whose marker lines have a fixed form)."""
        self.stream.write(line + "\n")
        self.stream.flush()

    def publish(self, kind, message=None, current=None, total=None):
        """Publishes one progress message of the given type (START, INFO, PROGRESS, COMPLETE,
        ERROR) when a progress channel is configured."""
        self._publish(kind, message, current, total)

    def _publish(self, kind, message=None, current=None, total=None):
        if self._redis is None:
            return
        data = {}
        if message is not None:
            data["message"] = message
        if current is not None:
            data["current"] = int(clamp(int(current), -2**31, 2**31 - 1))
        if total is not None:
            data["total"] = int(clamp(int(total), -2**31, 2**31 - 1))
        payload = {"type": kind, "processor": self.processor, "uuid": self.uuid,
                   "timestamp": int(time.time() * 1000), "data": data}
        try:
            self._redis.publish(self._channel, json.dumps(payload, ensure_ascii=False))
        except Exception:  # noqa: BLE001 - progress is best effort; never fail the analysis
            self._redis = None

    def start(self, message):
        self._line("START", message)
        self._publish("START", message)

    def info(self, message):
        self._line("INFO", message)
        self._publish("INFO", message)

    def progress(self, current, total, message=""):
        """Reports current of total items; lines are thinned to about two per second, except
        the last one."""
        now = time.monotonic()
        if current < total and now - self._last_line < 0.5:
            return
        self._last_line = now
        text = f"{current}/{total}" + (f" {message}" if message else "")
        self._line("PROGRESS", text)
        self._publish("PROGRESS", message or None, current, total)

    def complete(self, message):
        self._line("COMPLETE", message)
        self._publish("COMPLETE", message)

    def error(self, message):
        sys.stderr.write(f"{self.label}_ERROR: {message}\n")
        sys.stderr.flush()
        self._publish("ERROR", message)


def _connect_redis(url):
    try:
        import redis  # Debian's python3-redis
        client = redis.Redis.from_url(url, socket_connect_timeout=1.0, socket_timeout=1.0)
        client.ping()
        return client
    except Exception:  # noqa: BLE001 - no progress channel, and no word about the settings
        return None


def run_main(progress_factory, body):
    """Runs body(progress) and turns every failure into an error line and exit status 1.
    progress_factory builds the Progress (it may fail on bad arguments, which then also exit
    with status 1)."""
    progress = None
    try:
        progress = progress_factory()
        body(progress)
    except ScriptError as e:
        _fail(progress, str(e))
    except KeyboardInterrupt:
        _fail(progress, "interrupted")
    except Exception as e:  # noqa: BLE001 - report, never dump the environment
        _fail(progress, f"{type(e).__name__}: {e}")
    sys.exit(0)


def _fail(progress, message):
    message = short_reason(message)
    if progress is not None:
        progress.error(message)
    else:
        sys.stderr.write(f"error: {message}\n")
    sys.exit(1)


# Settings whose values must never reach an error line, even when a library repeats them.
_SECRET_SETTINGS = ("DATABASE_URL", "REDIS_URL", "REDIS_PASSWORD", "MONGODB_URL")
_URL_CREDENTIALS = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*://)[^@\s]*@")
_PASSWORD_WORD = re.compile(r"(password\s*=\s*)\S+", re.IGNORECASE)
MAX_REASON = 300


def short_reason(message):
    """The first non-empty line of message, without the values of the connection settings or
    any credentials written into a URL, cut to MAX_REASON characters: failures are reported
    in one short line (the runner logs only the first line), and never with a password."""
    text = str(message)
    for name in _SECRET_SETTINGS:
        value = os.environ.get(name)
        if value and len(value) >= 4:
            text = text.replace(value, f"<{name}>")
    text = _URL_CREDENTIALS.sub(r"\1***@", text)
    text = _PASSWORD_WORD.sub(r"\1***", text)
    line = next((ln.strip() for ln in text.splitlines() if ln.strip()), "")
    if len(line) > MAX_REASON:
        line = line[: MAX_REASON - 3].rstrip() + "..."
    return line or "failed"


def tool_reason(stderr):
    """The last non-empty line of a tool's standard error (bytes), which is where ffmpeg,
    ffprobe and tesseract state why they stopped; "no message" when there is none."""
    lines = [ln.strip() for ln in stderr.decode("utf-8", "replace").splitlines() if ln.strip()]
    return lines[-1] if lines else "no message"


# ---------------------------------------------------------------------------------------------
# Arguments


def module_arguments(description, extra=None):
    """Parses VIDEO OUTPUT [--uuid UUID] plus the options that extra(parser) adds."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("video", help="path of the video to analyse")
    parser.add_argument("output", help="path of the JSON result file to write")
    parser.add_argument("--uuid", default=None, help="file UUID of the video")
    if extra is not None:
        extra(parser)
    args = parser.parse_args()
    if not args.uuid:
        args.uuid = uuid_from_output(args.output)
    return args


# ---------------------------------------------------------------------------------------------
# Media


def _media_arg(path):
    # The file: protocol keeps ffmpeg from reading a path as an option or another protocol.
    return "file:" + os.path.abspath(path)


def require_tool(name):
    if shutil.which(name) is None:
        raise ScriptError(f"{name} is not installed")


def probe(video):
    """Facts about video from ffprobe: duration, fps, width, height, frame_count, has_video,
    has_audio. Raises ScriptError when the file cannot be probed."""
    if not os.path.isfile(video):
        raise ScriptError(f"video not found: {video}")
    require_tool("ffprobe")
    cmd = ["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
           _media_arg(video)]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    if proc.returncode != 0:
        raise ScriptError("ffprobe could not read the video: " + tool_reason(proc.stderr))
    try:
        info = json.loads(proc.stdout.decode("utf-8", "replace"))
    except ValueError:
        raise ScriptError("ffprobe gave no readable answer") from None
    streams = info.get("streams") or []
    fmt = info.get("format") or {}
    video_stream = next((s for s in streams if s.get("codec_type") == "video"), None)
    has_audio = any(s.get("codec_type") == "audio" for s in streams)
    duration = finite(fmt.get("duration"), 0.0)
    fps = width = height = 0
    frames = 0
    if video_stream is not None:
        fps = _rate(video_stream.get("avg_frame_rate")) or _rate(video_stream.get("r_frame_rate"))
        width = as_int(video_stream.get("width"))
        height = as_int(video_stream.get("height"))
        if duration <= 0:
            duration = finite(video_stream.get("duration"), 0.0)
        nb = str(video_stream.get("nb_frames") or "")
        frames = int(nb) if nb.isdigit() else 0
        if frames <= 0 and fps > 0:
            frames = int(duration * fps)
    return {"duration": max(duration, 0.0), "fps": float(fps), "width": width, "height": height,
            "frame_count": max(frames, 0), "has_video": video_stream is not None,
            "has_audio": has_audio}


def _rate(text):
    if not text or "/" not in str(text):
        return finite(text, 0.0)
    num, _, den = str(text).partition("/")
    n, d = finite(num, 0.0), finite(den, 0.0)
    return n / d if d > 0 and n > 0 else 0.0


def require_video(info, video):
    if not info["has_video"] or info["fps"] <= 0:
        raise ScriptError(f"no video stream in {video}")


def frame_of(seconds, fps):
    return max(0, int(round(finite(seconds) * finite(fps))))


def detect_cuts(video, threshold=0.3):
    """Times in seconds of the frames at which a new shot starts, from ffmpeg's scene-change
    score (select='gt(scene,T)',showinfo), ascending and without duplicates."""
    require_tool("ffmpeg")
    vf = f"select='gt(scene,{finite(threshold, 0.3):.3f})',showinfo"
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-i", _media_arg(video),
           "-an", "-sn", "-dn", "-vf", vf, "-f", "null", "-"]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    if proc.returncode != 0:
        raise ScriptError("ffmpeg scene detection failed: " + tool_reason(proc.stderr))
    times = []
    for line in proc.stderr.decode("utf-8", "replace").splitlines():
        if "Parsed_showinfo" not in line:
            continue
        m = re.search(r"pts_time:\s*([0-9.eE+-]+)", line)
        if m:
            t = finite(m.group(1), -1.0)
            if t > 0 and (not times or t > times[-1]):
                times.append(t)
    return times


def scenes_from_cuts(cuts, info):
    """Scenes between the cuts: dicts with scene_number (from 1), start_frame, end_frame (last
    frame of the scene), start_time, end_time."""
    fps, duration = info["fps"], info["duration"]
    last_frame = max(info["frame_count"] - 1, 0)
    bounds = [0.0] + [c for c in cuts if 0 < c < duration] + [duration]
    scenes = []
    for i in range(len(bounds) - 1):
        start, end = bounds[i], bounds[i + 1]
        if end <= start:
            continue
        start_frame = min(frame_of(start, fps), last_frame)
        end_frame = min(max(frame_of(end, fps) - 1, start_frame), last_frame)
        scenes.append({"scene_number": len(scenes) + 1, "start_frame": start_frame,
                       "end_frame": end_frame, "start_time": rounded(start, 6),
                       "end_time": rounded(end, 6)})
    if not scenes:
        scenes.append({"scene_number": 1, "start_frame": 0, "end_frame": last_frame,
                       "start_time": 0.0, "end_time": rounded(duration, 6)})
    return scenes


def audio_samples(video, rate=16000):
    """Mono float32 samples in [-1, 1] of the first audio stream, or an empty array when the
    file has none."""
    import numpy as np
    require_tool("ffmpeg")
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", _media_arg(video),
           "-vn", "-ac", "1", "-ar", str(rate), "-f", "s16le", "-acodec", "pcm_s16le", "-"]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    if proc.returncode != 0 or not proc.stdout:
        return np.zeros(0, dtype=np.float32)
    data = np.frombuffer(proc.stdout[: len(proc.stdout) // 2 * 2], dtype="<i2")
    return data.astype(np.float32) / 32768.0


def voiced_regions(samples, rate=16000, window=0.02, min_gap=0.35, min_length=0.15):
    """(start, end) seconds of the stretches where the audio is clearly above its quiet level:
    windows louder than both -45 dBFS and 30 dB below the loudest window, with gaps shorter
    than min_gap closed and stretches shorter than min_length dropped."""
    import numpy as np
    n = int(rate * window)
    if samples.size < n:
        return []
    count = samples.size // n
    frames = samples[: count * n].reshape(count, n)
    rms = np.sqrt(np.mean(frames.astype(np.float64) ** 2, axis=1))
    db = 20.0 * np.log10(rms + 1e-9)
    peak = float(db.max())
    threshold = max(-45.0, peak - 30.0)
    loud = db > threshold
    regions = []
    start = None
    for i, flag in enumerate(loud):
        if flag and start is None:
            start = i
        elif not flag and start is not None:
            regions.append([start * window, i * window])
            start = None
    if start is not None:
        regions.append([start * window, count * window])
    merged = []
    for r in regions:
        if merged and r[0] - merged[-1][1] < min_gap:
            merged[-1][1] = r[1]
        else:
            merged.append(r)
    return [(round(a, 3), round(b, 3)) for a, b in merged if b - a >= min_length]


def audio_level(samples, start, end, rate=16000):
    """Mean level of the samples between start and end seconds, in dBFS (-120 when silent)."""
    import numpy as np
    a, b = int(start * rate), int(end * rate)
    part = samples[a:b]
    if part.size == 0:
        return -120.0
    rms = float(np.sqrt(np.mean(part.astype(np.float64) ** 2)))
    return max(-120.0, 20.0 * math.log10(rms + 1e-12))


_NUMBER_WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                 "ten", "eleven", "twelve"]


def speech_text(index, start, end):
    """The stand-in transcript of one voiced stretch: deterministic words that say which
    stretch it is and how long it lasts."""
    seconds = end - start
    word = _NUMBER_WORDS[index] if index < len(_NUMBER_WORDS) else str(index)
    return f"Speech segment {word}, {seconds:.1f} seconds."


def speech_segments(video):
    """Voiced stretches of the video's audio as dicts start, end, text (may be empty)."""
    samples = audio_samples(video)
    regions = voiced_regions(samples)
    return [{"start": s, "end": e, "text": speech_text(i + 1, s, e)}
            for i, (s, e) in enumerate(regions)]


def sample_fps(default):
    value = finite(os.environ.get("QUORVANE_SAMPLE_FPS"), default)
    return value if value > 0 else default


def sample_frames(video, per_second, fps_hint=0.0):
    """Yields (frame_number, seconds, BGR image) for about per_second frames of each second of
    the video, always including frame 0. Decodes sequentially, so it works on any container."""
    import cv2
    cap = cv2.VideoCapture(os.path.abspath(video))
    if not cap.isOpened():
        raise ScriptError(f"OpenCV cannot open the video: {video}")
    try:
        fps = finite(cap.get(cv2.CAP_PROP_FPS), 0.0) or fps_hint or 25.0
        step = max(1, int(round(fps / per_second)))
        index = 0
        while True:
            if not cap.grab():
                break
            if index % step == 0:
                ok, frame = cap.retrieve()
                if ok and frame is not None:
                    yield index, index / fps, frame
            index += 1
    finally:
        cap.release()


def planned_samples(info, per_second):
    """How many frames sample_frames will yield (for progress totals)."""
    fps = info["fps"] or 25.0
    step = max(1, int(round(fps / per_second)))
    return max(1, (max(info["frame_count"], 1) + step - 1) // step)


def cascade_path(name):
    try:
        import cv2
        base = getattr(getattr(cv2, "data", None), "haarcascades", None)
    except ImportError:
        base = None
    for d in ([base] if base else []) + list(_CASCADE_DIRS):
        p = os.path.join(d, name)
        if os.path.isfile(p):
            return p
    raise ScriptError(f"OpenCV cascade {name} not found (install opencv-data)")


class FaceDetector:
    """OpenCV's frontal-face Haar cascade with a confidence from the cascade's level weight."""

    def __init__(self):
        import cv2
        self._cv2 = cv2
        self._cascade = cv2.CascadeClassifier(cascade_path("haarcascade_frontalface_default.xml"))
        if self._cascade.empty():
            raise ScriptError("the face cascade could not be loaded")

    def detect(self, image):
        """List of (x, y, w, h, confidence) in image pixels, largest first."""
        cv2 = self._cv2
        gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
        gray = cv2.equalizeHist(gray)
        side = min(gray.shape[:2])
        min_size = max(24, side // 12)
        boxes, _levels, weights = self._cascade.detectMultiScale3(
            gray, scaleFactor=1.1, minNeighbors=5, minSize=(min_size, min_size),
            outputRejectLevels=True)
        found = []
        for (x, y, w, h), weight in zip(list(boxes), list(weights)):
            found.append((int(x), int(y), int(w), int(h),
                          rounded(sigmoid(finite(weight) / 1.5), 4)))
        found.sort(key=lambda f: -f[2] * f[3])
        return found


def face_embedding(image, box, size=512):
    """A deterministic unit-length vector of `size` values (512) describing the face crop:
    the equalised 16x16 grey image and its 16x16 gradient magnitude, each zero-mean."""
    import cv2
    import numpy as np
    x, y, w, h = box
    crop = image[max(0, y): y + h, max(0, x): x + w]
    if crop.size == 0:
        return [0.0] * size
    gray = cv2.equalizeHist(cv2.cvtColor(crop, cv2.COLOR_BGR2GRAY))
    small = cv2.resize(gray, (16, 16), interpolation=cv2.INTER_AREA).astype(np.float64)
    gx = cv2.Sobel(gray, cv2.CV_64F, 1, 0, ksize=3)
    gy = cv2.Sobel(gray, cv2.CV_64F, 0, 1, ksize=3)
    mag = cv2.resize(np.sqrt(gx * gx + gy * gy), (16, 16), interpolation=cv2.INTER_AREA)
    parts = []
    for p in (small.ravel(), mag.ravel()):
        p = p - p.mean()
        norm = np.linalg.norm(p)
        parts.append(p / norm if norm > 0 else p)
    vec = np.concatenate(parts)
    vec = np.resize(vec, size)
    norm = np.linalg.norm(vec)
    if norm > 0:
        vec = vec / norm
    return [round(float(v), 6) for v in vec]


class PeopleDetector:
    """OpenCV's HOG people detector (its bundled default SVM), with non-maximum suppression."""

    def __init__(self):
        import cv2
        self._cv2 = cv2
        self._hog = cv2.HOGDescriptor()
        self._hog.setSVMDetector(cv2.HOGDescriptor_getDefaultPeopleDetector())

    def detect(self, image):
        """List of (x, y, w, h, confidence) in image pixels."""
        cv2 = self._cv2
        h, w = image.shape[:2]
        scale = 1.0
        if h < 160:
            scale = 160.0 / h
        elif h > 720:
            scale = 720.0 / h
        img = image if scale == 1.0 else cv2.resize(image, (int(w * scale), int(h * scale)))
        if img.shape[0] < 128 or img.shape[1] < 64:
            return []
        rects, weights = self._hog.detectMultiScale(img, winStride=(8, 8), padding=(8, 8),
                                                    scale=1.05)
        found = []
        for (x, y, bw, bh), weight in zip(list(rects), list(weights)):
            conf = sigmoid((finite(weight) - 0.5) * 2.0)
            found.append((int(x / scale), int(y / scale), int(bw / scale), int(bh / scale),
                          rounded(conf, 4)))
        return non_max_suppression(found)


def iou(a, b):
    ax, ay, aw, ah = a[:4]
    bx, by, bw, bh = b[:4]
    ix = max(0, min(ax + aw, bx + bw) - max(ax, bx))
    iy = max(0, min(ay + ah, by + bh) - max(ay, by))
    inter = ix * iy
    union = aw * ah + bw * bh - inter
    return inter / union if union > 0 else 0.0


def non_max_suppression(boxes, overlap=0.45):
    kept = []
    for b in sorted(boxes, key=lambda b: -b[4]):
        if all(iou(b, k) < overlap for k in kept):
            kept.append(b)
    return kept


def frame_stats(image):
    """Colour statistics of a BGR image: mean brightness and saturation in [0, 1], the hue of
    the saturated pixels in degrees, and a colour name."""
    import cv2
    import numpy as np
    small = cv2.resize(image, (64, 64), interpolation=cv2.INTER_AREA)
    hsv = cv2.cvtColor(small, cv2.COLOR_BGR2HSV).reshape(-1, 3).astype(np.float64)
    brightness = float(hsv[:, 2].mean() / 255.0)
    saturation = float(hsv[:, 1].mean() / 255.0)
    colourful = hsv[hsv[:, 1] > 60]
    if colourful.shape[0] > 0:
        # Circular mean of OpenCV's 0..180 hue.
        angles = colourful[:, 0] * (math.pi / 90.0)
        hue = math.degrees(math.atan2(float(np.sin(angles).mean()),
                                      float(np.cos(angles).mean()))) % 360.0
    else:
        hue = 0.0
    return {"brightness": rounded(brightness), "saturation": rounded(saturation),
            "hue": rounded(hue, 1), "colour": colour_name(brightness, saturation, hue)}


def colour_name(brightness, saturation, hue):
    if saturation < 0.15:
        if brightness > 0.8:
            return "white"
        if brightness < 0.2:
            return "black"
        return "grey"
    names = [(15, "red"), (45, "orange"), (70, "yellow"), (160, "green"), (200, "cyan"),
             (260, "blue"), (300, "purple"), (340, "pink"), (360, "red")]
    for limit, name in names:
        if hue < limit:
            return name
    return "red"


# ---------------------------------------------------------------------------------------------
# Store


_IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]{0,62}$")


def schema_name(value=None):
    """The schema to write into: value, else DATABASE_SCHEMA, else public. Raises ScriptError
    unless it is a plain SQL identifier, so it can be quoted safely into statements."""
    name = value if value is not None else (os.environ.get("DATABASE_SCHEMA") or "public")
    if not _IDENTIFIER.match(name):
        raise ScriptError(f"invalid schema name: {name!r}")
    return name


def table_name(table, schema=None):
    """The quoted, schema-qualified name of a table (bare for the public schema)."""
    s = schema_name(schema)
    if s == "public":
        return f'"{table}"'
    return f'"{s}"."{table}"'


def db_connect(connect_timeout=10):
    """A psycopg2 connection to DATABASE_URL. A failure is reported without the connection
    settings, which the driver's message would otherwise repeat."""
    try:
        import psycopg2  # Debian's python3-psycopg2
    except ImportError:
        raise ScriptError("python3-psycopg2 is not installed") from None
    url = os.environ.get("DATABASE_URL") or "postgres://quorvane@localhost:5432/quorvane"
    try:
        return psycopg2.connect(url, connect_timeout=connect_timeout)
    except Exception:  # noqa: BLE001
        raise ScriptError("could not connect to the database named by DATABASE_URL") from None
