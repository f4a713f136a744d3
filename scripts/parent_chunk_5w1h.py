"""Scene narratives in the who / what / when / where form, one per shot, from the module
results that lie in the output directory ({uuid}.cut.json, {uuid}.asr.json, {uuid}.asrx.json,
{uuid}.scene.json, {uuid}.face.json; each optional, but a shot list or a transcript is needed).

    parent_chunk_5w1h.py --file-uuid UUID [--max-scenes N] [--uuid UUID]

Writes {output dir}/{uuid}.narratives.json: a JSON array of texts. Progress lines begin with
STORY_.
"""

import argparse
import os

import quorvane_common as qc


def overlapping(items, start, end, key_start, key_end):
    return [i for i in items if qc.finite(i.get(key_start)) < end and qc.finite(i.get(key_end)) > start]


def run(args, progress):
    uuid = qc.safe_component(args.file_uuid)
    out = qc.output_dir()
    target = os.path.join(out, f"{uuid}.narratives.json")
    if qc.apply_fixture("NARRATIVES", target):
        progress.complete("narratives taken from the fixture file")
        return
    progress.start(f"narratives for {uuid}")
    dirs = [out]
    scenes = qc.dict_items(qc.find_result(uuid, "cut", dirs), "scenes")
    speech = qc.dict_items(qc.find_result(uuid, "asr", dirs), "segments")
    speakers = qc.dict_items(qc.find_result(uuid, "asrx", dirs), "segments")
    places = qc.dict_items(qc.find_result(uuid, "scene", dirs), "scenes")
    faces = qc.dict_items(qc.find_result(uuid, "face", dirs), "frames")
    face_fps = qc.finite((qc.find_result(uuid, "face", dirs) or {}).get("fps"), 0.0) \
        if faces else 0.0
    if not scenes and speech:
        scenes = [{"scene_number": i + 1, "start_time": s.get("start"), "end_time": s.get("end")}
                  for i, s in enumerate(speech)]
    if not scenes:
        raise qc.ScriptError(f"no shot list and no transcript for {uuid} in the output directory")
    scenes = scenes[: max(0, args.max_scenes)]
    narratives = []
    for n, scene in enumerate(scenes, 1):
        start, end = qc.finite(scene.get("start_time")), qc.finite(scene.get("end_time"))
        who = sorted({s.get("speaker_id") for s in overlapping(speakers, start, end, "start_time",
                                                               "end_time")
                      if isinstance(s.get("speaker_id"), str)})
        people = 0
        for f in faces:
            t = qc.finite(f.get("timestamp"), -1.0)
            if start <= t < end and isinstance(f.get("faces"), list):
                people = max(people, len(f["faces"]))
        said = [s.get("text") for s in overlapping(speech, start, end, "start", "end")
                if isinstance(s.get("text"), str)]
        where = [p.get("scene_type") for p in overlapping(places, start, end, "start_time",
                                                          "end_time")
                 if isinstance(p.get("scene_type"), str)]
        text = (f"Scene {n} ({start:.1f}-{end:.1f} s). "
                f"Who: {', '.join(who) if who else 'no identified speaker'}"
                f"{f', {people} face(s) on screen' if people else ''}. "
                f"Where: {where[0] if where else 'unknown place'}. "
                f"When: {start:.1f} s into the video. "
                f"What: {' '.join(said).rstrip('.') if said else 'no speech'}.")
        narratives.append(text)
        progress.progress(n, len(scenes))
    qc.write_json_atomic(target, narratives)
    progress.complete(f"{len(narratives)} narratives")


def main():
    parser = argparse.ArgumentParser(description="Scene narratives (5W1H)")
    parser.add_argument("--file-uuid", required=True)
    parser.add_argument("--max-scenes", type=int, default=300)
    parser.add_argument("--uuid", default=None)
    args = parser.parse_args()
    qc.run_main(lambda: qc.Progress("STORY", args.file_uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
