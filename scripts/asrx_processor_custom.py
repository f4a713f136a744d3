"""Speaker diarisation: voiced stretches with a speaker label and a 192-value voice vector each.

    asrx_processor_custom.py VIDEO OUTPUT [--uuid UUID]

Writes {language, segments: [{start_time, end_time, start_frame, end_frame, text, speaker_id}],
embeddings: [[192 numbers] per segment]}. Marker lines on standard error: ASRX_START,
ASRX_PROGRESS:n, ASRX_COMPLETE:n.
"""

import quorvane_speakers

if __name__ == "__main__":
    quorvane_speakers.main("Speaker diarisation")
