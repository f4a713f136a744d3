"""Visual chunks: one chunk per shot (ffmpeg's scene-change cuts), with the objects that
OpenCV's people and face detectors find in its frames and its colour statistics.

    visual_chunk_processor.py VIDEO OUTPUT [--uuid UUID]

Writes {chunk_count, total_frames, total_objects, unique_classes, chunks: [chunk records]},
each chunk record with the 17 keys file_id, uuid, chunk_id ("visual_{n}"), chunk_type
("visual"), rule ("rule2"), fps, start_frame, end_frame, text_content, content, metadata,
vector_id, frame_count, pre_chunk_ids, parent_chunk_id, child_chunk_ids, visual_stats.
Frames span from the frame of the shot's start time to that of its end time (frame_count is
their difference).
A chunk's content also carries what the visual-chunk searches read: "keyframe_objects" (the
detections of the sampled frame with the most of them, earliest on ties, as {class_name,
confidence}) and "metadata" {avg_confidence (mean over the shot's detections, 0.0 without any),
object_count, unique_classes (class names), object_counts {class: n}, spatial_density (mean share
of a sampled frame covered by detection boxes, 0 to 1)}; its visual_stats also carry
"frames_with_objects", "object_counts" and each class's count under the class name. file_id is the video's row id when DATABASE_URL reaches a store that knows
the video, else 0.
Progress lines begin with VisualChunk_.
"""

import os

import quorvane_common as qc


def video_row_id(uuid):
    """The id of the video's row in the store, or 0 when there is no store or no row."""
    if not os.environ.get("DATABASE_URL"):
        return 0
    try:
        conn = qc.db_connect(connect_timeout=2)
    except Exception:  # noqa: BLE001 - the id is optional
        return 0
    try:
        with conn.cursor() as cur:
            cur.execute(f"SELECT id FROM {qc.table_name('videos')} WHERE file_uuid = %s LIMIT 1",
                        (uuid,))
            row = cur.fetchone()
            return int(row[0]) if row and row[0] is not None else 0
    except Exception:  # noqa: BLE001
        return 0
    finally:
        conn.close()


def mean(values):
    return sum(values) / len(values) if values else 0.0


def box_coverage(detections, image):
    """The share of the frame that the detection boxes cover, summed and capped at 1."""
    height, width = image.shape[:2]
    if width <= 0 or height <= 0:
        return 0.0
    area = sum(max(0, box[2]) * max(0, box[3]) for _cls, box in detections)
    return min(1.0, area / float(width * height))


def run(args, progress):
    if qc.apply_fixture("VISUAL_CHUNK", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"visual chunks of {args.video}")
    info = qc.probe(args.video)
    qc.require_video(info, args.video)
    fps = info["fps"]
    scenes = qc.scenes_from_cuts(qc.detect_cuts(args.video), info)
    people, faces = qc.PeopleDetector(), qc.FaceDetector()
    per_scene = {s["scene_number"]: {"frames": 0, "objects": {}, "stats": [], "confidences": [],
                                     "frames_with_objects": 0, "coverage": [], "keyframe": []}
                 for s in scenes}
    per_second = qc.sample_fps(1.0)
    total = qc.planned_samples(info, per_second)
    done = 0
    for number, _seconds, image in qc.sample_frames(args.video, per_second, fps):
        scene = next((s for s in scenes if s["start_frame"] <= number <= s["end_frame"]),
                     scenes[-1])
        entry = per_scene[scene["scene_number"]]
        entry["frames"] += 1
        entry["stats"].append(qc.frame_stats(image))
        detections = []
        for cls, found in (("person", people.detect(image)), ("face", faces.detect(image))):
            if found:
                entry["objects"][cls] = entry["objects"].get(cls, 0) + len(found)
            detections.extend((cls, box) for box in found)
        entry["coverage"].append(box_coverage(detections, image))
        if detections:
            entry["frames_with_objects"] += 1
            entry["confidences"].extend(box[4] for _cls, box in detections)
        if len(detections) > len(entry["keyframe"]):
            entry["keyframe"] = [{"class_name": cls, "confidence": qc.rounded(box[4])}
                                 for cls, box in detections]
        done += 1
        progress.progress(done, max(total, done), f"frame {number}")
    file_id = video_row_id(args.uuid)
    chunks, classes, total_objects = [], set(), 0
    for s in scenes:
        entry = per_scene[s["scene_number"]]
        stats = entry["stats"]
        brightness = sum(x["brightness"] for x in stats) / len(stats) if stats else 0.0
        saturation = sum(x["saturation"] for x in stats) / len(stats) if stats else 0.0
        colour = stats[len(stats) // 2]["colour"] if stats else "unknown"
        objects = dict(sorted(entry["objects"].items()))
        count = sum(objects.values())
        total_objects += count
        classes.update(objects)
        described = ", ".join(f"{n} {c}" for c, n in objects.items()) or "no objects"
        # Chunk spans end at the frame of their end time, as the system's own chunks do.
        start_frame = qc.frame_of(s["start_time"], fps)
        end_frame = max(qc.frame_of(s["end_time"], fps), start_frame)
        chunks.append({
            "file_id": file_id, "uuid": args.uuid, "chunk_id": f"visual_{s['scene_number']}",
            "chunk_type": "visual", "rule": "rule2", "fps": float(fps),
            "start_frame": start_frame, "end_frame": end_frame,
            "text_content": f"Shot {s['scene_number']}: {colour} picture, {described}.",
            "content": {"scene_number": s["scene_number"], "start_time": s["start_time"],
                        "end_time": s["end_time"], "objects": objects, "dominant_colour": colour,
                        "keyframe_objects": entry["keyframe"],
                        "metadata": {"avg_confidence": qc.rounded(mean(entry["confidences"])),
                                     "object_count": count, "unique_classes": sorted(objects),
                                     "object_counts": objects,
                                     "spatial_density": qc.rounded(mean(entry["coverage"]))}},
            "metadata": {"source": "visual_chunk_processor", "sampled_frames": entry["frames"]},
            "vector_id": None, "frame_count": end_frame - start_frame,
            "pre_chunk_ids": [], "parent_chunk_id": None, "child_chunk_ids": [],
            "visual_stats": {"mean_brightness": qc.rounded(brightness),
                             "mean_saturation": qc.rounded(saturation),
                             "object_count": count, "classes": sorted(objects),
                             "frames_with_objects": entry["frames_with_objects"],
                             "object_counts": objects, **objects}})
    qc.write_result(args.output, {"chunk_count": len(chunks),
                                  "total_frames": int(info["frame_count"]),
                                  "total_objects": total_objects,
                                  "unique_classes": len(classes), "chunks": chunks})
    progress.complete(f"{len(chunks)} chunks, {total_objects} objects")


def main():
    args = qc.module_arguments("Visual chunk generation")
    qc.run_main(lambda: qc.Progress("VisualChunk", args.uuid, processor="VISUAL_CHUNK"),
                lambda p: run(args, p))


if __name__ == "__main__":
    main()
