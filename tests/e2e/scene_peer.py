#!/usr/bin/python3
"""Peers of the network scene.

  announce ADDR          advertises the GStreamer AES67 stream as "Tone" (_rtsp._tcp) from host
                         "gst-tone" until killed
  browse ADDR SECONDS    lists the Dante devices that answer on _netaudio-arc._udp, one line each
  measure WAV SECONDS [HZ DBFS HZ DBFS]
                         frequency, level and continuity of each channel of a recorded float32 stereo
                         WAV, over at most SECONDS of the audio between the first and last sound on
                         that channel; with the expected frequency and level of the left and right
                         channel, exits 1 when either is off (0.5 Hz, 0.5 dB), has a glitch or
                         measured less than half of SECONDS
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


def measure_channel(x, seconds):
    """Frequency from the median period between upward zero crossings, level as RMS in dBFS over whole
    periods, and continuity: the number of places where a period differs from the median by more than
    half a sample, which any dropped, repeated or silenced stretch causes. Measured from one second
    after the first sound to half a second before the last (the route's start and stop), at most
    SECONDS long."""
    import numpy as np

    loud = np.where(np.abs(x) > 0.01)[0]
    if len(loud) == 0:
        return None
    start = loud[0] + RATE  # past the route's first second, while its buffers settle
    end = min(start + int(seconds * RATE), loud[-1] - RATE // 2)  # before the route stopped
    x = x[start:end]
    rising = np.where((x[:-1] < 0) & (x[1:] >= 0))[0]
    if len(rising) < 3:
        return None
    at = rising + (-x[rising]) / (x[rising + 1] - x[rising])
    periods = np.diff(at)
    period = float(np.median(periods))
    whole = x[int(rising[0]):int(rising[-1])]
    rms = np.sqrt(np.mean(whole ** 2))
    bad = np.where(np.abs(periods - period) > 0.5)[0]
    glitches = int(np.sum(np.diff(at[bad]) > 2 * period)) + 1 if len(bad) else 0
    worst = float(np.max(np.abs(periods - period)))
    return RATE / period, 20 * np.log10(rms), len(x) / RATE, glitches, worst


def measure(path, seconds, expected=None):
    frames = read_wav(path)
    ok = True
    for index, side in enumerate(("left", "right")):
        m = measure_channel(frames[:, index], seconds)
        if m is None:
            print("%s silent" % side)
            ok = False
            continue
        hz, db, length, glitches, worst = m
        print("%s %.2f Hz %.2f dBFS over %.2f s, %d glitches (worst period error %.3f samples)"
              % (side, hz, db, length, glitches, worst))
        if expected is None:
            continue
        want_hz, want_db = expected[2 * index], expected[2 * index + 1]
        if abs(hz - want_hz) > 0.5 or abs(db - want_db) > 0.5 or glitches > 0 or length < seconds / 2:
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
        return measure(sys.argv[2], float(sys.argv[3]), expected)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
