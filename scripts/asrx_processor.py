"""Speaker diarisation, the fallback that the system runs when asrx_processor_custom.py is
absent. Same command line, markers and result as the custom script.

    asrx_processor.py VIDEO OUTPUT [--uuid UUID]
"""

import quorvane_speakers

if __name__ == "__main__":
    quorvane_speakers.main("Speaker diarisation (fallback)")
