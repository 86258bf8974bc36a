"""Sends an RTP L24 stream (12-byte fixed header, version 2, no CSRC) to the media tests.

Each sample encodes its own frame number so a receiver can check order and content:
channel c of frame t carries (t % 8000000 + 1) * (-1)**c, as a 24-bit big-endian integer.

usage: rtp_sender.py HOST PORT PACKETS FRAMES CHANNELS PAYLOAD_TYPE SEQUENCE TIMESTAMP PERIOD_US [WAIT_ADDR [SEED]]
Packets go out PERIOD_US apart; one that is late (the program was not scheduled in time) goes out at
once and the next PERIOD_US after it, so the stream never bursts to catch up.
WAIT_ADDR: wait (up to 5 s) until this local address exists before sending.
SEED: impair the stream as a lossy network would, where the kernel has no netem: drop 3 %, send
5 % twice, and hold back 20 % behind the next one to three packets.
"""
import random
import socket
import struct
import subprocess
import sys
import time


def sample(t, c):
    v = (t % 8000000 + 1) * (-1 if c % 2 else 1)
    return struct.pack("!i", v)[1:]


def wait_for_address(address):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        out = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True, text=True).stdout
        if address + "/" in out:
            return
        time.sleep(0.02)
    sys.exit("address %s never appeared" % address)


def main():
    host, port, packets, frames, channels, pt, seq, ts, period_us = sys.argv[1:10]
    port, packets, frames, channels = int(port), int(packets), int(frames), int(channels)
    pt, seq, ts, period = int(pt), int(seq), int(ts), int(period_us) / 1e6
    if len(sys.argv) > 10:
        wait_for_address(sys.argv[10])
    rng = random.Random(int(sys.argv[11])) if len(sys.argv) > 11 and sys.argv[11] else None
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    held = []  # [packets still to pass, datagram]
    next_send = time.monotonic()
    for n in range(packets):
        t0 = n * frames
        header = struct.pack("!BBHII", 0x80, pt & 0x7F, (seq + n) & 0xFFFF, (ts + t0) & 0xFFFFFFFF, 0x42454D4C)
        payload = b"".join(sample(t0 + i, c) for i in range(frames) for c in range(channels))
        datagram = header + payload
        if rng is None:
            s.sendto(datagram, (host, port))
        elif rng.random() >= 0.03:
            if rng.random() < 0.2:
                held.append([rng.randint(1, 3), datagram])
            else:
                for _ in range(2 if rng.random() < 0.05 else 1):
                    s.sendto(datagram, (host, port))
            for h in held:
                h[0] -= 1
                if h[0] < 0:
                    s.sendto(h[1], (host, port))
            held = [h for h in held if h[0] >= 0]
        next_send += period
        now = time.monotonic()
        if next_send <= now:  # late: the next packet goes a whole period after this one
            next_send = now + period
        time.sleep(next_send - now)


if __name__ == "__main__":
    main()
