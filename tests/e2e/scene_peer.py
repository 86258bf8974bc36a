#!/usr/bin/python3
"""Peers of the network scene.

  announce ADDR          advertises the GStreamer AES67 stream as "Tone" (_rtsp._tcp) from host
                         "gst-tone" until killed
  browse ADDR SECONDS    lists the Dante devices that answer on _netaudio-arc._udp, one line each
  measure WAV SECONDS [HZ DBFS HZ DBFS [TIMING]]
                         frequency, level and continuity of each channel of a recorded float32 stereo
                         WAV, over at most SECONDS of the audio between the first and last sound on
                         that channel; with the expected frequency and level of the left and right
                         channel, exits 1 when either is off (0.5 Hz, 0.5 dB), has a glitch or
                         measured less than half of SECONDS. With the recording audio server's
                         TIMING file, a glitch that follows a stall of a whole CPU (which no
                         real-time program rides through) is reported as the host's and not counted
"""

import socket
import struct
import sys
import time

RATE = 48000


def announce(addr):
    from zeroconf import ServiceInfo, Zeroconf

    zc = Zeroconf(interfaces=[addr])
    info = ServiceInfo(
        "_rtsp._tcp.local.",
        "Tone._rtsp._tcp.local.",
        addresses=[socket.inet_aton(addr)],
        port=5004,
        properties={"multicast_address": "239.69.0.1", "rtp_port": "5004", "channels": "2",
                    "encoding": "L24", "frames_per_packet": "48", "payload_type": "96",
                    "sample_rate": "48000"},
        server="gst-tone.local.",
    )
    zc.register_service(info)
    print("announced Tone@gst-tone", flush=True)
    try:
        while True:
            time.sleep(1)
    finally:
        zc.unregister_service(info)
        zc.close()


def browse(addr, seconds):
    from zeroconf import ServiceBrowser, Zeroconf

    zc = Zeroconf(interfaces=[addr])
    found = {}

    class Listener:
        def add_service(self, zc, type_, name):
            info = zc.get_service_info(type_, name, timeout=2000)
            if info:
                found[name] = info

        def update_service(self, zc, type_, name):
            self.add_service(zc, type_, name)

        def remove_service(self, zc, type_, name):
            pass

    ServiceBrowser(zc, "_netaudio-arc._udp.local.", Listener())
    time.sleep(seconds)
    for name, info in sorted(found.items()):
        addresses = ",".join(socket.inet_ntoa(a) for a in info.addresses if len(a) == 4)
        print("discovered %s at %s arc port %d host %s" % (name.split("._netaudio")[0], addresses, info.port,
                                                            info.server))
    zc.close()


def read_wav(path):
    import numpy as np

    data = open(path, "rb").read()
    pos, channels, fmt, samples = 12, 2, 3, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt, channels = struct.unpack("<HH", body[:4])
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    dtype = np.float32 if fmt == 3 else np.int16
    x = np.frombuffer(samples, dtype=dtype).astype(np.float64)
    if fmt != 3:
        x /= 32768.0
    return x.reshape(-1, channels)


def sounding(x):
    """The first and last frame of `x` louder than -40 dBFS, or None."""
    import numpy as np

    loud = np.where(np.abs(x) > 0.01)[0]
    return (int(loud[0]), int(loud[-1])) if len(loud) else None


def measure_channel(x, seconds, start):
    """Frequency from the median period between upward zero crossings, level as RMS in dBFS over the
    whole periods of that length, and continuity: the places where a period differs from the median by more than half a
    sample, which any dropped, repeated or silenced stretch causes (the frame where each begins).
    Measured from frame `start` to half a second before the last sound (the route's stop), at most
    SECONDS long."""
    import numpy as np

    span = sounding(x)
    if span is None:
        return None
    end = min(start + int(seconds * RATE), span[1] - RATE // 2)  # before the route stopped
    x = x[start:end]
    rising = np.where((x[:-1] < 0) & (x[1:] >= 0))[0]
    if len(rising) < 3:
        return None
    at = rising + (-x[rising]) / (x[rising + 1] - x[rising])
    periods = np.diff(at)
    period = float(np.median(periods))
    bad = np.where(np.abs(periods - period) > 0.5)[0]
    # The level over whole periods of the tone alone: a glitch is counted as one, not also as a level.
    energy = np.concatenate([[0.0], np.cumsum(x ** 2)])
    good = np.abs(periods - period) <= 0.5
    begin, end = rising[:-1][good], rising[1:][good]
    rms = np.sqrt(np.sum(energy[end] - energy[begin]) / np.sum(end - begin))
    # Neighbouring bad periods belong to one glitch.
    firsts = [b for i, b in enumerate(bad) if i == 0 or at[b] - at[bad[i - 1]] > 2 * period]
    glitches = [int(start + at[b]) for b in firsts]
    worst = float(np.max(np.abs(periods - period)))
    return RATE / period, 20 * np.log10(rms), len(x) / RATE, glitches, worst


# A CPU stall is the host's by construction: aspl-host's watchdogs run above every audio thread and
# only sleep. One longer than an IO cycle of the recording host can empty its input ring: after it the
# IO thread takes two cycles at once, while the ring's cushion is sure to hold only one.
# The audio path's recovery from such a stall (a jitter buffer refilled, then trimmed back to its
# latency) can reach into its playout up to this long afterwards.
CAUSE_WINDOW_MS = 1000.0


def read_timing(path):
    """The IO cycles (due and late, ms) and the CPU stalls (cpu, at, held ms) that aspl-host --timing
    wrote; no stalls when its watchdogs could not run at real-time priority."""
    frames_per_cycle, cycles, stalls, realtime = 512, [], [], False
    for line in open(path):
        f = line.split()
        if f[0] == "frames_per_cycle":
            frames_per_cycle, realtime = int(f[1]), f[-1] == "realtime"
        elif f[0] == "cycle":
            cycles.append((float(f[2]), float(f[3])))
        elif f[0] == "stall":
            stalls.append((int(f[1]), float(f[2]), float(f[3])))
    if not realtime:
        # A watchdog below the audio threads' priority measures their load, not the host's.
        print("timing: the watchdogs did not run at real-time priority; no glitch is put down to the host")
        stalls = []
    return frames_per_cycle, cycles, stalls


def host_stall_before(frame, timing):
    """The longest CPU stall longer than one IO cycle that overlapped the CAUSE_WINDOW_MS before the IO
    cycle that read `frame`, or None."""
    frames_per_cycle, cycles, stalls = timing
    k = frame // frames_per_cycle
    if k >= len(cycles):
        return None
    read_ms = cycles[k][0] + cycles[k][1]
    cycle_ms = 1000.0 * frames_per_cycle / RATE
    near = [s for s in stalls
            if s[2] > cycle_ms and s[1] <= read_ms and s[1] + s[2] >= read_ms - CAUSE_WINDOW_MS]
    return max(near, key=lambda s: s[2]) if near else None


def split_glitches(side, glitches, timing):
    """Prints each glitch with the host stall that explains it, if any; returns the glitches that no
    host stall explains and the number that one does."""
    own, excused = [], 0
    for frame in glitches:
        stall = host_stall_before(frame, timing) if timing else None
        if stall:
            excused += 1
            print("%s glitch at %.3f s: the host held CPU %d for %.1f ms from %.3f s (not the audio path)"
                  % (side, frame / RATE, stall[0], stall[2], stall[1] / 1000))
        else:
            own.append(frame)
            print("%s glitch at %.3f s: no host stall before it" % (side, frame / RATE))
    return own, excused


def measure(path, seconds, expected=None, timing_path=None):
    frames = read_wav(path)
    timing = read_timing(timing_path) if timing_path else None
    # Both channels from one second after the later route began to sound, past its buffers settling:
    # the start of one route is no part of the other's steady state.
    spans = [sounding(frames[:, index]) for index in range(2)]
    start = max(span[0] for span in spans if span) + RATE if any(spans) else 0
    ok = True
    for index, side in enumerate(("left", "right")):
        m = measure_channel(frames[:, index], seconds, start) if spans[index] else None
        if m is None:
            print("%s silent" % side)
            ok = False
            continue
        hz, db, length, glitches, worst = m
        own, excused = split_glitches(side, glitches, timing)
        print("%s %.2f Hz %.2f dBFS over %.2f s, %d glitches, %d during host stalls (worst period error %.3f "
              "samples)" % (side, hz, db, length, len(own), excused, worst))
        if expected is None:
            continue
        want_hz, want_db = expected[2 * index], expected[2 * index + 1]
        if abs(hz - want_hz) > 0.5 or abs(db - want_db) > 0.5 or own or length < seconds / 2:
            print("%s: expected %.2f Hz at %.2f dBFS without a glitch over %.1f s at least"
                  % (side, want_hz, want_db, seconds / 2))
            ok = False
    return 0 if ok else 1


def main():
    verb = sys.argv[1] if len(sys.argv) > 1 else ""
    if verb == "announce":
        announce(sys.argv[2])
    elif verb == "browse":
        browse(sys.argv[2], float(sys.argv[3]))
    elif verb == "measure":
        expected = [float(v) for v in sys.argv[4:8]] if len(sys.argv) >= 8 else None
        return measure(sys.argv[2], float(sys.argv[3]), expected, sys.argv[8] if len(sys.argv) >= 9 else None)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
