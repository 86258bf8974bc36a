#!/usr/bin/python3
"""A Dante device's ARC side, for the client tests.

Listens on ADDRESS (a loopback address of the test's namespace), prints "port N", then answers
requests until standard input closes. Every request is checked byte for byte against the layout of
its opcode and logged as one JSON line on standard output:
  {"op": 12288, "seq": 12288, "args": {...}, "ok": true}
A request that does not match the layout is logged with "ok": false and its hex dump.
"""
import argparse
import json
import select
import socket
import struct
import sys
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--address", default="127.0.0.2")
p.add_argument("--foreign", default="127.0.0.3", help="source of replies from another host")
p.add_argument("--tx", type=int, default=4)
p.add_argument("--rx", type=int, default=4)
p.add_argument("--status", type=int, default=1, help="status of command replies")
p.add_argument("--count-reply-len", type=int, default=36)
p.add_argument("--locked", type=int, default=0, help="value of byte 35 of the count reply")
p.add_argument("--mode", default="normal",
               help="normal, silent, wrong-seq, foreign, foreign-spam, other-port, noise-then-reply, "
                    "short, long, no-friendly, rx-gap, tx-noname, tx-odd-shared, tx-bad-first, "
                    "bad-utf8 (every channel and device name holds the byte 0xFF after its third byte)")
args = p.parse_args()

family = socket.AF_INET6 if ":" in args.address else socket.AF_INET
sock = socket.socket(family, socket.SOCK_DGRAM)
sock.bind((args.address, 0))
other_port = socket.socket(family, socket.SOCK_DGRAM)
other_port.bind((args.address, 0))
foreign = socket.socket(family, socket.SOCK_DGRAM)
foreign.bind((args.foreign, 0))
stop = threading.Event()


def header(length, seq, opcode):
    return b"\x27\xff" + struct.pack(">HHH", length, seq, opcode)


def reply(seq, opcode, status, body=b""):
    return header(10 + len(body), seq, opcode) + struct.pack(">H", status) + body


def expected_request(data):
    """The exact request expected for what `data` asks, and the arguments it carries."""
    if len(data) < 8:
        return None, {}
    seq, opcode = struct.unpack(">HH", data[4:8])
    if opcode == 0x1000:
        return header(10, 0x0001, 0x1000) + b"\x00\x00", {}
    if opcode == 0x1001:
        name = data[10:-1] if len(data) > 10 else None
        body = b"\x00\x00" + (name + b"\x00" if name is not None else b"")
        return header(8 + len(body), 0x1001, 0x1001) + body, {"name": None if name is None else name.decode("latin-1")}
    if opcode in (0x2000, 0x2010, 0x3000):
        page = (seq - opcode) & 0xFFFF
        first = page * (16 if opcode == 0x3000 else 32) + 1
        return header(16, seq, opcode) + b"\x00\x00\x00\x01" + struct.pack(">H", first) + b"\x00\x00", {"page": page}
    if opcode == 0x2013:
        if len(data) < 24:
            return None, {}
        channel, name = data[15], (data[24:-1] if len(data) > 24 else None)
        body = b"\x00\x00\x02\x01\x00\x00\x00" + bytes([channel]) + b"\x00\x18" + b"\x00" * 6
        body += name + b"\x00" if name is not None else b""
        return header(8 + len(body), 0x2013, 0x2013) + body, {
            "channel": channel, "name": None if name is None else name.decode("latin-1")}
    if opcode == 0x3001:
        if len(data) < 20:
            return None, {}
        channel, name = data[13], (data[20:-1] if len(data) > 20 else None)
        body = b"\x00\x00\x02\x01\x00" + bytes([channel]) + b"\x00\x14" + b"\x00" * 4
        body += name + b"\x00" if name is not None else b""
        return header(8 + len(body), 0x3001, 0x3001) + body, {
            "channel": channel, "name": None if name is None else name.decode("latin-1")}
    if opcode == 0x3010:
        if len(data) < 54:
            return None, {}
        channel = data[13]
        parts = data[52:].split(b"\x00")
        if len(parts) != 3 or parts[2] != b"":
            return None, {}
        tx_channel, tx_device = parts[0], parts[1]
        body = b"\x00\x00\x02\x01\x00" + bytes([channel]) + struct.pack(">HH", 52, 53 + len(tx_channel))
        body += b"\x00" * 34 + tx_channel + b"\x00" + tx_device + b"\x00"
        return header(8 + len(body), 0x3010, 0x3010) + body, {
            "channel": channel, "tx_channel": tx_channel.decode("latin-1"), "tx_device": tx_device.decode("latin-1")}
    if opcode == 0x3014:
        if len(data) < 16:
            return None, {}
        count, channel = struct.unpack(">II", data[8:16])
        return header(16, 0x3014, 0x3014) + struct.pack(">II", 1, channel), {"channel": channel, "count": count}
    return None, {}


class Strings:
    """Packs NUL-terminated strings after a fixed area and hands out their pointers."""

    def __init__(self, start):
        self.start, self.data = start, b""

    def add(self, text):
        if text is None:
            return 0
        pointer = self.start + len(self.data)
        data = text.encode()
        if args.mode == "bad-utf8":
            data = data[:3] + b"\xff" + data[3:]
        self.data += data + b"\x00"
        return pointer


def rx_page(seq, page):
    first = page * 16 + 1
    channels = list(range(first, min(first + 16, args.rx + 1)))
    if args.mode == "rx-gap" and len(channels) >= 3:
        channels[2] += 1  # the third record carries the wrong channel number
    strings = Strings(12 + 20 * len(channels))
    records = b""
    for n in channels:
        subscribed = n % 2 == 1
        records += struct.pack(">H", n) + b"\xab" * 4
        records += struct.pack(">HHH", strings.add(f"Out{n}" if subscribed else None),
                               strings.add("Remote" if subscribed else None), strings.add(f" In{n} "))
        records += struct.pack(">HH", 0x0100 + n, 2 * n) + b"\xcd" * 4
    return reply(seq, 0x3000, 1, struct.pack(">H", len(channels)) + records + strings.data)


def friendly_page(seq, page):
    first = page * 32 + 1
    channels = list(range(first, min(first + 32, args.tx + 1)))
    strings = Strings(14 + 6 * len(channels))
    records = b"".join(struct.pack(">HH", n, strings.add(f"Friendly {n}")) + b"\xee\xee" for n in channels)
    return reply(seq, 0x2010, 1, b"\x99" * 4 + records + strings.data)


def tx_page(seq, page):
    first = page * 32 + 1
    channels = list(range(first, min(first + 32, args.tx + 1)))
    strings = Strings(12 + 8 * len(channels))
    records = b""
    for k, n in enumerate(channels):
        shared = 0x0007 if not (args.mode == "tx-odd-shared" and k == 2) else 0x0008
        number = n if not (args.mode == "tx-bad-first" and k == 0) else n + 1
        name = None if args.mode == "tx-noname" and n == 3 else f"Out{n}"
        records += struct.pack(">HHHH", number, 0xBBBB, shared, strings.add(name))
    return reply(seq, 0x2000, 1, b"\x00" * 2 + records + strings.data)


def count_reply(seq):
    body = bytearray(max(args.count_reply_len - 10, 0))
    for offset, value in ((12, 0xEE), (13, args.tx), (14, 0xEE), (15, args.rx), (35, args.locked)):
        if offset - 10 < len(body):
            body[offset - 10] = value
    return reply(seq, 0x1000, 1, bytes(body))[:args.count_reply_len]


def answer(data, seq, opcode):
    if opcode == 0x1000:
        return count_reply(seq)
    if opcode == 0x3000:
        return rx_page(seq, (seq - 0x3000) & 0xFFFF)
    if opcode == 0x2010:
        return None if args.mode == "no-friendly" else friendly_page(seq, (seq - 0x2010) & 0xFFFF)
    if opcode == 0x2000:
        return tx_page(seq, (seq - 0x2000) & 0xFFFF)
    packet = reply(seq, opcode, args.status)
    if args.mode == "long":
        return packet + bytes(range(256)) * 12  # 3082 bytes in all
    return packet[:9] if args.mode == "short" else packet


def spam(to, packet):
    # Until the device ends, so that a client whose deadline these replies extend never returns.
    while not stop.is_set():
        foreign.sendto(packet, to)
        time.sleep(0.02)


def serve(data, source):
    want, call_args = expected_request(data)
    seq, opcode = struct.unpack(">HH", data[4:8]) if len(data) >= 8 else (0, 0)
    entry = {"op": opcode, "seq": seq, "args": call_args, "ok": data == want}
    if not entry["ok"]:
        entry["hex"] = data.hex(" ")
    print(json.dumps(entry), flush=True)
    packet = answer(data, seq, opcode)
    if packet is None or args.mode == "silent":
        return
    if args.mode == "wrong-seq":
        sock.sendto(packet[:4] + struct.pack(">H", (seq + 1) & 0xFFFF) + packet[6:], source)
    elif args.mode == "foreign":
        foreign.sendto(packet, source)
    elif args.mode == "foreign-spam":
        threading.Thread(target=spam, args=(source, packet), daemon=True).start()
    elif args.mode == "other-port":
        other_port.sendto(packet, source)
    elif args.mode == "noise-then-reply":
        foreign.sendto(packet, source)
        sock.sendto(packet[:4] + struct.pack(">H", (seq + 1) & 0xFFFF) + packet[6:], source)
        sock.sendto(packet[:5], source)  # too short to carry a sequence id
        sock.sendto(packet, source)
    else:
        sock.sendto(packet, source)


print(f"port {sock.getsockname()[1]}", flush=True)
give_up = time.monotonic() + 30  # never outlive a test that forgot us
while time.monotonic() < give_up:
    readable, _, _ = select.select([sock, sys.stdin], [], [], 0.2)
    if sys.stdin in readable and not sys.stdin.readline():
        break
    if sock in readable:
        serve(*sock.recvfrom(4096))
stop.set()
