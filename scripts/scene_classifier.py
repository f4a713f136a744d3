"""Scene classification stand-in: every stretch of --sample-interval seconds is classified by
the colour statistics of its frames (brightness, saturation, hue) into a small set of place
categories; neighbouring stretches of the same category are merged.

    scene_classifier.py VIDEO OUTPUT [--model PATH] [--sample-interval SECONDS] [--uuid UUID]

Writes {frame_count, fps, scenes: [{start_time, end_time, scene_type, scene_type_zh,
confidence, top_5: [{scene_type, confidence}]}]}. --model names the system's scene model; this
classifier needs none and only notes whether it exists. Progress lines begin with SCENE_.
"""

import math
import os

import quorvane_common as qc

# Category, Chinese name, and a score function of (brightness, saturation, hue in degrees).
def _hue_near(hue, centre, width):
    d = abs((hue - centre + 180.0) % 360.0 - 180.0)
    return max(0.0, 1.0 - d / width)


CATEGORIES = [
    ("sky", "天空", lambda b, s, h: 2.0 * _hue_near(h, 210, 40) * s + b),
    ("ocean", "海洋", lambda b, s, h: 2.0 * _hue_near(h, 230, 40) * s + (1.0 - b)),
    ("forest", "森林", lambda b, s, h: 2.5 * _hue_near(h, 120, 50) * s + 0.5 * (1.0 - b)),
    ("field", "田野", lambda b, s, h: 2.0 * _hue_near(h, 90, 40) * s + 0.5 * b),
    ("desert", "沙漠", lambda b, s, h: 2.0 * _hue_near(h, 40, 25) * s + 0.5 * b),
    ("stage", "舞台", lambda b, s, h: 2.5 * _hue_near(h, 0, 30) * s + 0.3 * (1.0 - b)),
    ("night", "夜景", lambda b, s, h: 3.0 * max(0.0, 0.35 - b) / 0.35 + 0.2 * s),
    ("snow", "雪景", lambda b, s, h: 3.0 * max(0.0, b - 0.75) / 0.25 * (1.0 - s)),
    ("studio", "演播室", lambda b, s, h: 1.5 * (1.0 - s) * b + 0.4),
    ("indoor", "室内", lambda b, s, h: 1.2 * (1.0 - s) * (1.0 - abs(b - 0.5)) + 0.5),
    ("street", "街道", lambda b, s, h: 1.0 * (1.0 - s) * (1.0 - abs(b - 0.4)) + 0.3),
]
ZH = {name: zh for name, zh, _ in CATEGORIES}


def classify(stats_list):
    b = sum(s["brightness"] for s in stats_list) / len(stats_list)
    s = sum(s["saturation"] for s in stats_list) / len(stats_list)
    h = stats_list[len(stats_list) // 2]["hue"]
    scores = [(name, fn(b, s, h)) for name, _zh, fn in CATEGORIES]
    peak = max(v for _, v in scores)
    weights = [(name, math.exp(3.0 * (v - peak))) for name, v in scores]
    total = sum(w for _, w in weights)
    ranked = sorted(((name, w / total) for name, w in weights), key=lambda x: (-x[1], x[0]))
    return [{"scene_type": name, "confidence": round(p, 4)} for name, p in ranked[:5]]


def run(args, progress):
    if qc.apply_fixture("SCENE", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"scene classification on {args.video}")
    if args.model:
        progress.info("scene model " + ("present" if os.path.exists(args.model) else "absent")
                      + "; classifying by colour statistics")
    info = qc.probe(args.video)
    qc.require_video(info, args.video)
    interval = args.sample_interval if args.sample_interval > 0 else 2.0
    duration = info["duration"] or (info["frame_count"] / info["fps"])
    buckets = {}
    per_second = min(2.0, max(0.2, 2.0 / interval))
    total = qc.planned_samples(info, per_second)
    done = 0
    for _number, seconds, image in qc.sample_frames(args.video, per_second, info["fps"]):
        buckets.setdefault(int(seconds // interval), []).append(qc.frame_stats(image))
        done += 1
        progress.progress(done, max(total, done))
    scenes = []
    for index in sorted(buckets):
        top = classify(buckets[index])
        start = index * interval
        end = min((index + 1) * interval, duration) if duration > 0 else start + interval
        if scenes and scenes[-1]["scene_type"] == top[0]["scene_type"] \
                and abs(scenes[-1]["end_time"] - start) < 1e-6:
            last = scenes[-1]
            last["end_time"] = round(end, 6)
            last["confidence"] = round(max(last["confidence"], top[0]["confidence"]), 4)
            continue
        scenes.append({"start_time": round(start, 6), "end_time": round(end, 6),
                       "scene_type": top[0]["scene_type"],
                       "scene_type_zh": ZH[top[0]["scene_type"]],
                       "confidence": top[0]["confidence"], "top_5": top})
    qc.write_result(args.output, {"frame_count": int(info["frame_count"]),
                                  "fps": float(info["fps"]), "scenes": scenes})
    progress.complete(f"{len(scenes)} scenes")


def main():
    def extra(parser):
        parser.add_argument("--model", default=None, help="path of the scene model")
        parser.add_argument("--sample-interval", type=float, default=2.0,
                            help="seconds of video per classified stretch")
    args = qc.module_arguments("Scene classification", extra)
    qc.run_main(lambda: qc.Progress("SCENE", args.uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
