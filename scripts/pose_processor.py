"""Body pose stand-in: persons come from OpenCV's HOG people detector and, for people seen
only from the chest up, from the faces of the Haar cascade; each person gets the 17 COCO
keypoints placed at the usual proportions of the box.

    pose_processor.py VIDEO OUTPUT [--uuid UUID]

Writes {frame_count, fps, frames: [{frame, timestamp, persons: [{keypoints: [{name, x, y,
confidence}], bbox: {x, y, width, height}}]}]}, listing every analysed frame (about two per
second). Progress lines begin with POSE_.
"""

import quorvane_common as qc

# Name, horizontal and vertical position as a share of a standing person's box.
BODY = [("nose", 0.50, 0.07), ("left_eye", 0.53, 0.05), ("right_eye", 0.47, 0.05),
        ("left_ear", 0.57, 0.06), ("right_ear", 0.43, 0.06), ("left_shoulder", 0.66, 0.19),
        ("right_shoulder", 0.34, 0.19), ("left_elbow", 0.72, 0.33), ("right_elbow", 0.28, 0.33),
        ("left_wrist", 0.74, 0.46), ("right_wrist", 0.26, 0.46), ("left_hip", 0.60, 0.52),
        ("right_hip", 0.40, 0.52), ("left_knee", 0.59, 0.72), ("right_knee", 0.41, 0.72),
        ("left_ankle", 0.58, 0.93), ("right_ankle", 0.42, 0.93)]


def person_from_box(x, y, w, h, conf, frame_w, frame_h):
    keypoints = []
    for name, fx, fy in BODY:
        px, py = x + fx * w, y + fy * h
        inside = 0 <= px < frame_w and 0 <= py < frame_h
        keypoints.append({"name": name, "x": round(px, 2), "y": round(py, 2),
                          "confidence": round(conf * (0.9 if inside else 0.1), 4)})
    return {"keypoints": keypoints, "bbox": {"x": x, "y": y, "width": w, "height": h}}


def body_from_face(x, y, w, h):
    """The standing-person box whose head is this face (a face is about 1/7 of the height)."""
    bw, bh = int(round(w * 2.6)), int(round(h * 7.0))
    return x + w // 2 - bw // 2, y - int(round(h * 0.1)), bw, bh


def run(args, progress):
    if qc.apply_fixture("POSE", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"pose estimation on {args.video}")
    info = qc.probe(args.video)
    qc.require_video(info, args.video)
    per_second = qc.sample_fps(2.0)
    total = qc.planned_samples(info, per_second)
    people, faces = qc.PeopleDetector(), qc.FaceDetector()
    frames = []
    count = 0
    for number, seconds, image in qc.sample_frames(args.video, per_second, info["fps"]):
        frame_h, frame_w = image.shape[:2]
        boxes = people.detect(image)
        for fx, fy, fw, fh, conf in faces.detect(image):
            body = body_from_face(fx, fy, fw, fh)
            if all(qc.iou(body, b) < 0.3 for b in boxes):
                boxes.append(body + (conf,))
        persons = [person_from_box(x, y, w, h, c, frame_w, frame_h) for x, y, w, h, c in boxes]
        count += len(persons)
        frames.append({"frame": number, "timestamp": round(seconds, 6), "persons": persons})
        progress.progress(len(frames), max(total, len(frames)), f"frame {number}")
    qc.write_result(args.output, {"frame_count": int(info["frame_count"]),
                                  "fps": float(info["fps"]), "frames": frames})
    progress.complete(f"{len(frames)} frames, {count} persons")


def main():
    args = qc.module_arguments("Pose estimation")
    qc.run_main(lambda: qc.Progress("POSE", args.uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
