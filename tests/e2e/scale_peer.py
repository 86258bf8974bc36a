#!/usr/bin/python3
"""Many Dante devices in one process, for the scale scene: each device has an address of its own on
this host, announces "_netaudio-arc._udp.local." and "_netaudio-cmc._udp.local." from host
"scale-NNN.local." over mDNS and answers ARC on its address with its own channel lists, written from
the byte tables.

  scale_peer.py MDNS_ADDR FIRST_DEVICE_ADDR DEVICES [ARC_PORT]

Device i (0-based) is "Scale NNN" (NNN = i + 1, three digits) at FIRST_DEVICE_ADDR + i, with
8 + 7i mod 57 transmit and 8 + 13i mod 57 receive channels (8 to 64). Its transmit channel n is
"Out{n}" with the friendly name "SNNN Tx{n}", its receive channel n is "SNNN Rx{n}"; receive channel 1
of every device but the first is subscribed to transmit channel 1 (by its friendly name) of the device
before it.
Prints "ready DEVICES" once every service is announced, answers until standard input closes (or
after 15 minutes), then says goodbye. Errors in requests are logged to standard error.
"""
import asyncio
import ipaddress
import selectors
import socket
import struct
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

TX_PER_PAGE, RX_PER_PAGE = 32, 16


def channel_counts(index):
    return 8 + (7 * index) % 57, 8 + (13 * index) % 57


def label(index):
    return "%03d" % (index + 1)


def header(length, seq, opcode):
    return b"\x27\xff" + struct.pack(">HHH", length, seq, opcode)


def reply(seq, opcode, body):
    return header(10 + len(body), seq, opcode) + struct.pack(">H", 1) + body


class Strings:
    """Packs NUL-terminated strings after a fixed area and hands out their offsets."""

    def __init__(self, start):
        self.start, self.data = start, b""

    def add(self, text):
        if text is None:
            return 0
        offset = self.start + len(self.data)
        self.data += text.encode() + b"\x00"
        return offset


class Device:
    def __init__(self, index):
        self.index = index
        self.tx, self.rx = channel_counts(index)
        self.name = "Scale " + label(index)

    def count_reply(self, seq):
        body = bytearray(26)
        body[3], body[5] = self.tx, self.rx  # bytes 13 and 15 of the reply
        return reply(seq, 0x1000, bytes(body))

    def page_channels(self, page, per_page, count):
        first = page * per_page + 1
        return list(range(first, min(first + per_page, count + 1)))

    def rx_page(self, seq, page):
        channels = self.page_channels(page, RX_PER_PAGE, self.rx)
        strings = Strings(12 + 20 * len(channels))
        records = b""
        for n in channels:
            subscribed = n == 1 and self.index > 0
            tx_channel = "S%s Tx1" % label(self.index - 1) if subscribed else None
            tx_device = "Scale " + label(self.index - 1) if subscribed else None
            records += struct.pack(">H", n) + b"\x00" * 4
            records += struct.pack(">HHH", strings.add(tx_channel), strings.add(tx_device),
                                   strings.add("S%s Rx%d" % (label(self.index), n)))
            records += struct.pack(">HH", 9 if subscribed else 0, 1 if subscribed else 0) + b"\x00" * 4
        return reply(seq, 0x3000, struct.pack(">H", len(channels)) + records + strings.data)

    def friendly_page(self, seq, page):
        channels = self.page_channels(page, TX_PER_PAGE, self.tx)
        strings = Strings(14 + 6 * len(channels))
        records = b"".join(struct.pack(">HH", n, strings.add("S%s Tx%d" % (label(self.index), n))) + b"\x00\x00"
                           for n in channels)
        return reply(seq, 0x2010, b"\x00" * 4 + records + strings.data)

    def tx_page(self, seq, page):
        channels = self.page_channels(page, TX_PER_PAGE, self.tx)
        strings = Strings(12 + 8 * len(channels))
        records = b"".join(struct.pack(">HHHH", n, 0, 7, strings.add("Out%d" % n)) for n in channels)
        return reply(seq, 0x2000, b"\x00" * 2 + records + strings.data)

    def answer(self, data):
        if len(data) < 8 or data[0:2] != b"\x27\xff":
            return None
        seq, opcode = struct.unpack(">HH", data[4:8])
        page = (seq - opcode) & 0xFFFF
        if opcode == 0x1000:
            return self.count_reply(seq)
        if opcode == 0x3000:
            return self.rx_page(seq, page)
        if opcode == 0x2010:
            return self.friendly_page(seq, page)
        if opcode == 0x2000:
            return self.tx_page(seq, page)
        return None


def services(index, address, arc_port):
    host = "scale-%s.local." % label(index)
    name = "Scale " + label(index)
    packed = [socket.inet_aton(address)]
    return [
        ServiceInfo("_netaudio-arc._udp.local.", name + "._netaudio-arc._udp.local.", addresses=packed,
                    port=arc_port, server=host,
                    properties={"arcp_vers": "2.7.41", "arcp_min": "0.2.4", "model": "Scale Peer",
                                "mf": "Bemlo Tests"}),
        ServiceInfo("_netaudio-cmc._udp.local.", name + "._netaudio-cmc._udp.local.", addresses=packed,
                    port=8800, server=host,
                    properties={"id": "001dc1ff%08x" % index, "process": "0", "cmcp_vers": "1.2.0"}),
    ]


def announce(zc, infos):
    """Registers every service at once. The names are unique by construction, so probing is skipped."""
    async def register_all():
        broadcasts = [await zc.async_register_service(info, cooperating_responders=True) for info in infos]
        await asyncio.gather(*broadcasts)
    asyncio.run_coroutine_threadsafe(register_all(), zc.loop).result(timeout=300)


def serve(devices_by_socket):
    selector = selectors.DefaultSelector()
    for sock in devices_by_socket:
        selector.register(sock, selectors.EVENT_READ)
    selector.register(sys.stdin, selectors.EVENT_READ)
    give_up = time.monotonic() + 900  # never outlive a scene that forgot us
    while time.monotonic() < give_up:
        for key, _ in selector.select(timeout=0.5):
            if key.fileobj is sys.stdin:
                if not sys.stdin.readline():
                    return
                continue
            sock = key.fileobj
            try:
                data, source = sock.recvfrom(2048)
            except BlockingIOError:
                continue
            packet = devices_by_socket[sock].answer(data)
            if packet is None:
                print("unexpected request to %s: %s" % (sock.getsockname()[0], data.hex(" ")), file=sys.stderr)
            else:
                sock.sendto(packet, source)


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    mdns_addr, first, count = sys.argv[1], ipaddress.IPv4Address(sys.argv[2]), int(sys.argv[3])
    arc_port = int(sys.argv[4]) if len(sys.argv) > 4 else 4440
    devices_by_socket, infos = {}, []
    for index in range(count):
        address = str(first + index)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setblocking(False)
        sock.bind((address, arc_port))
        devices_by_socket[sock] = Device(index)
        infos += services(index, address, arc_port)
    zc = Zeroconf(interfaces=[mdns_addr], ip_version=IPVersion.V4Only)
    try:
        announce(zc, infos)
        print("ready %d" % count, flush=True)
        serve(devices_by_socket)
    finally:
        zc.unregister_all_services()
        zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
