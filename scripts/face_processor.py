"""Face detection with OpenCV's frontal-face Haar cascade; each face gets a deterministic
512-value embedding of its crop and five landmark points placed by the face box.

    face_processor.py VIDEO OUTPUT [--uuid UUID]

Writes {frame_count, fps, frames: [{frame, timestamp, faces: [{face_id, x, y, width, height,
confidence, embedding, landmarks, attributes}]}]}, listing every analysed frame (about two per
second). face_id is "face_{frame}_{index}". Progress lines begin with FACE_.
"""

import quorvane_common as qc


def landmarks(x, y, w, h):
    """Left eye, right eye, nose tip, left and right mouth corner, at the usual proportions of
    a frontal face box."""
    points = [(0.3, 0.38), (0.7, 0.38), (0.5, 0.58), (0.35, 0.78), (0.65, 0.78)]
    return [[round(x + fx * w, 2), round(y + fy * h, 2)] for fx, fy in points]


def run(args, progress):
    if qc.apply_fixture("FACE", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"face detection on {args.video}")
    info = qc.probe(args.video)
    qc.require_video(info, args.video)
    per_second = qc.sample_fps(2.0)
    total = qc.planned_samples(info, per_second)
    detector = qc.FaceDetector()
    frames = []
    faces_found = 0
    for number, seconds, image in qc.sample_frames(args.video, per_second, info["fps"]):
        faces = []
        for i, (x, y, w, h, conf) in enumerate(detector.detect(image)):
            faces.append({"face_id": f"face_{number}_{i}", "x": x, "y": y, "width": w,
                          "height": h, "confidence": conf,
                          "embedding": qc.face_embedding(image, (x, y, w, h)),
                          "landmarks": landmarks(x, y, w, h), "attributes": None})
        faces_found += len(faces)
        frames.append({"frame": number, "timestamp": round(seconds, 6), "faces": faces})
        progress.progress(len(frames), max(total, len(frames)), f"frame {number}")
    qc.write_result(args.output, {"frame_count": int(info["frame_count"]),
                                  "fps": float(info["fps"]), "frames": frames})
    progress.complete(f"{len(frames)} frames, {faces_found} faces")


def main():
    args = qc.module_arguments("Face detection")
    qc.run_main(lambda: qc.Progress("FACE", args.uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
