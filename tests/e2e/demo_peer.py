#!/usr/bin/python3
"""What host B of the demo scene recorded from its "Bemlo Stereo 0" input.

  measure WAV SECONDS [TIMING]
                        B's recording holds, in this order, the static bridge's AES67 stream (440 Hz,
                        peak 0.25, on both sides), silence, then A's tone routed to receive channel 1
                        (997 Hz, peak 0.5, left only). Prints the frequency, level and continuity of
                        the bridge's stream (the right side) and of A's tone (the left, from a second
                        after it began to sound, at most SECONDS of it); exits 1 when either is off by
                        more than 0.5 Hz or 0.5 dB, has a glitch, or A's tone lasted less than half of
                        SECONDS. With B's audio server's TIMING file, a glitch that follows a stall of a
                        whole CPU is reported as the host's and not counted, as in the network scene.
  timing NAME TIMING...  for each audio server's TIMING file, how many of its IO cycles woke more than
                        a cycle late and how many CPU stalls longer than one of its cycles it saw
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scene_peer import RATE, measure_channel, read_timing, read_wav, sounding, split_glitches  # noqa: E402

# The bridge's stream lasts seconds; all of it past its first second is measured.
BRIDGE_SECONDS = 60.0


def tone_start(left, right):
    """The first frame of A's tone: the first sound on the left after the last sound on the right,
    where the bridge's stream came on both sides. None when the left is silent after it."""
    bridge = sounding(right)
    begin = bridge[1] + 1 if bridge else 0
    tone = sounding(left[begin:])
    return begin + tone[0] if tone else None


def check(label, x, start, seconds, want, min_seconds, timing):
    """Measures side `x` of the recording from frame `start` (None: nothing sounded), prints it and
    each glitch beside the host's stalls, and says whether it is the expected (Hz, dBFS) whole."""
    m = measure_channel(x, seconds, start) if start is not None else None
    if m is None:
        print("%s: silent" % label)
        return False
    hz, db, length, glitches, worst = m
    own, excused = split_glitches(label, glitches, timing)
    print("%s: %.2f Hz %.2f dBFS over %.2f s, %d glitches, %d during host stalls (worst period error "
          "%.3f samples)" % (label, hz, db, length, len(own), excused, worst))
    if abs(hz - want[0]) > 0.5 or abs(db - want[1]) > 0.5 or own or length < min_seconds:
        print("%s: expected %.2f Hz at %.2f dBFS without a glitch over %.1f s at least"
              % (label, want[0], want[1], min_seconds))
        return False
    return True


def measure(path, seconds, timing_path=None):
    frames = read_wav(path)
    left, right = frames[:, 0], frames[:, 1]
    timing = read_timing(timing_path) if timing_path else None
    # Each from a second after it began to sound, past the route's buffers settling; frames are the
    # recording's own, so that each glitch finds the IO cycle that read it.
    bridge = sounding(right)
    tone = tone_start(left, right)
    # A 0.5 peak sine is -9.03 dBFS, a 0.25 peak sine -15.05 dBFS.
    ok = check("B from the bridge (right)", right, bridge[0] + RATE if bridge else None, BRIDGE_SECONDS,
               (440, -15.05), 1.0, timing)
    ok = check("B from A (left)", left, tone + RATE if tone is not None else None, seconds, (997, -9.03),
               seconds / 2, timing) and ok
    return 0 if ok else 1


def timing(name, path):
    """One line on how the audio server that wrote `path` was held up: its late IO cycles and the CPU
    stalls longer than one of them (the ones a glitch may be put down to)."""
    if not os.path.exists(path):
        print("%s: no timing written" % name)
        return
    frames_per_cycle, cycles, stalls = read_timing(path)
    cycle_ms = 1000.0 * frames_per_cycle / RATE
    late = [c[1] for c in cycles if c[1] > cycle_ms]
    held = [s[2] for s in stalls if s[2] > cycle_ms]
    print("%s: %d IO cycles of %.1f ms, %d woke more than a cycle late (worst %.1f ms); %d CPU stalls "
          "longer than a cycle (longest %.1f ms)"
          % (name, len(cycles), cycle_ms, len(late), max(late, default=0), len(held), max(held, default=0)))


def main():
    if len(sys.argv) in (4, 5) and sys.argv[1] == "measure":
        return measure(sys.argv[2], float(sys.argv[3]), sys.argv[4] if len(sys.argv) == 5 else None)
    if len(sys.argv) >= 4 and len(sys.argv) % 2 == 0 and sys.argv[1] == "timing":
        for name, path in zip(sys.argv[2::2], sys.argv[3::2]):
            timing(name, path)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
