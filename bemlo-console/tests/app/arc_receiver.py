#!/usr/bin/python3
"""A receiving Dante device's ARC side that misbehaves on purpose, for the routing job tests.

Listens on ADDRESS, prints "port N", then answers until standard input closes. Every request is
logged as one JSON line on standard output before it is answered: {"op": 4096, "channel": 1, ...}.
It keeps a subscription table like a device: an add records (transmit channel, transmit device) for
the receive channel, a remove forgets it.

Modes:
  normal         the table is reported as soon as it changes (status 9, rx 0x0101)
  settle-after K a change shows only from the K-th receive-channel query after it
  stuck-status S a subscribed channel always reports subscription status S
  unlisted       the count reply says 0 receive channels, so no channel is ever listed
  vanish         exits right after answering the first add or remove
  hold-count     a count query is logged, then answered only once standard input brings a line
  reject         every add and remove is answered with status 0x0022
"""
import argparse
import json
import select
import socket
import struct
import sys
import time

p = argparse.ArgumentParser()
p.add_argument("--address", default="127.0.0.1")
p.add_argument("--rx", type=int, default=4)
p.add_argument("--tx", type=int, default=2)
p.add_argument("--mode", default="normal")
p.add_argument("--k", type=int, default=1, help="the K of settle-after, the S of stuck-status")
p.add_argument("--subscribed", action="append", default=[],
               help="RX:TX_CHANNEL:TX_DEVICE already in the table at start")
args = p.parse_args()

family = socket.AF_INET6 if ":" in args.address else socket.AF_INET
sock = socket.socket(family, socket.SOCK_DGRAM)
sock.bind((args.address, 0))

table = {}
for entry in args.subscribed:
    rx, tx_channel, tx_device = entry.split(":", 2)
    table[int(rx)] = (tx_channel, tx_device)
shown = dict(table)         # what the receive-channel pages report
queries_since_change = 0    # receive-channel queries since the table last changed


def u16(data, at):
    return struct.unpack(">H", data[at:at + 2])[0] if len(data) >= at + 2 else 0


def text_at(data, pointer):
    if pointer == 0 or pointer >= len(data):
        return None
    return data[pointer:].split(b"\x00", 1)[0].decode("utf-8", "replace")


def reply(seq, opcode, status, body=b""):
    return b"\x27\xff" + struct.pack(">HHHH", 10 + len(body), seq, opcode, status) + body


def count_reply(seq):
    rx = 0 if args.mode == "unlisted" else args.rx
    body = bytearray(26)
    body[3], body[5] = args.tx, rx
    return reply(seq, 0x1000, 1, bytes(body))


def rx_page(seq, page):
    global shown, queries_since_change
    queries_since_change += 1
    if args.mode != "settle-after" or queries_since_change >= args.k:
        shown = dict(table)
    first = page * 16 + 1
    channels = list(range(first, min(first + 16, args.rx + 1)))
    start = 12 + 20 * len(channels)
    strings, records = b"", b""

    def add(text):
        nonlocal strings
        if text is None:
            return 0
        pointer = start + len(strings)
        strings += text.encode() + b"\x00"
        return pointer

    for n in channels:
        route = shown.get(n)
        status = 0 if route is None else (args.k if args.mode == "stuck-status" else 9)
        rx_status = 0 if route is None else 0x0101
        records += struct.pack(">H", n) + b"\x00" * 4
        records += struct.pack(">HHH", add(route[0] if route else None), add(route[1] if route else None),
                               add(f"In {n}"))
        records += struct.pack(">HH", rx_status, status) + b"\x00" * 4
    return reply(seq, 0x3000, 1, struct.pack(">H", len(channels)) + records + strings)


def change(data, opcode):
    global queries_since_change
    if opcode == 0x3010:
        channel = data[13] if len(data) > 13 else 0
        table[channel] = (text_at(data, u16(data, 14)), text_at(data, u16(data, 16)))
        log = {"channel": channel, "tx_channel": table[channel][0], "tx_device": table[channel][1]}
    else:
        count = struct.unpack(">I", data[8:12])[0] if len(data) >= 12 else 0
        channels = [u16(data, 14 + 4 * i) for i in range(count)]
        for channel in channels:
            table.pop(channel, None)
        log = {"channels": channels}
    queries_since_change = 0
    return log


def serve(data, source):
    seq, opcode = u16(data, 4), u16(data, 6)
    entry = {"op": opcode, "seq": seq}
    if opcode in (0x3010, 0x3014) and args.mode != "reject":
        entry.update(change(data, opcode))
    print(json.dumps(entry), flush=True)
    if opcode == 0x1000:
        if args.mode == "hold-count" and not sys.stdin.readline():
            return False
        sock.sendto(count_reply(seq), source)
    elif opcode == 0x3000:
        sock.sendto(rx_page(seq, (seq - 0x3000) & 0xFFFF), source)
    elif opcode in (0x3010, 0x3014):
        sock.sendto(reply(seq, opcode, 0x0022 if args.mode == "reject" else 1), source)
        if args.mode == "vanish":
            return False
    return True


print(f"port {sock.getsockname()[1]}", flush=True)
give_up = time.monotonic() + 60  # never outlive a test that forgot us
running = True
while running and time.monotonic() < give_up:
    readable, _, _ = select.select([sock, sys.stdin], [], [], 0.2)
    if sys.stdin in readable and not sys.stdin.readline():
        break
    if sock in readable:
        running = serve(*sock.recvfrom(4096))
