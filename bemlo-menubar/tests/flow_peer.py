#!/usr/bin/python3
"""A receiving Dante device for the transmit-flow tests: it asks the device under test for flows over
flows control, updates and stops them, and receives the native audio packets they carry.

  flow_peer.py DEVICE_IP FLOWS_PORT LOCAL_IP SCRIPT

SCRIPT is a JSON list of steps, run in order; each prints one JSON line with its result:
  {"op": "request", "slots": [1, 2], "fpp": 48, "bits": 24, "rate": 48000, "receiver": "peer",
   "flow": "f1", "dest": "IP", "port": N, "tid": N}      request a flow (dest/port: our audio socket)
  {"op": "update", "slots": [...], "handle": "hex"}       update (handle: the last one granted)
  {"op": "stop", "handle": "hex"}                         stop
  {"op": "raw", "hex": "..."}                             any datagram; the reply, if one comes
  {"op": "listen", "seconds": S, "keepalive": true, "pcm": false, "flush": false}
      receive audio; with keepalive, send 13 37 to the audio's source every 250 ms. Prints every
      packet as [arrival s, seconds, frame, payload bytes, tos, pcm hex or null]; with flush, the
      packets already queued are dropped first.
"""

import json
import socket
import struct
import sys
import time

IP_RECVTOS = 13


def request_flow(tid, receiver, flow, rate, bits, fpp, dest_ip, dest_port, slots):
    m = max(len(slots), 1)
    slots = list(slots) or [0]
    p = 48 + 2 * m
    names = receiver.encode() + b"\0" + flow.encode() + b"\0"
    names += b"\0" * ((-(p + len(names))) % 8)
    a = p + len(names)
    out = bytearray()
    out += struct.pack(">BBHHHH", 0x11, 0x02, a + 8, tid, 0x0100, 0)
    out += struct.pack(">HIIHHH", p, rate, bits, 1, m, a)
    out += b"".join(struct.pack(">H", s) for s in slots)
    out += struct.pack(">H", 2 * m + 28) + bytes([0x0A, 0, 0, 2])
    out += struct.pack(">HH", fpp, p + len(receiver.encode()) + 1)
    out += bytes(12)
    assert len(out) == p
    out += names
    out += bytes([0x08, 0x02]) + struct.pack(">H", dest_port) + socket.inet_aton(dest_ip)
    return bytes(out)


def header(tid, opcode, body):
    return struct.pack(">BBHHHH", 0x11, 0x02, 10 + len(body), tid, opcode, 0) + body


def describe_reply(data):
    if data is None:
        return None
    out = {"hex": data.hex()}
    if len(data) >= 10:
        out["tid"], out["opcode"], out["status"] = struct.unpack_from(">HHH", data, 4)
    return out


class Peer:
    def __init__(self, device_ip, flows_port, local_ip):
        self.device = (device_ip, flows_port)
        self.local_ip = local_ip
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.bind((local_ip, 0))
        self.audio = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.audio.bind((local_ip, 0))
        self.audio.setsockopt(socket.IPPROTO_IP, IP_RECVTOS, 1)
        self.handle = None
        self.tid = 0x100

    def exchange(self, packet, wait=1.0):
        self.control.sendto(packet, self.device)
        self.control.settimeout(wait)
        try:
            data, _ = self.control.recvfrom(2048)
            return data
        except socket.timeout:
            return None

    def next_tid(self, step):
        self.tid += 1
        return step.get("tid", self.tid)

    def request(self, step):
        packet = request_flow(self.next_tid(step), step.get("receiver", "peer"), step.get("flow", "f1"),
                              step.get("rate", 48000), step.get("bits", 24), step.get("fpp", 48),
                              step.get("dest", self.local_ip), step.get("port", self.audio.getsockname()[1]),
                              step.get("slots", [1]))
        reply = describe_reply(self.exchange(packet))
        if reply and reply.get("status") == 1 and len(reply["hex"]) == 32:
            self.handle = bytes.fromhex(reply["hex"])[10:16]
        return {"reply": reply, "port": self.audio.getsockname()[1]}

    def stop(self, step):
        handle = bytes.fromhex(step["handle"]) if "handle" in step else self.handle
        return {"reply": describe_reply(self.exchange(header(self.next_tid(step), 0x0101, handle)))}

    def update(self, step):
        handle = bytes.fromhex(step["handle"]) if "handle" in step else self.handle
        slots = step["slots"]
        body = handle + struct.pack(">H", len(slots)) + b"".join(struct.pack(">H", s) for s in slots)
        return {"reply": describe_reply(self.exchange(header(self.next_tid(step), 0x0102, body)))}

    def raw(self, step):
        return {"reply": describe_reply(self.exchange(bytes.fromhex(step["hex"]), step.get("wait", 0.5)))}

    def listen(self, step):
        end = time.monotonic() + step["seconds"]
        keepalive = step.get("keepalive", True)
        want_pcm = step.get("pcm", False)
        packets = []
        source = None
        if step.get("flush", False):
            # Packets sent before the last reply may still be on their way (another CPU's queue).
            time.sleep(0.05)
            self.audio.setblocking(False)
            try:
                while True:
                    self.audio.recv(65536)
            except BlockingIOError:
                pass
            self.audio.setblocking(True)
        next_keepalive = time.monotonic()
        while True:
            now = time.monotonic()
            if now >= end:
                break
            if keepalive and source is not None and now >= next_keepalive:
                self.audio.sendto(bytes([0x13, 0x37]), source)
                next_keepalive = now + 0.25
            self.audio.settimeout(max(0.001, min(end, next_keepalive if keepalive else end) - now))
            try:
                data, ancillary, _, source_now = self.audio.recvmsg(65536, 64)
            except socket.timeout:
                continue
            source = source_now
            tos = None
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind in (IP_TOS_CMSG, socket.IP_TOS):
                    tos = value[0]
            if len(data) < 9 or data[0] != 0x02:
                packets.append([time.monotonic(), None, None, len(data), tos, data.hex()])
                continue
            seconds, frame = struct.unpack_from(">II", data, 1)
            packets.append([time.monotonic(), seconds, frame, len(data) - 9, tos, data[9:].hex() if want_pcm else None])
        return {"packets": packets, "source": list(source) if source else None}


IP_TOS_CMSG = 1  # IP_TOS as the kernel labels the received type of service


def main():
    device_ip, flows_port, local_ip, script = sys.argv[1], int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])
    peer = Peer(device_ip, flows_port, local_ip)
    for step in script:
        result = getattr(peer, step["op"])(step)
        result["op"] = step["op"]
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
