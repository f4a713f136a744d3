"""Temporal knowledge graph of one video: shots, face traces and speakers as nodes, and edges
for a trace seen in a shot, a speaker heard in a shot, and a trace on screen while a speaker
talks, each with its weight in seconds or frames. Built from the result files in the output
directory ({uuid}.cut.json, {uuid}.face_clustered.json, {uuid}.asrx.json, {uuid}.scene.json;
at least one of the first three is needed).

    tkg_builder.py --file-uuid UUID [--uuid UUID]

Writes {output dir}/{uuid}.tkg.json. Progress lines begin with TKG_BUILDER_.
"""

import argparse
import os

import quorvane_common as qc


def run(args, progress):
    uuid = qc.safe_component(args.file_uuid)
    out = qc.output_dir()
    target = os.path.join(out, f"{uuid}.tkg.json")
    if qc.apply_fixture("TKG", target):
        progress.complete("graph taken from the fixture file")
        return
    progress.start(f"graph of {uuid}")
    dirs = [out]
    shots = qc.dict_items(qc.find_result(uuid, "cut", dirs), "scenes")
    faces = qc.dict_items(qc.find_result(uuid, "face_clustered", dirs), "frames")
    speech = qc.dict_items(qc.find_result(uuid, "asrx", dirs), "segments")
    places = qc.dict_items(qc.find_result(uuid, "scene", dirs), "scenes")
    if not shots and not faces and not speech:
        raise qc.ScriptError(f"no shots, face traces or speakers of {uuid} to build a graph from")
    nodes, edges = [], []
    for s in shots:
        start, end = qc.finite(s.get("start_time")), qc.finite(s.get("end_time"))
        place = next((p.get("scene_type") for p in places
                      if qc.finite(p.get("start_time")) < end
                      and qc.finite(p.get("end_time")) > start), None)
        nodes.append({"id": f"shot_{qc.as_int(s.get('scene_number'))}", "type": "shot",
                      "start_time": start, "end_time": end, "place": place})
    traces = {}
    for f in faces:
        person = f.get("person_id")
        if isinstance(person, str):
            traces.setdefault(person, []).append(qc.finite(f.get("timestamp")))
    for person, times in sorted(traces.items()):
        nodes.append({"id": f"trace_{person}", "type": "face_trace", "first_seen": min(times),
                      "last_seen": max(times), "frames": len(times)})
    speakers = {}
    for seg in speech:
        sid = seg.get("speaker_id")
        if isinstance(sid, str):
            speakers.setdefault(sid, []).append((qc.finite(seg.get("start_time")),
                                                 qc.finite(seg.get("end_time"))))
    for sid, spans in sorted(speakers.items()):
        nodes.append({"id": f"speaker_{sid}", "type": "speaker",
                      "seconds": round(sum(e - s for s, e in spans), 3)})
    progress.progress(1, 2, f"{len(nodes)} nodes")
    for shot in (n for n in nodes if n["type"] == "shot"):
        a, b = shot["start_time"], shot["end_time"]
        for person, times in sorted(traces.items()):
            seen = sum(1 for t in times if a <= t < b)
            if seen:
                edges.append({"source": f"trace_{person}", "target": shot["id"],
                              "type": "appears_in", "weight": seen})
        for sid, spans in sorted(speakers.items()):
            heard = sum(max(0.0, min(e, b) - max(s, a)) for s, e in spans)
            if heard > 0:
                edges.append({"source": f"speaker_{sid}", "target": shot["id"],
                              "type": "speaks_in", "weight": round(heard, 3)})
    for person, times in sorted(traces.items()):
        for sid, spans in sorted(speakers.items()):
            together = sum(1 for t in times if any(s <= t < e for s, e in spans))
            if together:
                edges.append({"source": f"trace_{person}", "target": f"speaker_{sid}",
                              "type": "on_screen_while_speaking", "weight": together})
    qc.write_json_atomic(target, {"file_uuid": uuid, "built_at": qc.utc_now_text(),
                                  "nodes": nodes, "edges": edges,
                                  "stats": {"nodes": len(nodes), "edges": len(edges)}})
    progress.progress(2, 2, f"{len(edges)} edges")
    progress.complete(f"graph with {len(nodes)} nodes and {len(edges)} edges")


def main():
    parser = argparse.ArgumentParser(description="Temporal knowledge graph")
    parser.add_argument("--file-uuid", required=True)
    parser.add_argument("--uuid", default=None)
    args = parser.parse_args()
    qc.run_main(lambda: qc.Progress("TKG_BUILDER", args.file_uuid, processor="TKG"),
                lambda p: run(args, p))


if __name__ == "__main__":
    main()
