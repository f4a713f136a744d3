"""Thumbnails: COUNT JPEG images taken at evenly spaced times of the video, written as
{OUTDIR}/{UUID}/thumb_000.jpg, thumb_001.jpg, ... (320 pixels wide).

    thumbnail_extractor.py VIDEO UUID -o OUTDIR -c COUNT

Prints one JSON answer {uuid, count, files} on standard output (files are the image paths,
OUTDIR joined with UUID and the name); progress lines begin with THUMBNAIL_ and go to standard
error.
"""

import argparse
import os
import subprocess
import sys
import tempfile

import quorvane_common as qc


def run(args, progress):
    uuid = qc.safe_component(args.uuid)
    if args.count < 0:
        raise qc.ScriptError("the count must not be negative")
    fixture = qc.fixture_path("THUMBNAIL")
    if fixture is not None:
        with open(fixture, "rb") as f:
            sys.stdout.buffer.write(f.read())
        sys.stdout.flush()
        return
    progress.start(f"{args.count} thumbnails of {args.video}")
    info = qc.probe(args.video)
    qc.require_video(info, args.video)
    directory = os.path.join(args.output_dir, uuid)
    os.makedirs(directory, exist_ok=True)
    duration = info["duration"] or info["frame_count"] / info["fps"]
    files = []
    for i in range(args.count):
        at = duration * (i + 0.5) / args.count
        name = f"thumb_{i:03d}.jpg"
        fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=".jpg", dir=directory)
        os.close(fd)
        try:
            cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                   "-ss", f"{at:.3f}", "-i", "file:" + os.path.abspath(args.video),
                   "-frames:v", "1", "-vf", "scale=320:-2", "-q:v", "4", "-f", "image2",
                   "file:" + tmp]
            proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
            if proc.returncode != 0 or os.path.getsize(tmp) == 0:
                raise qc.ScriptError(f"ffmpeg could not take the frame at {at:.3f} s: "
                                     + qc.tool_reason(proc.stderr))
            os.replace(tmp, os.path.join(directory, name))
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
        files.append(os.path.join(args.output_dir, uuid, name))
        progress.progress(i + 1, args.count, name)
    sys.stdout.write(qc.dump_json({"uuid": uuid, "count": len(files), "files": files},
                                  pretty=False) + "\n")
    sys.stdout.flush()
    progress.complete(f"{len(files)} thumbnails")


def main():
    parser = argparse.ArgumentParser(description="Video thumbnails")
    parser.add_argument("video")
    parser.add_argument("uuid")
    parser.add_argument("-o", "--output-dir", required=True)
    parser.add_argument("-c", "--count", type=int, default=6)
    args = parser.parse_args()
    qc.run_main(lambda: qc.Progress("THUMBNAIL", args.uuid, stream=sys.stderr),
                lambda p: run(args, p))


if __name__ == "__main__":
    main()
