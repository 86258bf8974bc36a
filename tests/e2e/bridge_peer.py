#!/usr/bin/python3
"""Peers of the static bridge scene.

  dante-send HOST PORT HZ AMPLITUDE SECONDS
                         sends a stereo sine as native Dante audio (0x02, seconds, frame within the
                         second, 24-bit big-endian PCM), 48 frames every millisecond at 48000 Hz
  bad HOST AES67_PORT DANTE_PORT
                         sends datagrams the bridge must refuse (no frames, cut inside a frame, longer
                         than 2048 bytes, too short for a header) to both inputs, then two good
                         packets to each; prints "bad=N good=M"
  rtp-check FIELDS PACKET_FRAMES TTL
                         checks the tshark fields "dscp ttl ssrc seq timestamp payload_type udp_length"
                         of our RTP stream, one packet a line: DSCP 34, the TTL, SSRC "BEML", sequence
                         from 0 without a gap, timestamps PACKET_FRAMES apart, 2 channels of L24
"""

import math
import socket
import struct
import sys
import time

RATE = 48000


def pcm24(value):
    v = max(-8388608, min(8388607, int(round(value * 8388607))))
    return struct.pack(">i", v)[1:]


def dante_packet(position, frames, channels, sample):
    header = struct.pack(">BII", 2, position // RATE, position % RATE)
    body = b"".join(pcm24(sample(position + f)) for f in range(frames) for _ in range(channels))
    return header + body


def rtp_packet(sequence, payload_type, payload):
    return struct.pack(">BBHII", 0x80, payload_type, sequence, sequence * 48, 0x1234) + payload


def dante_send(host, port, hz, amplitude, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sine = lambda n: amplitude * math.sin(2 * math.pi * hz * n / RATE)
    start = time.monotonic()
    for i in range(int(seconds * 1000)):
        s.sendto(dante_packet(48 * i, 48, 2, sine), (host, port))
        delay = start + (i + 1) / 1000 - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def bad(host, aes67_port, dante_port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    frame = pcm24(0.25) * 2
    aes67 = [rtp_packet(0, 96, b""), rtp_packet(1, 96, frame + frame[:5]), rtp_packet(2, 96, frame * 400),
             b"\x80\x60\x00"]
    dante = [dante_packet(0, 0, 2, lambda n: 0), dante_packet(0, 1, 2, lambda n: 0.25)[:-2],
             dante_packet(0, 400, 2, lambda n: 0.25), b"\x02\x00\x00"]
    for datagram in aes67:
        s.sendto(datagram, (host, aes67_port))
    for datagram in dante:
        s.sendto(datagram, (host, dante_port))
    time.sleep(0.2)
    for i in range(2):
        s.sendto(rtp_packet(3 + i, 96, frame * 48), (host, aes67_port))
        s.sendto(dante_packet(48 * i, 48, 2, lambda n: 0.25), (host, dante_port))
    print("bad=%d good=%d" % (len(aes67) + len(dante), 4))


def rtp_check(path, packet_frames, ttl):
    rows = [line.split("\t") for line in open(path).read().splitlines() if line.strip()]
    if len(rows) < 100:
        print("rtp: only %d packets" % len(rows))
        return 1
    problems = []
    for i, (dscp, got_ttl, ssrc, seq, timestamp, payload_type, length) in enumerate(rows):
        if int(dscp) != 34 or int(got_ttl) != ttl or int(ssrc, 0) != 0x42454D4C or int(payload_type) != 96:
            problems.append("packet %d: dscp %s ttl %s ssrc %s pt %s"
                            % (i, dscp, got_ttl, ssrc, payload_type))
        if int(seq) != i % 65536 or int(timestamp) != (i * packet_frames) % 2**32:
            problems.append("packet %d: seq %s timestamp %s" % (i, seq, timestamp))
        if int(length) != 8 + 12 + packet_frames * 2 * 3:
            problems.append("packet %d: udp length %s" % (i, length))
    print("rtp: %d packets, %d problems" % (len(rows), len(problems)))
    for p in problems[:5]:
        print(p)
    return 1 if problems else 0


def main():
    verb = sys.argv[1] if len(sys.argv) > 1 else ""
    if verb == "dante-send":
        dante_send(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))
    elif verb == "bad":
        bad(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif verb == "rtp-check":
        return rtp_check(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
