"""Frame captions stand-in: about one frame per second is described from its colour, its
brightness and the faces that OpenCV's cascade finds in it (source "metadata").

    caption_processor.py VIDEO OUTPUT [--uuid UUID]

Writes {video_path, total_frames, captions: [{index, timestamp, caption, source}], summary:
{avg_caption_length, gpt4v_count, llava_count, metadata_count}}; index is the frame number and
avg_caption_length is in characters. Progress lines begin with CAPTION_.
"""

import quorvane_common as qc


def describe(stats, faces):
    b = stats["brightness"]
    light = "dark" if b < 0.3 else "bright" if b > 0.7 else "softly lit"
    text = f"A {light} {stats['colour']} frame"
    if faces == 1:
        text += " showing one face"
    elif faces > 1:
        text += f" showing {faces} faces"
    return text + "."


def run(args, progress):
    if qc.apply_fixture("CAPTION", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"captions for {args.video}")
    info = qc.probe(args.video)
    qc.require_video(info, args.video)
    per_second = qc.sample_fps(1.0)
    total = qc.planned_samples(info, per_second)
    faces = qc.FaceDetector()
    captions = []
    for number, seconds, image in qc.sample_frames(args.video, per_second, info["fps"]):
        captions.append({"index": number, "timestamp": round(seconds, 6),
                         "caption": describe(qc.frame_stats(image), len(faces.detect(image))),
                         "source": "metadata"})
        progress.progress(len(captions), max(total, len(captions)), f"frame {number}")
    average = sum(len(c["caption"]) for c in captions) / len(captions) if captions else 0.0
    qc.write_result(args.output, {
        "video_path": args.video, "total_frames": int(info["frame_count"]), "captions": captions,
        "summary": {"avg_caption_length": round(average, 2), "gpt4v_count": 0, "llava_count": 0,
                    "metadata_count": len(captions)}})
    progress.complete(f"{len(captions)} captions")


def main():
    args = qc.module_arguments("Frame captions")
    qc.run_main(lambda: qc.Progress("CAPTION", args.uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
