"""Object detection with OpenCV's HOG people detector (class "person", class id 0).

    yolo_processor.py VIDEO OUTPUT [--uuid UUID]

Writes the detector's own file form: {metadata: {...}, frames: {"<frame number>":
{frame_number, time_seconds, time_formatted, detections: [{class_name, confidence, x1, y1, x2,
y2, width, height, class_id}]}}}, listing every analysed frame (about two per second). During
long runs the file is saved every AUTO_SAVE_FRAMES analysed frames with status "processing".
Progress lines begin with YOLO_.
"""

import time

import quorvane_common as qc

AUTO_SAVE_FRAMES = 500
AUTO_SAVE_INTERVAL = 60


def time_text(seconds):
    ms = int(round(seconds * 1000))
    s, ms = divmod(ms, 1000)
    return f"{s // 3600:02d}:{s % 3600 // 60:02d}:{s % 60:02d}.{ms:03d}"


def run(args, progress):
    if qc.apply_fixture("YOLO", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"object detection on {args.video}")
    began = time.monotonic()
    info = qc.probe(args.video)
    qc.require_video(info, args.video)
    per_second = qc.sample_fps(2.0)
    total = qc.planned_samples(info, per_second)
    detector = qc.PeopleDetector()
    metadata = {"video_path": args.video, "fps": float(info["fps"]), "width": info["width"],
                "height": info["height"], "total_frames": int(info["frame_count"]),
                "total_duration": float(info["duration"]), "processed_at": qc.utc_now_text(),
                "auto_save_interval": AUTO_SAVE_INTERVAL, "auto_save_frames": AUTO_SAVE_FRAMES,
                "status": "processing", "last_saved_at": qc.utc_now_text(),
                "last_saved_frame": 0, "completed_at": None, "processing_time": None,
                "total_detections": 0, "auto_save_count": 0, "detector": "opencv-hog-people"}
    frames = {}
    done = 0
    for number, seconds, image in qc.sample_frames(args.video, per_second, info["fps"]):
        detections = []
        for x, y, w, h, conf in detector.detect(image):
            detections.append({"class_name": "person", "confidence": conf, "x1": float(x),
                               "y1": float(y), "x2": float(x + w), "y2": float(y + h),
                               "width": w, "height": h, "class_id": 0})
        metadata["total_detections"] += len(detections)
        frames[str(number)] = {"frame_number": number, "time_seconds": round(seconds, 6),
                               "time_formatted": time_text(seconds), "detections": detections}
        done += 1
        progress.progress(done, max(total, done), f"frame {number}")
        if done % AUTO_SAVE_FRAMES == 0:
            metadata["last_saved_at"] = qc.utc_now_text()
            metadata["last_saved_frame"] = number
            metadata["auto_save_count"] += 1
            qc.write_json_atomic(args.output, {"metadata": metadata, "frames": frames})
    metadata["status"] = "completed"
    metadata["completed_at"] = qc.utc_now_text()
    metadata["last_saved_at"] = metadata["completed_at"]
    metadata["last_saved_frame"] = max((f["frame_number"] for f in frames.values()), default=0)
    metadata["processing_time"] = round(time.monotonic() - began, 3)
    qc.write_result(args.output, {"metadata": metadata, "frames": frames})
    progress.complete(f"{len(frames)} frames, {metadata['total_detections']} detections")


def main():
    args = qc.module_arguments("Object detection")
    qc.run_main(lambda: qc.Progress("YOLO", args.uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
