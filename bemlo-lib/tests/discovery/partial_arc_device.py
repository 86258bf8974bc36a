#!/usr/bin/python3
"""A Dante device whose ARC side answers only part of what it is asked.

  partial_arc_device.py ADDRESS TX RX
Answers the channel-count request (opcode 0x1000) and the transmit channel pages (0x2000); leaves
receive pages and friendly names unanswered. Prints "port N", then "op 0xNNNN" for every request,
and ends when standard input closes (or after 30 s).
"""
import select
import socket
import struct
import sys
import time

address, tx, rx = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((address, 0))


def reply(seq, opcode, body):
    # 0x27 0xFF, length (whole packet), sequence, opcode, status 0x0001, body
    return b"\x27\xff" + struct.pack(">HHHH", 10 + len(body), seq, opcode, 1) + body


def count_reply(seq):
    body = bytearray(26)  # the count reply is 36 bytes: counts at 13 and 15, lock at 35
    body[13 - 10], body[15 - 10], body[35 - 10] = tx, rx, 1
    return reply(seq, 0x1000, bytes(body))


def tx_page(seq):
    page = (seq - 0x2000) & 0xFFFF
    channels = list(range(page * 32 + 1, min(page * 32 + 33, tx + 1)))
    strings_at = 12 + 8 * len(channels)
    records, strings = b"", b""
    for n in channels:
        records += struct.pack(">HHHH", n, 0, 7, strings_at + len(strings))
        strings += f"Tx{n}".encode() + b"\x00"
    return reply(seq, 0x2000, b"\x00\x00" + records + strings)


print(f"port {sock.getsockname()[1]}", flush=True)
give_up = time.monotonic() + 30
while time.monotonic() < give_up:
    readable, _, _ = select.select([sock, sys.stdin], [], [], 0.2)
    if sys.stdin in readable and not sys.stdin.readline():
        break
    if sock in readable:
        data, source = sock.recvfrom(4096)
        if len(data) < 8:
            continue
        seq, opcode = struct.unpack(">HH", data[4:8])
        print(f"op 0x{opcode:04x}", flush=True)
        if opcode == 0x1000:
            sock.sendto(count_reply(seq), source)
        elif opcode == 0x2000:
            sock.sendto(tx_page(seq), source)
