#!/usr/bin/python3
"""What host B of the demo scene recorded from its "Bemlo Stereo 0" input.

  measure WAV SECONDS   B's recording holds, in this order, the static bridge's AES67 stream (440 Hz,
                        peak 0.25, on both sides), silence, then A's tone routed to receive channel 1
                        (997 Hz, peak 0.5, left only). Prints the frequency, level and continuity of
                        the bridge's stream (the right side) and of A's tone (the left, after the
                        stream stopped; at most SECONDS of it); exits 1 when either is off by more than 0.5 Hz or
                        0.5 dB, has a glitch, or A's tone lasted less than half of SECONDS.
"""

import inspect
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scene_peer import RATE, measure_channel, read_wav  # noqa: E402

def after(x, other):
    """The samples of side `x` from its first sound after the last sound on side `other`: A's tone,
    which comes on the left alone once the bridge's stream on both sides has stopped."""
    import numpy as np

    last = np.where(np.abs(other) > 0.01)[0]
    begin = int(last[-1]) + 1 if len(last) else 0
    return x[begin:]


def measured(x, seconds):
    """measure_channel of the network scene over one side, from one second after its first sound (the
    route's buffers settle), with the glitches counted. Both forms of that helper are served: the one
    that starts a second after the first sound by itself and counts, and the one that takes the
    start frame and lists where each glitch begins."""
    import numpy as np

    loud = np.where(np.abs(x) > 0.01)[0]
    if len(loud) == 0:
        return None
    if "start" in inspect.signature(measure_channel).parameters:
        m = measure_channel(x, seconds, int(loud[0]) + RATE)
    else:
        m = measure_channel(x, seconds)
    if m is None:
        return None
    hz, db, length, glitches, worst = m
    return hz, db, length, glitches if isinstance(glitches, int) else len(glitches), worst


def check(label, m, want_hz, want_db, min_seconds):
    if m is None:
        print("%s: silent" % label)
        return False
    hz, db, length, glitches, worst = m
    print("%s: %.2f Hz %.2f dBFS over %.2f s, %d glitches (worst period error %.3f samples)"
          % (label, hz, db, length, glitches, worst))
    if abs(hz - want_hz) > 0.5 or abs(db - want_db) > 0.5 or glitches > 0 or length < min_seconds:
        print("%s: expected %.2f Hz at %.2f dBFS without a glitch over %.1f s at least"
              % (label, want_hz, want_db, min_seconds))
        return False
    return True


def measure(path, seconds):
    frames = read_wav(path)
    # A 0.5 peak sine is -9.03 dBFS, a 0.25 peak sine -15.05 dBFS.
    bridge = check("B from the bridge (right)", measured(frames[:, 1], seconds), 440, -15.05, 1.0)
    tone = check("B from A (left)", measured(after(frames[:, 0], frames[:, 1]), seconds), 997, -9.03,
                 seconds / 2)
    return 0 if bridge and tone else 1


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "measure":
        return measure(sys.argv[2], float(sys.argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
