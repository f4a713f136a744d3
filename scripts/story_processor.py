"""Story chunks: child chunks from the voiced stretches of the sound track (source "asr") and
from the shots between scene cuts (source "cut"), grouped in time order into parent chunks of
PARENT_CHUNK_SIZE children each.

    story_processor.py VIDEO OUTPUT [--uuid UUID]

Reuses {uuid}.asr.json and {uuid}.cut.json beside the output file when they are there, and
analyses the video otherwise. Writes {child_chunks, parent_chunks, stats: {total_child_chunks,
total_parent_chunks, asr_children, cut_children}, metadata, parent_chunk_size}. Progress lines
begin with STORY_.
"""

import os

import quorvane_common as qc

PARENT_CHUNK_SIZE = 5


def asr_spans(args, directory):
    found = qc.find_result(args.uuid, "asr", [directory])
    if isinstance(found, dict) and isinstance(found.get("segments"), list):
        spans = []
        for s in found["segments"]:
            if isinstance(s, dict) and isinstance(s.get("text"), str):
                spans.append({"start": qc.finite(s.get("start")), "end": qc.finite(s.get("end")),
                              "text": s["text"]})
        return spans, "asr.json"
    return qc.speech_segments(args.video), "audio level"


def cut_scenes(args, directory, info):
    found = qc.find_result(args.uuid, "cut", [directory])
    if isinstance(found, dict) and isinstance(found.get("scenes"), list):
        scenes = [s for s in found["scenes"] if isinstance(s, dict)]
        return [{"scene_number": qc.as_int(s.get("scene_number")),
                 "start_time": qc.finite(s.get("start_time")),
                 "end_time": qc.finite(s.get("end_time"))} for s in scenes], "cut.json"
    if not info["has_video"] or info["fps"] <= 0:
        return [], "none"
    return qc.scenes_from_cuts(qc.detect_cuts(args.video), info), "scene detection"


def run(args, progress):
    if qc.apply_fixture("STORY", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"story generation for {args.video}")
    info = qc.probe(args.video)
    directory = os.path.dirname(os.path.abspath(args.output))
    spans, asr_source = asr_spans(args, directory)
    progress.progress(1, 3, f"{len(spans)} speech spans")
    scenes, cut_source = cut_scenes(args, directory, info)
    progress.progress(2, 3, f"{len(scenes)} shots")
    children = []
    for i, s in enumerate(spans):
        children.append({"chunk_id": f"asr_{i + 1}", "chunk_type": "sentence", "source": "asr",
                         "start_time": s["start"], "end_time": s["end"],
                         "text_content": s["text"], "content": {"index": i},
                         "child_chunk_ids": [], "parent_chunk_id": None})
    for s in scenes:
        children.append({"chunk_id": f"cut_{s['scene_number']}", "chunk_type": "scene",
                         "source": "cut", "start_time": s["start_time"],
                         "end_time": s["end_time"], "text_content": None,
                         "content": {"scene_number": s["scene_number"]},
                         "child_chunk_ids": [], "parent_chunk_id": None})
    children.sort(key=lambda c: (c["start_time"], c["source"], c["chunk_id"]))
    parents = []
    for start in range(0, len(children), PARENT_CHUNK_SIZE):
        group = children[start: start + PARENT_CHUNK_SIZE]
        parent_id = f"story_{len(parents) + 1}"
        for c in group:
            c["parent_chunk_id"] = parent_id
        spoken = [c["text_content"] for c in group if c["text_content"]]
        shots = sum(1 for c in group if c["source"] == "cut")
        begin = min(c["start_time"] for c in group)
        end = max(c["end_time"] for c in group)
        text = (f"From {begin:.1f} s to {end:.1f} s: {shots} shot(s), "
                f"{len(spoken)} spoken passage(s).")
        if spoken:
            text += " " + " ".join(spoken)
        parents.append({"chunk_id": parent_id, "chunk_type": "story", "source": "story",
                        "start_time": begin, "end_time": end, "text_content": text,
                        "content": {"children": len(group), "shots": shots},
                        "child_chunk_ids": [c["chunk_id"] for c in group],
                        "parent_chunk_id": None})
    asr_children = sum(1 for c in children if c["source"] == "asr")
    result = {"child_chunks": children, "parent_chunks": parents,
              "stats": {"total_child_chunks": len(children), "total_parent_chunks": len(parents),
                        "asr_children": asr_children,
                        "cut_children": len(children) - asr_children},
              "metadata": {"video_path": args.video, "duration": info["duration"],
                           "fps": info["fps"], "asr_source": asr_source,
                           "cut_source": cut_source, "generated_at": qc.utc_now_text()},
              "parent_chunk_size": PARENT_CHUNK_SIZE}
    qc.write_result(args.output, result)
    progress.progress(3, 3, "result written")
    progress.complete(f"{len(parents)} parent chunks, {len(children)} child chunks")


def main():
    args = qc.module_arguments("Story generation")
    qc.run_main(lambda: qc.Progress("STORY", args.uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
