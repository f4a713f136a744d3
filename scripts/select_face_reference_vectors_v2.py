"""Identity registration from a face file: picks up to MAX_REFERENCES reference faces (the most
confident and largest faces that carry an embedding, spread over the head angles that their
landmarks show) and, with --register, stores the identity as a row of the schema's identities
table: name, identity_type "people", source "registered", status "active", reference_data
{total_references, angles_covered, quality_avg, references}, metadata, and face_embedding (the
mean of the reference vectors) when the store has the vector type.

    select_face_reference_vectors_v2.py --face-json PATH --identity-name NAME [--register]
                                        [--schema SCHEMA]

The face file is a face result ({frames: [{frame, faces: [...]}]}), a list of such frames, or
a list of faces. Prints the selection as JSON on standard output; failures exit with status 1
and one line with the reason on standard error (the caller shows it whole). Reads DATABASE_URL.
"""

import argparse
import math
import sys

import quorvane_common as qc

MAX_REFERENCES = 10


def faces_of(document):
    frames = document.get("frames") if isinstance(document, dict) else document
    if not isinstance(frames, list):
        return []
    found = []
    for entry in frames:
        if not isinstance(entry, dict):
            continue
        inner = entry.get("faces")
        if isinstance(inner, list):
            for face in inner:
                if isinstance(face, dict):
                    found.append((qc.as_int(entry.get("frame")), face))
        elif "embedding" in entry:
            found.append((qc.as_int(entry.get("frame")), entry))
    return found


def angle(face):
    """frontal, left, right, up or down, from the nose against the eyes (five landmarks)."""
    marks = face.get("landmarks")
    if not isinstance(marks, list) or len(marks) < 3 \
            or not all(isinstance(p, list) and len(p) >= 2 for p in marks[:3]):
        return "frontal"
    (lx, ly), (rx, ry), (nx, ny) = [(qc.finite(p[0]), qc.finite(p[1])) for p in marks[:3]]
    eye_dist = abs(rx - lx) or 1.0
    yaw = (nx - (lx + rx) / 2.0) / eye_dist
    pitch = (ny - (ly + ry) / 2.0) / eye_dist
    if yaw > 0.15:
        return "right"
    if yaw < -0.15:
        return "left"
    if pitch < 0.3:
        return "up"
    if pitch > 0.8:
        return "down"
    return "frontal"


def select(document):
    candidates = []
    for frame, face in faces_of(document):
        emb = face.get("embedding")
        if not isinstance(emb, list) or not emb:
            continue
        vec = [qc.finite(v) for v in emb]
        conf = qc.finite(face.get("confidence"))
        size = max(0, qc.as_int(face.get("width"))) * max(0, qc.as_int(face.get("height")))
        candidates.append({"frame": frame, "face_id": face.get("face_id"), "confidence": conf,
                           "quality": round(conf * math.sqrt(size), 4), "angle": angle(face),
                           "embedding": vec})
    candidates.sort(key=lambda c: (-c["quality"], c["frame"]))
    chosen, by_angle = [], {}
    # One of each angle first, then the best of the rest.
    for c in candidates:
        if c["angle"] not in by_angle:
            by_angle[c["angle"]] = c
            chosen.append(c)
    for c in candidates:
        if len(chosen) >= MAX_REFERENCES:
            break
        if c not in chosen:
            chosen.append(c)
    return chosen[:MAX_REFERENCES]


def mean_vector(chosen):
    length = len(chosen[0]["embedding"])
    same = [c["embedding"] for c in chosen if len(c["embedding"]) == length]
    mean = [sum(v[i] for v in same) / len(same) for i in range(length)]
    norm = math.sqrt(sum(x * x for x in mean))
    return [round(x / norm, 6) for x in mean] if norm > 0 else mean


def register(name, schema, summary, embedding):
    table = qc.table_name("identities", schema)
    conn = qc.db_connect()
    try:
        with conn:
            with conn.cursor() as cur:
                cur.execute("SELECT to_regtype('vector') IS NOT NULL")
                has_vector = bool(cur.fetchone()[0])
                columns = "name, identity_type, source, status, metadata, reference_data"
                values = "%s, 'people', 'registered', 'active', %s::jsonb, %s::jsonb"
                params = [name, qc.dump_json({"source": "face_reference_registration",
                                              "face_json": summary["face_json"]}, pretty=False),
                          qc.dump_json({k: summary[k] for k in ("total_references",
                                                                "angles_covered", "quality_avg",
                                                                "references")}, pretty=False)]
                if has_vector:
                    columns += ", face_embedding"
                    values += ", %s::vector"
                    params.append("[" + ",".join(repr(float(v)) for v in embedding) + "]")
                cur.execute(f"INSERT INTO {table} ({columns}) VALUES ({values}) "
                            "RETURNING uuid::text", params)
                return cur.fetchone()[0]
    except qc.ScriptError:
        raise
    except Exception as e:  # noqa: BLE001 - the driver's text names the failing statement
        raise qc.ScriptError(f"registration failed: {str(e).strip()}") from None
    finally:
        conn.close()


def run(args, progress):
    schema = qc.schema_name(args.schema)
    document = qc.read_json_file(args.face_json)
    if document is None:
        raise qc.ScriptError(f"cannot read the face file {args.face_json} as JSON")
    chosen = select(document)
    if not chosen:
        raise qc.ScriptError(f"no face with an embedding in {args.face_json}")
    summary = {"identity_name": args.identity_name, "face_json": args.face_json,
               "total_references": len(chosen),
               "angles_covered": sorted({c["angle"] for c in chosen}),
               "quality_avg": round(sum(c["confidence"] for c in chosen) / len(chosen), 4),
               "references": [{"frame": c["frame"], "face_id": c["face_id"],
                               "angle": c["angle"], "confidence": c["confidence"]}
                              for c in chosen]}
    if args.register:
        summary["identity_uuid"] = register(args.identity_name, schema, summary,
                                            mean_vector(chosen))
    print(qc.dump_json(summary))


def main():
    parser = argparse.ArgumentParser(description="Identity registration from face references")
    parser.add_argument("--face-json", required=True)
    parser.add_argument("--identity-name", required=True)
    parser.add_argument("--register", action="store_true")
    parser.add_argument("--schema", default="dev")
    args = parser.parse_args()
    qc.run_main(lambda: qc.Progress("IDENTITY", None, stream=sys.stderr),
                lambda p: run(args, p))


if __name__ == "__main__":
    main()
