"""Face traces: follows the faces of {uuid}.face.json over the frames (box overlap or a similar
embedding within two seconds), numbers the traces from 1, and stores every face as a row of
face_detections (file_uuid, face_id, frame_number, timestamp_secs, confidence, box, trace_id,
embedding). The file's earlier rows are replaced in one transaction, and only while the video's
row exists (an unregistered video gets no rows: the script fails); identity assignments of
faces that keep their face_id are carried over, and the video's trace bindings
(identity_bindings rows of type 'trace') follow them in the same transaction. Also writes {uuid}.face_clustered.json
({frames: [{frame, person_id, ...}]}, person_id being the trace id as text) beside the face
result, and into {output dir}/{uuid}/ when that directory exists.

    store_traced_faces.py --file-uuid UUID [--uuid UUID]

Reads DATABASE_URL and DATABASE_SCHEMA. Progress lines begin with TRACE_STORE_.
"""

import argparse
import math
import os

import quorvane_common as qc

SAME_FACE_IOU = 0.3
SAME_FACE_COSINE = 0.9
MAX_GAP_SECONDS = 2.0


def cosine(a, b):
    if not a or not b or len(a) != len(b):
        return 0.0
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return dot / (na * nb) if na > 0 and nb > 0 else 0.0


def load_faces(uuid, out):
    result = qc.find_result(uuid, "face", [out])
    if not isinstance(result, dict) or not isinstance(result.get("frames"), list):
        raise qc.ScriptError(f"no face result {uuid}.face.json in the output directory")
    faces = []
    for frame in result["frames"]:
        if not isinstance(frame, dict) or not isinstance(frame.get("faces"), list):
            continue
        number = qc.as_int(frame.get("frame"))
        seconds = qc.finite(frame.get("timestamp"))
        for i, face in enumerate(frame["faces"]):
            if not isinstance(face, dict):
                continue
            emb = face.get("embedding")
            emb = [qc.finite(v) for v in emb] if isinstance(emb, list) else None
            face_id = face.get("face_id") if isinstance(face.get("face_id"), str) \
                else f"face_{number}_{i}"
            faces.append({"frame": number, "timestamp": seconds, "face_id": face_id,
                          "x": qc.as_int(face.get("x")), "y": qc.as_int(face.get("y")),
                          "width": qc.as_int(face.get("width")),
                          "height": qc.as_int(face.get("height")),
                          "confidence": qc.finite(face.get("confidence")), "embedding": emb})
    faces.sort(key=lambda f: (f["frame"], f["face_id"]))
    return faces


def trace(faces):
    """Sets trace_id on every face; returns the number of traces."""
    traces = []  # dicts: id, box, embedding, last time
    for face in faces:
        box = (face["x"], face["y"], face["width"], face["height"])
        best, best_score = None, 0.0
        for t in traces:
            if face["timestamp"] - t["time"] > MAX_GAP_SECONDS or t["frame"] == face["frame"]:
                continue
            overlap = qc.iou(box, t["box"])
            similar = cosine(face["embedding"], t["embedding"])
            if overlap >= SAME_FACE_IOU or similar >= SAME_FACE_COSINE:
                score = overlap + similar
                if score > best_score:
                    best, best_score = t, score
        if best is None:
            best = {"id": len(traces) + 1}
            traces.append(best)
        best.update(box=box, embedding=face["embedding"], time=face["timestamp"],
                    frame=face["frame"])
        face["trace_id"] = best["id"]
    return len(traces)


# The same lock and statements as core/db/trace_bindings.cpp: the video's "trace" rows of
# identity_bindings follow the identities its faces carry, and the carried-over identities now
# sit on traces numbered afresh.
TRACE_BINDINGS_LOCK = "SELECT pg_advisory_xact_lock(1364546626, 1)"


def sync_trace_bindings(cur, uuid):
    bindings = qc.table_name("identity_bindings")
    faces = qc.table_name("face_detections")
    cur.execute(TRACE_BINDINGS_LOCK)
    cur.execute(f"DELETE FROM {bindings} ib WHERE ib.identity_type = 'trace' AND ib.file_uuid = %s "
                f"AND NOT EXISTS (SELECT 1 FROM {faces} fd WHERE fd.file_uuid = ib.file_uuid "
                "AND fd.trace_id::text = ib.identity_value AND fd.identity_id = ib.identity_id)", (uuid,))
    cur.execute(f"INSERT INTO {bindings} (identity_id, identity_type, identity_value, file_uuid) "
                f"SELECT DISTINCT fd.identity_id, 'trace', fd.trace_id::text, fd.file_uuid FROM {faces} fd "
                "WHERE fd.file_uuid = %s AND fd.identity_id IS NOT NULL AND fd.trace_id IS NOT NULL "
                f"AND NOT EXISTS (SELECT 1 FROM {bindings} ib WHERE ib.identity_type = 'trace' "
                "AND ib.identity_id = fd.identity_id AND ib.file_uuid = fd.file_uuid "
                "AND ib.identity_value = fd.trace_id::text) ON CONFLICT DO NOTHING", (uuid,))


def store(uuid, faces):
    table = qc.table_name("face_detections")
    videos = qc.table_name("videos")
    conn = qc.db_connect()
    try:
        with conn:
            with conn.cursor() as cur:
                # Rows of a video are written only while its row exists: the lock keeps an
                # unregistration waiting until this transaction ends, or makes this one find the
                # row gone and write nothing.
                cur.execute(f"SELECT 1 FROM {videos} WHERE file_uuid = %s FOR KEY SHARE", (uuid,))
                if cur.fetchone() is None:
                    raise qc.ScriptError(f"video {uuid} is not registered; no face rows stored")
                cur.execute(f"SELECT face_id, identity_id, identity_confidence FROM {table} "
                            "WHERE file_uuid = %s AND identity_id IS NOT NULL", (uuid,))
                kept = {row[0]: (row[1], row[2]) for row in cur.fetchall() if row[0]}
                cur.execute(f"DELETE FROM {table} WHERE file_uuid = %s", (uuid,))
                for f in faces:
                    identity, identity_conf = kept.get(f["face_id"], (None, None))
                    cur.execute(
                        f"INSERT INTO {table} (face_id, file_uuid, frame_number, timestamp_secs, "
                        "confidence, x, y, width, height, trace_id, embedding, identity_id, "
                        "identity_confidence) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, "
                        "%s::real[], %s, %s)",
                        (f["face_id"], uuid, f["frame"], f["timestamp"], f["confidence"], f["x"],
                         f["y"], f["width"], f["height"], f["trace_id"], f["embedding"],
                         identity, identity_conf))
                sync_trace_bindings(cur, uuid)
    finally:
        conn.close()


def run(args, progress):
    uuid = qc.safe_component(args.file_uuid)
    out = qc.output_dir()
    progress.start(f"face traces of {uuid}")
    faces = load_faces(uuid, out)
    count = trace(faces)
    progress.progress(1, 3, f"{len(faces)} faces in {count} traces")
    store(uuid, faces)
    progress.progress(2, 3, "face rows stored")
    clustered = {"file_uuid": uuid, "trace_count": count,
                 "frames": [{"frame": f["frame"], "timestamp": f["timestamp"],
                             "person_id": str(f["trace_id"]), "trace_id": f["trace_id"],
                             "face_id": f["face_id"], "confidence": f["confidence"],
                             "bbox": {"x": f["x"], "y": f["y"], "width": f["width"],
                                      "height": f["height"]}} for f in faces]}
    qc.write_json_atomic(os.path.join(out, f"{uuid}.face_clustered.json"), clustered)
    if os.path.isdir(os.path.join(out, uuid)):
        qc.write_json_atomic(os.path.join(out, uuid, f"{uuid}.face_clustered.json"), clustered)
    progress.progress(3, 3, "clusters written")
    progress.complete(f"{len(faces)} faces stored in {count} traces")


def main():
    parser = argparse.ArgumentParser(description="Face traces into face_detections")
    parser.add_argument("--file-uuid", required=True)
    parser.add_argument("--uuid", default=None)
    args = parser.parse_args()
    qc.run_main(lambda: qc.Progress("TRACE_STORE", args.file_uuid, processor="FACE"),
                lambda p: run(args, p))


if __name__ == "__main__":
    main()
