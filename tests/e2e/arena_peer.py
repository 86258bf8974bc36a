#!/usr/bin/python3
"""bemlo-menubar's side of the plug-in's shared-memory arena and control socket, in code of its own
(mmap, struct and plain sockets): it feeds a device's input ring, follows its output ring with a
cursor of its own, talks the control protocol, and makes, compares and measures WAV files.

  arena_peer.py pattern OUT.wav --frames N [--seed S]      distinct exact float samples
  arena_peer.py feed    [--arena NAME] [--device D] (--wav IN.wav | --tone HZ --amplitude A --frames N)
  arena_peer.py collect [--arena NAME] [--device D] --frames N --out OUT.wav
  arena_peer.py stream  [--arena NAME] [--device D] --seconds S --tone HZ --amplitude A --out OUT.wav
  arena_peer.py compare A.wav B.wav [--scale X]            B must equal A x X sample for sample
  arena_peer.py measure IN.wav                             frequency and level of a tone
  arena_peer.py control [--socket PATH] JSON...            one connection per request, replies printed
  arena_peer.py silent  [--socket PATH] --hold S           connects and says nothing
"""
import argparse
import json
import mmap
import os
import socket
import struct
import sys
import time

import numpy as np

MAGIC = 0x42454D4C4F5F7633
DEVICES, CHANNELS, RING_FRAMES, RATE = 4, 2, 4096, 48000
C = CHANNELS * RING_FRAMES
BLOCK = 144 + 8 * C
SIZE = 64 + DEVICES * BLOCK
# ring header fields, byte offsets
WRITE, READ, PUSH_SEQUENCE, OVERRUN, UNDERRUN = 0, 8, 16, 24, 32


class Arena:
    def __init__(self, name):
        fd = os.open("/dev/shm" + name, os.O_RDWR | os.O_CREAT, 0o666)
        if os.fstat(fd).st_size < SIZE:
            os.ftruncate(fd, SIZE)
        self.map = mmap.mmap(fd, os.fstat(fd).st_size)
        os.close(fd)
        magic, version = struct.unpack_from("<QI", self.map, 0)
        if magic != MAGIC or version != 3:
            struct.pack_into("<QIIIII", self.map, 0, MAGIC, 3, DEVICES, RATE, CHANNELS, RING_FRAMES)

    def u64(self, at):
        return struct.unpack_from("<Q", self.map, at)[0]

    def ring(self, device, output):
        base = 64 + device * BLOCK + (0 if output else 72 + 4 * C)
        return base, base + 72

    def samples(self, at):
        return np.frombuffer(self.map, dtype="<f4", count=C, offset=at)

    def push_input(self, device, frames):
        """Appends whole frames to the input ring as the network side does: what does not fit is dropped."""
        header, data = self.ring(device, output=False)
        write, read = self.u64(header + WRITE), self.u64(header + READ)
        free = RING_FRAMES - min(RING_FRAMES, max(0, write - read))
        n = min(free, len(frames))
        if n == 0:
            return 0
        ring = self.samples(data).reshape(RING_FRAMES, CHANNELS)
        for i in range(n):  # frame by frame keeps the wrap obvious; the rings are small
            ring[(write + i) % RING_FRAMES] = frames[i]
        struct.pack_into("<Q", self.map, header + WRITE, write + n)  # samples first, then the counter
        struct.pack_into("<Q", self.map, header + PUSH_SEQUENCE, self.u64(header + PUSH_SEQUENCE) + 1)
        return n

    def read_output(self, device, cursor, max_frames):
        header, data = self.ring(device, output=True)
        write = self.u64(header + WRITE)
        start = min(max(cursor, write - RING_FRAMES), write)
        n = min(write - start, max_frames)
        ring = self.samples(data).reshape(RING_FRAMES, CHANNELS)
        idx = (np.arange(start, start + n) % RING_FRAMES)
        return ring[idx].copy(), start + n

    def output_write(self, device):
        return self.u64(self.ring(device, output=True)[0] + WRITE)


def read_wav(path):
    raw = open(path, "rb").read()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE", path + ": not a WAV file"
    at, fmt, data = 12, None, None
    while at + 8 <= len(raw):
        tag, size = raw[at:at + 4], struct.unpack_from("<I", raw, at + 4)[0]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", raw, at + 8)
        elif tag == b"data":
            data = raw[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    kind, channels, rate, _, _, bits = fmt
    assert kind == 3 and bits == 32, path + ": expected float32"
    return np.frombuffer(data, dtype="<f4").reshape(-1, channels), rate


def write_wav(path, frames, rate=RATE):
    frames = np.asarray(frames, dtype="<f4").reshape(-1, CHANNELS)
    body = frames.tobytes()
    header = b"RIFF" + struct.pack("<I", 4 + 26 + 12 + 8 + len(body)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHHH", 18, 3, CHANNELS, rate, rate * 8, 8, 32, 0)
    header += b"fact" + struct.pack("<II", 4, len(frames))
    open(path, "wb").write(header + b"data" + struct.pack("<I", len(body)) + body)


def tone(hz, amplitude, first, count):
    t = np.arange(first, first + count) / RATE
    s = (amplitude * np.sin(2 * np.pi * hz * t)).astype("<f4")
    return np.stack([s, s], axis=1)


def measure(frames):
    """Frequency from the first and last upward zero crossing (interpolated), level as RMS in dBFS."""
    x = frames[:, 0].astype(np.float64)
    rising = np.where((x[:-1] < 0) & (x[1:] >= 0))[0]
    if len(rising) < 2:
        return 0.0, -999.0
    at = rising + (-x[rising]) / (x[rising + 1] - x[rising])
    hz = (len(at) - 1) * RATE / (at[-1] - at[0])
    whole = x[int(rising[0]):int(rising[-1])]  # whole periods, so the RMS does not depend on where it cut
    rms = np.sqrt(np.mean(whole ** 2))
    return hz, 20 * np.log10(rms) if rms > 0 else -999.0


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def control(path, request, timeout=5.0):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(frame(request.encode()))
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    if not got:
        return None
    (length,) = struct.unpack(">I", got[:4])
    return got[4:4 + length].decode()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    for name in ("feed", "collect", "stream"):
        s = sub.add_parser(name)
        s.add_argument("--arena", default="/bemlo_audio_v3")
        s.add_argument("--device", type=int, default=0)
        s.add_argument("--frames", type=int, default=0)
        s.add_argument("--wav")
        s.add_argument("--tone", type=float, default=0)
        s.add_argument("--amplitude", type=float, default=0.5)
        s.add_argument("--seconds", type=float, default=0)
        s.add_argument("--out")
    s = sub.add_parser("pattern")
    s.add_argument("out")
    s.add_argument("--frames", type=int, required=True)
    s.add_argument("--seed", type=int, default=1)
    s = sub.add_parser("compare")
    s.add_argument("a")
    s.add_argument("b")
    s.add_argument("--scale", type=float, default=1.0)
    s = sub.add_parser("measure")
    s.add_argument("wav")
    for name in ("control", "silent"):
        s = sub.add_parser(name)
        s.add_argument("--socket", default="/tmp/bemlo-audio.sock")
        s.add_argument("--hold", type=float, default=0)
        s.add_argument("requests", nargs="*")
    a = p.parse_args()

    if a.cmd == "pattern":
        values = np.random.default_rng(a.seed).uniform(-0.9, 0.9, size=(a.frames, CHANNELS))
        write_wav(a.out, values)
    elif a.cmd == "feed":
        frames = read_wav(a.wav)[0] if a.wav else tone(a.tone, a.amplitude, 0, a.frames)
        stored = Arena(a.arena).push_input(a.device, frames)
        print(f"peer: fed {stored} of {len(frames)} frames into the input ring of device {a.device}")
    elif a.cmd == "collect":
        frames, _ = Arena(a.arena).read_output(a.device, 0, a.frames)
        write_wav(a.out, frames)
        print(f"peer: collected {len(frames)} frames from the output ring of device {a.device}")
    elif a.cmd == "stream":
        arena = Arena(a.arena)
        cursor, fed, got = arena.output_write(a.device), 0, []
        end = time.monotonic() + a.seconds
        while time.monotonic() < end:
            # Keep about 40 ms queued ahead of the plug-in, as a receive route with its latency would.
            header = arena.ring(a.device, output=False)[0]
            queued = arena.u64(header + WRITE) - arena.u64(header + READ)
            if queued < 1920:
                fed += arena.push_input(a.device, tone(a.tone, a.amplitude, fed, 1920 - queued))
            frames, cursor = arena.read_output(a.device, cursor, RING_FRAMES)
            got.append(frames)
            time.sleep(0.005)
        out = np.concatenate(got) if got else np.zeros((0, CHANNELS))
        write_wav(a.out, out)
        print(f"peer: read {len(out)} frames from the output ring, wrote {fed} frames of {a.tone:g} Hz "
              f"into the input ring of device {a.device}")
    elif a.cmd == "compare":
        x, y = read_wav(a.a)[0], read_wav(a.b)[0]
        want = (x * np.float32(a.scale)).astype("<f4")
        if x.shape != y.shape:
            print(f"compare: {len(x)} frames against {len(y)}")
            return 1
        bad = np.nonzero(np.any(want != y, axis=1))[0]
        if len(bad):
            i = bad[0]
            print(f"compare: {len(bad)} frames differ, first at frame {i}: want {want[i]}, got {y[i]}")
            return 1
        print(f"compare: {len(x)} frames identical (scale {a.scale:g})")
    elif a.cmd == "measure":
        hz, level = measure(read_wav(a.wav)[0])
        print(f"{a.wav}: {hz:.2f} Hz, {level:.2f} dBFS")
    elif a.cmd == "control":
        for request in a.requests:
            reply = control(a.socket, request)
            print(reply if reply is not None else "no reply")
    elif a.cmd == "silent":
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(a.socket)
            time.sleep(a.hold)
    return 0


if __name__ == "__main__":
    sys.exit(main())
