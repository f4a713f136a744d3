"""Release packaging: copies the video's result files ({uuid}.*.json in the output directory,
without the runner's temporary files and dated backups) into the per-video directory
{output dir}/{uuid}/ and writes a manifest release_phase{N}.json there with each file's size
and SHA-256. Phase 1 follows sentence chunking, phase 2 the scene summaries.

    release_pack.py --phase 1|2 --file-uuid UUID

Progress lines begin with RELEASE_P1_ or RELEASE_P2_.
"""

import argparse
import hashlib
import os
import re

import quorvane_common as qc

BACKUP = re.compile(r"\.\d{8}_\d{6}\.")


def run(args, progress):
    uuid = qc.safe_component(args.file_uuid)
    out = qc.output_dir()
    progress.start(f"phase {args.phase} packaging of {uuid}")
    try:
        names = sorted(os.listdir(out))
    except OSError as e:
        raise qc.ScriptError(f"cannot list the output directory: {e.strerror}") from None
    picked = [n for n in names if n.startswith(uuid + ".") and n.endswith(".json")
              and not BACKUP.search(n) and os.path.isfile(os.path.join(out, n))]
    if not picked:
        raise qc.ScriptError(f"no result files of {uuid} to package")
    release = os.path.join(out, uuid)
    files = []
    for i, name in enumerate(picked, 1):
        with open(os.path.join(out, name), "rb") as f:
            data = f.read()
        qc.write_bytes_atomic(os.path.join(release, name), data)
        files.append({"name": name, "bytes": len(data),
                      "sha256": hashlib.sha256(data).hexdigest()})
        progress.progress(i, len(picked), name)
    qc.write_json_atomic(os.path.join(release, f"release_phase{args.phase}.json"),
                         {"file_uuid": uuid, "phase": args.phase,
                          "created_at": qc.utc_now_text(), "files": files})
    progress.complete(f"{len(files)} files packaged")


def main():
    parser = argparse.ArgumentParser(description="Release packaging")
    parser.add_argument("--phase", type=int, choices=(1, 2), required=True)
    parser.add_argument("--file-uuid", required=True)
    parser.add_argument("--uuid", default=None)
    args = parser.parse_args()
    qc.run_main(lambda: qc.Progress(f"RELEASE_P{args.phase}", args.file_uuid,
                                    processor="RELEASE"),
                lambda p: run(args, p))


if __name__ == "__main__":
    main()
