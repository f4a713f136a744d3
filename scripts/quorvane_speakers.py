"""Speaker diarisation stand-in shared by asrx_processor_custom.py and asrx_processor.py.

Voiced stretches come from the sound level; each gets a 192-value voice vector (its mean log
spectrum in 192 bands, zero-mean and unit length) and the speaker whose vectors it resembles
(cosine similarity of at least 0.8 to a speaker's mean vector), or a new speaker. Marker lines
go to standard error: "ASRX_START", "ASRX_PROGRESS:{segments done}", "ASRX_COMPLETE:{count}"
(the count right after the colon, as the system logs the rest of the line unchanged).
"""

import math
import sys

import quorvane_common as qc

VOICE_DIMENSIONS = 192
SAME_SPEAKER = 0.8


def voice_vector(samples, start, end, rate=16000):
    import numpy as np
    part = samples[int(start * rate): int(end * rate)].astype(np.float64)
    n = 512
    if part.size < n:
        part = np.pad(part, (0, n - part.size))
    count = part.size // n
    frames = part[: count * n].reshape(count, n) * np.hanning(n)
    power = (np.abs(np.fft.rfft(frames, axis=1)) ** 2).mean(axis=0)[1:]
    # 192 bands spaced evenly on a log-frequency axis between 60 Hz and 7.6 kHz.
    freqs = np.fft.rfftfreq(n, 1.0 / rate)[1:]
    edges = np.geomspace(60.0, 7600.0, VOICE_DIMENSIONS + 1)
    centres = np.sqrt(edges[:-1] * edges[1:])
    bands = np.interp(centres, freqs, power)
    vec = np.log10(bands + 1e-10)
    vec = vec - vec.mean()
    norm = np.linalg.norm(vec)
    if norm > 0:
        vec = vec / norm
    return [round(float(v), 6) for v in vec]


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return dot / (na * nb) if na > 0 and nb > 0 else 0.0


def diarise(video, info, progress):
    samples = qc.audio_samples(video) if info["has_audio"] else None
    regions = qc.voiced_regions(samples) if samples is not None else []
    fps = info["fps"]
    last_frame = max(info["frame_count"] - 1, 0)
    speakers = []  # [sum vector, count]
    segments, embeddings = [], []
    for i, (start, end) in enumerate(regions):
        vec = voice_vector(samples, start, end)
        best, best_sim = None, SAME_SPEAKER
        for k, (total, count) in enumerate(speakers):
            sim = cosine(vec, [t / count for t in total])
            if sim >= best_sim:
                best, best_sim = k, sim
        if best is None:
            speakers.append([list(vec), 1])
            best = len(speakers) - 1
        else:
            speakers[best][0] = [t + v for t, v in zip(speakers[best][0], vec)]
            speakers[best][1] += 1
        start_frame = min(qc.frame_of(start, fps), last_frame) if fps > 0 else 0
        end_frame = min(max(qc.frame_of(end, fps) - 1, start_frame), last_frame) if fps > 0 else 0
        segments.append({"start_time": start, "end_time": end, "start_frame": start_frame,
                         "end_frame": end_frame, "text": qc.speech_text(i + 1, start, end),
                         "speaker_id": f"SPEAKER_{best:02d}"})
        embeddings.append(vec)
        progress.raw(f"ASRX_PROGRESS:{i + 1}")
        progress.publish("PROGRESS", "segments", i + 1, len(regions))
    return {"language": "en", "segments": segments, "embeddings": embeddings}


def run(args, progress):
    if qc.apply_fixture("ASRX", args.output):
        return
    progress.raw("ASRX_START")
    progress.publish("START", f"speaker diarisation on {args.video}")
    info = qc.probe(args.video)
    result = diarise(args.video, info, progress)
    qc.write_result(args.output, result)
    count = len(result["segments"])
    progress.raw(f"ASRX_COMPLETE:{count}")
    progress.publish("COMPLETE", f"{count} segments")


def main(description):
    args = qc.module_arguments(description)
    qc.run_main(lambda: qc.Progress("ASRX", args.uuid, stream=sys.stderr),
                lambda p: run(args, p))
