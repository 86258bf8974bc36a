#!/usr/bin/python3
"""Writes native Dante audio datagrams in exact arithmetic (fractions), sharing no code with the C++
packetizer and codec, so the tests can compare their datagrams byte for byte.

Reads one packet request per line on standard input:
    <bit depth code> <channels> <frame counter> <sample rate> <max frames> <f32 bits as hex>...
and writes the datagram of each as one line of hex bytes."""

import math
import struct
import sys
from fractions import Fraction

FULL_SCALE = {0: 32767, 1: 8388607, 2: 2**31}
WIDTH = {0: 2, 1: 3, 2: 4}
LIMITS = {0: (-32768, 32767), 1: (-8388608, 8388607), 2: (-(2**31), 2**31 - 1)}


def round_half_away(x: Fraction) -> int:
    magnitude = math.floor(abs(x) + Fraction(1, 2))
    return magnitude if x >= 0 else -magnitude


def encode_sample(value: float, code: int) -> bytes:
    if math.isnan(value):
        integer = 0
    else:
        clamped = min(max(value, -1.0), 1.0)
        integer = round_half_away(Fraction(clamped) * FULL_SCALE[code])
    low, high = LIMITS[code]
    integer = min(max(integer, low), high)
    width = WIDTH[code]
    return (integer & ((1 << (8 * width)) - 1)).to_bytes(width, "big")


def packet(code: int, channels: int, counter: int, rate: int, max_frames: int, samples) -> bytes:
    channels = max(channels, 1)
    frames = min(len(samples) // channels, max_frames)
    out = bytes([2]) + struct.pack(">II", (counter // rate) & 0xFFFFFFFF, counter % rate)
    for value in samples[: frames * channels]:
        out += encode_sample(value, code)
    return out


def main() -> None:
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        code, channels, counter, rate, max_frames = (int(f) for f in fields[:5])
        samples = [struct.unpack("<f", struct.pack("<I", int(h, 16)))[0] for h in fields[5:]]
        print(packet(code, channels, counter, rate, max_frames, samples).hex())


if __name__ == "__main__":
    main()
