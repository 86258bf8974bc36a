#!/usr/bin/python3
"""Reads a Bemlo audio arena file (/dev/shm/NAME) with nothing but mmap and struct, at the arena's
fixed offsets, and prints what it finds as JSON: the header, and for every device both ring
headers and the first few samples of both rings. Used by the C++ tests as an independent reader.

    shm_reader.py PATH [SAMPLES_PER_RING]
"""
import json
import mmap
import struct
import sys

HEADER_BYTES = 64
RING_HEADER_BYTES = 72


def ring_header(buf, offset):
    write, read, push_sequence, overrun, underrun = struct.unpack_from("<5Q", buf, offset)
    anchor_sequence, anchor_reserved = struct.unpack_from("<2I", buf, offset + 40)
    (anchor_frame,) = struct.unpack_from("<Q", buf, offset + 48)
    (anchor_sample_time,) = struct.unpack_from("<d", buf, offset + 56)
    (anchor_host_time,) = struct.unpack_from("<Q", buf, offset + 64)
    return {
        "write": write,
        "read": read,
        "push_sequence": push_sequence,
        "overrun": overrun,
        "underrun": underrun,
        "anchor_sequence": anchor_sequence,
        "anchor_reserved": anchor_reserved,
        "anchor_frame": anchor_frame,
        "anchor_sample_time": anchor_sample_time,
        "anchor_host_time": anchor_host_time,
    }


def main():
    path = sys.argv[1]
    samples_per_ring = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as buf:
        (magic,) = struct.unpack_from("<Q", buf, 0)
        version, devices, sample_rate, channels, ring_frames = struct.unpack_from("<5I", buf, 8)
        reserved = bytes(buf[28:64])
        ring_samples = channels * ring_frames
        block_bytes = 2 * RING_HEADER_BYTES + 8 * ring_samples
        out = {
            "size": len(buf),
            "magic": magic,
            "magic_text": struct.pack(">Q", magic).decode("ascii", "replace"),
            "version": version,
            "devices": devices,
            "sample_rate": sample_rate,
            "channels": channels,
            "ring_frames": ring_frames,
            "reserved_zero": reserved == bytes(36),
            "blocks": [],
        }
        for d in range(devices):
            block = HEADER_BYTES + d * block_bytes
            output_samples = block + RING_HEADER_BYTES
            input_header = output_samples + 4 * ring_samples
            input_samples = input_header + RING_HEADER_BYTES
            count = min(samples_per_ring, ring_samples)
            out["blocks"].append({
                "offset": block,
                "input_header_offset": input_header - block,
                "input_samples_offset": input_samples - block,
                "output": ring_header(buf, block),
                "input": ring_header(buf, input_header),
                "output_samples": list(struct.unpack_from("<%df" % count, buf, output_samples)),
                "input_samples": list(struct.unpack_from("<%df" % count, buf, input_samples)),
            })
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
