"""Speech recognition stand-in: finds the voiced stretches of the sound track by their level
and gives each a deterministic transcript that names the stretch and its length.

    asr_processor.py VIDEO OUTPUT [--uuid UUID]

Writes {language, language_probability, segments: [{start, end, text}]}; a video without
audible sound gives an empty segment list. Progress lines begin with ASR_.
"""

import quorvane_common as qc


def run(args, progress):
    if qc.apply_fixture("ASR", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"speech recognition on {args.video}")
    info = qc.probe(args.video)
    segments = qc.speech_segments(args.video) if info["has_audio"] else []
    progress.progress(1, 1, f"{len(segments)} segments")
    # Without speech there is no language to report.
    result = {"language": "en" if segments else None,
              "language_probability": 0.99 if segments else None,
              "segments": [{"id": i, "start": s["start"], "end": s["end"], "text": s["text"]}
                           for i, s in enumerate(segments)]}
    qc.write_result(args.output, result)
    progress.complete(f"{len(segments)} segments")


def main():
    args = qc.module_arguments("Speech recognition")
    qc.run_main(lambda: qc.Progress("ASR", args.uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
