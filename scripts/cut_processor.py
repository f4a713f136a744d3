"""Scene cuts of a video from ffmpeg's scene-change score.

    cut_processor.py VIDEO OUTPUT [--uuid UUID] [--threshold T]

Writes {frame_count, fps, scenes: [{scene_number, start_frame, end_frame, start_time,
end_time}]}; scenes are numbered from 1 and end_frame is the last frame of its scene. Progress
lines begin with CUT_.
"""

import quorvane_common as qc


def run(args, progress):
    if qc.apply_fixture("CUT", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"scene detection on {args.video}")
    info = qc.probe(args.video)
    qc.require_video(info, args.video)
    cuts = qc.detect_cuts(args.video, args.threshold)
    progress.progress(1, 2, f"{len(cuts)} cuts found")
    scenes = qc.scenes_from_cuts(cuts, info)
    qc.write_result(args.output, {"frame_count": int(info["frame_count"]),
                                  "fps": float(info["fps"]), "scenes": scenes})
    progress.progress(2, 2, "result written")
    progress.complete(f"{len(scenes)} scenes")


def main():
    def extra(parser):
        parser.add_argument("--threshold", type=float, default=0.3,
                            help="scene-change score above which a frame starts a new shot")
    args = qc.module_arguments("Scene cut detection", extra)
    qc.run_main(lambda: qc.Progress("CUT", args.uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
