"""Text recognition with the tesseract command line, one text per recognised line.

    ocr_processor.py VIDEO OUTPUT [--uuid UUID] [--lang LANGS]

Writes {frame_count, fps, frames: [{frame, timestamp, texts: [{text, x, y, width, height,
confidence}]}]}, listing every analysed frame (about one per second). Boxes are in video
pixels and confidences in [0, 1]. A frame that barely differs from the one before reuses its
texts instead of running tesseract again. Progress lines begin with OCR_.
"""

import os
import subprocess
import tempfile

import quorvane_common as qc

MIN_LINE_CONFIDENCE = 40.0


def recognise(image, workdir, lang):
    """Lines of text in a BGR image as dicts text, x, y, width, height, confidence."""
    import cv2
    h, w = image.shape[:2]
    scale = min(3.0, max(1.0, 720.0 / max(h, 1)))
    gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    if scale > 1.0:
        gray = cv2.resize(gray, (int(w * scale), int(h * scale)), interpolation=cv2.INTER_CUBIC)
    path = os.path.join(workdir, "frame.png")
    cv2.imwrite(path, gray)
    proc = subprocess.run(["tesseract", path, "stdout", "-l", lang, "--psm", "3", "tsv"],
                          stdin=subprocess.DEVNULL, capture_output=True)
    if proc.returncode != 0:
        raise qc.ScriptError("tesseract failed: " + qc.tool_reason(proc.stderr))
    lines = {}
    order = []
    for row in proc.stdout.decode("utf-8", "replace").splitlines()[1:]:
        cols = row.split("\t")
        if len(cols) < 12 or cols[0] != "5":
            continue
        word = cols[11].strip()
        conf = qc.finite(cols[10], -1.0)
        if not word or conf < 0:
            continue
        key = (cols[2], cols[3], cols[4])
        if key not in lines:
            lines[key] = []
            order.append(key)
        lines[key].append((word, int(cols[6]), int(cols[7]), int(cols[8]), int(cols[9]), conf))
    texts = []
    for key in order:
        words = lines[key]
        conf = sum(wd[5] for wd in words) / len(words)
        if conf < MIN_LINE_CONFIDENCE:
            continue
        x0 = min(wd[1] for wd in words)
        y0 = min(wd[2] for wd in words)
        x1 = max(wd[1] + wd[3] for wd in words)
        y1 = max(wd[2] + wd[4] for wd in words)
        texts.append({"text": " ".join(wd[0] for wd in words),
                      "x": int(x0 / scale), "y": int(y0 / scale),
                      "width": int(round((x1 - x0) / scale)),
                      "height": int(round((y1 - y0) / scale)),
                      "confidence": round(conf / 100.0, 4)})
    return texts


def thumbnail(image):
    import cv2
    return cv2.resize(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY), (32, 32),
                      interpolation=cv2.INTER_AREA).astype("float32")


def run(args, progress):
    if qc.apply_fixture("OCR", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"text recognition on {args.video}")
    qc.require_tool("tesseract")
    info = qc.probe(args.video)
    qc.require_video(info, args.video)
    per_second = qc.sample_fps(1.0)
    total = qc.planned_samples(info, per_second)
    frames = []
    previous, previous_texts = None, []
    found = 0
    with tempfile.TemporaryDirectory(prefix="qv-ocr-") as workdir:
        for number, seconds, image in qc.sample_frames(args.video, per_second, info["fps"]):
            small = thumbnail(image)
            if previous is not None and float(abs(small - previous).mean()) < 1.5:
                texts = [dict(t) for t in previous_texts]
            else:
                texts = recognise(image, workdir, args.lang)
            previous, previous_texts = small, texts
            found += len(texts)
            frames.append({"frame": number, "timestamp": round(seconds, 6), "texts": texts})
            progress.progress(len(frames), max(total, len(frames)), f"frame {number}")
    qc.write_result(args.output, {"frame_count": int(info["frame_count"]),
                                  "fps": float(info["fps"]), "frames": frames})
    progress.complete(f"{len(frames)} frames, {found} texts")


def main():
    def extra(parser):
        parser.add_argument("--lang", default="eng", help="tesseract languages, e.g. eng+chi_sim")
    args = qc.module_arguments("Text recognition", extra)
    qc.run_main(lambda: qc.Progress("OCR", args.uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
