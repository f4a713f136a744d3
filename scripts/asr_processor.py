"""Speech recognition: transcribes the sound track with the offline recogniser pocketsphinx and
its US English models (Debian's python3-pocketsphinx and pocketsphinx-en-us).

    asr_processor.py VIDEO OUTPUT [--uuid UUID]

The first audio stream is converted by ffmpeg to 16 kHz mono, cut into utterances at the quiet
stretches found from its level, and each utterance is decoded on its own. The spans are
sentences of recognised words, with the start of their first and the end of their last word as
the recogniser timed them: a quiet stretch of at least SENTENCE_PAUSE seconds between two words
starts a new sentence.

Writes {language, language_probability, segments: [{id, start, end, text, words}]}; a video
without an audio track, or whose sound holds no recognised words, gives an empty segment list
with no language. Progress lines begin with ASR_.
"""

import os
import subprocess
import tempfile

import quorvane_common as qc

RATE = 16000                 # samples per second the acoustic model wants
BYTES_PER_SAMPLE = 2         # 16-bit little-endian PCM
LEVEL_WINDOW = 0.01          # seconds per level measurement (one recogniser frame)
LEVEL_FLOOR_DB = -50.0       # never speech below this level
LEVEL_RANGE_DB = 35.0        # nor more than this far below the loud part of the track
QUIET_GAP = 0.3              # quiet stretches shorter than this do not end an utterance
MIN_VOICED = 0.1             # louder stretches shorter than this are clicks, not speech
UTTERANCE_PAD = 0.2          # silence kept around each utterance for the recogniser
MAX_UTTERANCE = 30.0         # longer voiced stretches are cut at their quietest moment
SENTENCE_PAUSE = 0.5         # a quiet stretch this long between two words ends a span
MAX_SENTENCE = 20.0          # longer spans (speech without pauses) are split
READ_BLOCK = 60 * RATE       # samples read at once when measuring levels

# Entries of the recogniser's word list that are not words.
_NON_WORDS = {"<s>", "</s>", "<sil>", "[NOISE]", "[SPEECH]"}


def extract_audio(video, path):
    """Writes the first audio stream of video to path as raw 16 kHz mono 16-bit PCM."""
    qc.require_tool("ffmpeg")
    # The file: protocol keeps ffmpeg from reading either path as an option or a protocol.
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
           "-i", "file:" + os.path.abspath(video), "-map", "0:a:0", "-vn", "-sn", "-dn",
           "-ac", "1", "-ar", str(RATE), "-acodec", "pcm_s16le", "-f", "s16le",
           "file:" + os.path.abspath(path)]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    if proc.returncode != 0:
        raise qc.ScriptError("ffmpeg could not decode the audio: " + qc.tool_reason(proc.stderr))
    return os.path.getsize(path) // BYTES_PER_SAMPLE


def levels(path, samples):
    """Level in dBFS of every LEVEL_WINDOW of the raw audio file, read in blocks."""
    import numpy as np
    n = int(RATE * LEVEL_WINDOW)
    parts = []
    with open(path, "rb") as f:
        done = 0
        while done < samples:
            count = min(READ_BLOCK, samples - done) // n * n
            if count <= 0:
                break
            f.seek(done * BYTES_PER_SAMPLE)
            block = np.frombuffer(f.read(count * BYTES_PER_SAMPLE), dtype="<i2")
            frames = block.astype(np.float32).reshape(-1, n) / 32768.0
            rms = np.sqrt(np.mean(frames.astype(np.float64) ** 2, axis=1))
            parts.append(20.0 * np.log10(rms + 1e-9))
            done += count
    return np.concatenate(parts) if parts else np.zeros(0)


def voiced_stretches(db):
    """[first, end) level-window indices of the voiced stretches: windows louder than both
    LEVEL_FLOOR_DB and LEVEL_RANGE_DB below the loud part of the track, with quiet gaps shorter
    than QUIET_GAP closed and stretches shorter than MIN_VOICED dropped."""
    import numpy as np
    if db.size == 0:
        return []
    # A high percentile instead of the maximum, so one click does not set the scale.
    loud = float(np.percentile(db, 99.5))
    voiced = db > max(LEVEL_FLOOR_DB, loud - LEVEL_RANGE_DB)
    # Where the voiced runs start and end: the rising and falling edges of the mask.
    edges = np.flatnonzero(np.diff(np.concatenate(([0], voiced.astype(np.int8), [0]))))
    runs = edges.reshape(-1, 2).tolist()
    gap = int(round(QUIET_GAP / LEVEL_WINDOW))
    merged = []
    for a, b in runs:
        if merged and a - merged[-1][1] < gap:
            merged[-1][1] = b
        else:
            merged.append([a, b])
    shortest = int(round(MIN_VOICED / LEVEL_WINDOW))
    return [(a, b) for a, b in merged if b - a >= shortest]


def utterances(stretches, db):
    """[first, end) level-window indices of the pieces to decode: the voiced stretches padded
    with UTTERANCE_PAD on both sides (overlapping ones joined) and cut to at most MAX_UTTERANCE
    each, at the quietest window of the last third so that a word is rarely split."""
    import numpy as np
    pad = int(round(UTTERANCE_PAD / LEVEL_WINDOW))
    padded = []
    for a, b in stretches:
        a, b = max(0, a - pad), min(len(db), b + pad)
        if padded and a <= padded[-1][1]:
            padded[-1][1] = b
        else:
            padded.append([a, b])
    longest = int(round(MAX_UTTERANCE / LEVEL_WINDOW))
    pieces = []
    for a, b in padded:
        while b - a > longest:
            lo = a + longest * 2 // 3
            cut = lo + int(np.argmin(db[lo:a + longest]))
            pieces.append((a, cut))
            a = cut
        pieces.append((a, b))
    return pieces


def pauses(stretches):
    """Middles in seconds of the quiet stretches of at least SENTENCE_PAUSE between two voiced
    ones."""
    return [(b + a2) / 2 * LEVEL_WINDOW
            for (_a, b), (a2, _b) in zip(stretches, stretches[1:])
            if (a2 - b) * LEVEL_WINDOW >= SENTENCE_PAUSE]


class Recogniser:
    """One pocketsphinx decoder with the US English acoustic model, language model and
    pronunciation dictionary."""

    def __init__(self):
        try:
            import pocketsphinx
        except ImportError:
            raise qc.ScriptError("python3-pocketsphinx is not installed") from None
        model = pocketsphinx.get_model_path()
        files = {"-hmm": os.path.join(model, "en-us"),
                 "-lm": os.path.join(model, "en-us.lm.bin"),
                 "-dict": os.path.join(model, "cmudict-en-us.dict")}
        for path in files.values():
            if not os.path.exists(path):
                raise qc.ScriptError(f"speech model missing: {path} (install pocketsphinx-en-us)")
        config = pocketsphinx.Decoder.default_config()
        for key, value in files.items():
            config.set_string(key, value)
        config.set_string("-logfn", os.devnull)
        # The recogniser's own silence removal shifts the frame numbers of the words; the
        # utterances cut here hold little silence anyway.
        config.set_boolean("-remove_silence", False)
        config.set_float("-samprate", float(RATE))
        # Dither keeps the digital silence of the padding from upsetting the features; a fixed
        # seed keeps the transcript of one file the same from run to run.
        config.set_boolean("-dither", True)
        config.set_int("-seed", 1)
        self.frame_rate = config.get_int("-frate") or 100
        self._decoder = pocketsphinx.Decoder(config)
        self._logmath = self._decoder.get_logmath()

    def words(self, pcm, offset):
        """The words recognised in pcm (raw 16 kHz mono 16-bit audio of one utterance) as dicts
        word, start, end (seconds, offset added), probability."""
        d = self._decoder
        d.start_utt()
        # The models normalise the cepstrum over the whole utterance, so it goes in whole.
        d.process_raw(pcm, False, True)
        d.end_utt()
        if d.hyp() is None:
            return []
        found = []
        for seg in d.seg():
            word = seg.word
            if word in _NON_WORDS or word.startswith("++"):
                continue
            # Alternative pronunciations are listed as word(2), word(3), ...
            if word.endswith(")") and "(" in word:
                word = word[: word.index("(")]
            start = offset + seg.start_frame / self.frame_rate
            end = offset + (seg.end_frame + 1) / self.frame_rate
            found.append({"word": word, "start": qc.rounded(start, 3),
                          "end": qc.rounded(end, 3),
                          "probability": qc.rounded(self._logmath.exp(seg.prob), 4)})
        return found


def sentences(words, pause_middles):
    """Spans of consecutive words: a new span begins at each pause (a pause lies between two
    words when its middle lies between theirs), and a span longer than MAX_SENTENCE is split
    (_split_long)."""
    spans = []
    i = 0
    for w in words:
        middle = (w["start"] + w["end"]) / 2
        passed = False
        while i < len(pause_middles) and pause_middles[i] <= middle:
            passed = True
            i += 1
        if spans and not passed:
            spans[-1].append(w)
        else:
            spans.append([w])
    short = []
    for span in spans:
        short.extend(_split_long(span))
    return [{"id": i, "start": span[0]["start"], "end": span[-1]["end"],
             "text": " ".join(w["word"] for w in span), "words": span}
            for i, span in enumerate(short)]


def _split_long(span):
    """span as pieces of at most MAX_SENTENCE seconds, each cut at the widest gap between
    words in its second half, so no piece is left with a stray word or two."""
    pieces = []
    while len(span) > 1 and span[-1]["end"] - span[0]["start"] > MAX_SENTENCE:
        first = span[0]["start"]
        fits = [k for k in range(1, len(span)) if span[k]["start"] - first <= MAX_SENTENCE]
        late = [k for k in fits if span[k]["start"] - first >= MAX_SENTENCE / 2] or fits or [1]
        cut = max(late, key=lambda k: (span[k]["start"] - span[k - 1]["end"], k))
        pieces.append(span[:cut])
        span = span[cut:]
    pieces.append(span)
    return pieces


def transcribe(video, progress):
    with tempfile.TemporaryDirectory(prefix="quorvane-asr-") as tmp:
        raw = os.path.join(tmp, "audio.raw")
        samples = extract_audio(video, raw)
        db = levels(raw, samples)
        stretches = voiced_stretches(db)
        pieces = utterances(stretches, db)
        progress.info(f"{samples / RATE:.1f} s of audio, {len(pieces)} utterances to decode")
        if not pieces:
            return []
        recogniser = Recogniser()
        n = int(RATE * LEVEL_WINDOW)
        words = []
        with open(raw, "rb") as f:
            for k, (a, b) in enumerate(pieces, 1):
                f.seek(a * n * BYTES_PER_SAMPLE)
                pcm = f.read((b - a) * n * BYTES_PER_SAMPLE)
                words.extend(recogniser.words(pcm, a * LEVEL_WINDOW))
                progress.progress(k, len(pieces), f"utterances decoded up to "
                                                  f"{b * LEVEL_WINDOW:.1f} s, {len(words)} words")
        return sentences(words, pauses(stretches))


def run(args, progress):
    if qc.apply_fixture("ASR", args.output):
        progress.complete("result taken from the fixture file")
        return
    progress.start(f"speech recognition on {args.video}")
    info = qc.probe(args.video)
    segments = transcribe(args.video, progress) if info["has_audio"] else []
    if not info["has_audio"]:
        progress.info("no audio track")
    # The model is English only; without recognised words there is no language to report.
    result = {"language": "en" if segments else None,
              "language_probability": 1.0 if segments else None,
              "segments": segments}
    qc.write_result(args.output, result)
    progress.complete(f"{len(segments)} segments")


def main():
    args = qc.module_arguments("Speech recognition")
    qc.run_main(lambda: qc.Progress("ASR", args.uuid), lambda p: run(args, p))


if __name__ == "__main__":
    main()
