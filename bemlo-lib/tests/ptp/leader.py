#!/usr/bin/python3
"""A PTP version 1 (IEEE 1588-2002) leader for tests, over UDP/IPv4 multicast 224.0.1.129.

Sends Sync (one-step, or two-step with a Follow_Up carrying the kernel's transmit stamp) on the event
port and answers every Delay_Req with a Delay_Resp on the general port, stamped with the kernel's
receive time. Its time scale is scripted from the host's real-time clock:

    leader(r) = --leader-origin-ns + (r - --t0-ns) x (1 + --rate-ppm / 1e6) + every --jump made by r

All script times (--start, --stop, --silence, --jump) are seconds after --t0-ns. With
--start-from-stdin the leader binds its sockets, prints "ready" and waits for the line "start T0_NS"
on standard input, which sets --t0-ns, so a slow start of this program never eats into the script; it
then also ends when its standard input closes. One JSON line per received Delay_Req goes to standard
output.

Syncs go out every --interval seconds; one that is late (the program was not scheduled in time) goes
out at once and the next an interval after it: a leader never sends a burst to catch up.
"""

import argparse
import json
import math
import select
import socket
import struct
import sys
import time

GROUP = "224.0.1.129"
SO_TIMESTAMPING = 37
SCM_TIMESTAMPING = 37
TS_TX_SOFTWARE = 1 << 1
TS_RX_SOFTWARE = 1 << 3
TS_SOFTWARE = 1 << 4
TS_OPT_TSONLY = 1 << 11

CONTROL_SYNC, CONTROL_DELAY_REQ, CONTROL_FOLLOW_UP, CONTROL_DELAY_RESP = 0, 1, 2, 3
FLAG_ASSIST = 0x0008  # two-step: a Follow_Up carries the precise origin


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--addr", required=True, help="IPv4 address of the interface to lead on")
    p.add_argument("--event-port", type=int, default=319)
    p.add_argument("--general-port", type=int, default=320)
    p.add_argument("--uuid", default="001dc1000001", help="6-byte source uuid in hex")
    p.add_argument("--subdomain", default="_DFLT")
    p.add_argument("--two-step", action="store_true")
    p.add_argument("--interval", type=float, default=0.0625, help="seconds between Syncs")
    p.add_argument("--rate-ppm", type=float, default=0.0)
    p.add_argument("--t0-ns", type=int, default=None, help="CLOCK_REALTIME origin of the script")
    p.add_argument("--leader-origin-ns", type=int, default=1_000_000 * 10**9)
    p.add_argument("--start", type=float, default=0.0)
    p.add_argument("--stop", type=float, default=10.0)
    p.add_argument("--silence", action="append", default=[], help="FROM:SECONDS without Sync")
    p.add_argument("--jump", action="append", default=[], help="AT:SECONDS added to the leader time")
    p.add_argument("--start-from-stdin", action="store_true",
                   help='print "ready", then take --t0-ns from the line "start T0_NS"')
    args = p.parse_args()
    args.uuid = bytes.fromhex(args.uuid)
    if len(args.uuid) != 6:
        p.error("--uuid takes 6 bytes")
    args.silence = [tuple(float(x) for x in s.split(":")) for s in args.silence]
    args.jump = [tuple(float(x) for x in s.split(":")) for s in args.jump]
    if args.t0_ns is None:
        args.t0_ns = time.clock_gettime_ns(time.CLOCK_REALTIME)
    return args


class Leader:
    def __init__(self, args):
        self.a = args
        # Only the event socket stamps: receive times of Delay_Req, transmit times of two-step Syncs.
        stamps = TS_RX_SOFTWARE | TS_SOFTWARE | (TS_TX_SOFTWARE | TS_OPT_TSONLY if args.two_step else 0)
        self.event = self._socket(args.event_port, stamps)
        self.general = self._socket(args.general_port, 0)
        self.sequence = 0
        self.subdomain = args.subdomain.encode().ljust(16, b"\0")[:16]

    def _socket(self, port, stamps):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("0.0.0.0", port))
        iface = socket.inet_aton(self.a.addr)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + iface)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, iface)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        if stamps:
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPING, stamps)
        return s

    # --- the scripted time scale -------------------------------------------------------------
    def seconds_since_t0(self, real_ns):
        return (real_ns - self.a.t0_ns) / 1e9

    def leader_ns(self, real_ns):
        elapsed = real_ns - self.a.t0_ns
        # Integers throughout: a float at today's epoch is only good to 256 ns.
        ns = self.a.leader_origin_ns + elapsed + int(elapsed * self.a.rate_ppm / 1e6)
        for at, seconds in self.a.jump:
            if elapsed >= at * 1e9:
                ns += int(seconds * 1e9)
        return ns

    def silent(self, t):
        if t < self.a.start or t >= self.a.stop:
            return True
        return any(start <= t < start + length for start, length in self.a.silence)

    # --- messages ----------------------------------------------------------------------------
    def header(self, message_type, control, sequence, flags=0):
        return struct.pack(">HH16sBB6sHHBBH4x", 1, 1, self.subdomain, message_type, 1, self.a.uuid, 1,
                           sequence, control, 0, flags)

    def sync_body(self, origin_ns):
        sec, ns = divmod(origin_ns, 10**9)
        return struct.pack(
            ">IIHhxB6sHH3xB4s2xhxBxB3xb2xh2xH3xB4sxB6s2xH2xhi3xB",
            sec & 0xFFFFFFFF, ns, 0, 37,          # originTimestamp, epochNumber, currentUTCOffset
            1, self.a.uuid, 1, self.sequence,     # grandmaster technology, uuid, port, sequence
            1, b"DFLT", -4000, 0, 0,              # stratum, identifier, variance, preferred, boundary
            round(math.log2(self.a.interval)),    # syncInterval
            -4000, 0, 1, b"DFLT",                 # local variance, steps removed, stratum, identifier
            1, self.a.uuid, 1, 0, 0, 1)           # parent technology, uuid, port, variance, drift, UTC

    def send_sync(self):
        self.sequence = (self.sequence + 1) & 0xFFFF
        flags = FLAG_ASSIST if self.a.two_step else 0
        origin = self.leader_ns(time.clock_gettime_ns(time.CLOCK_REALTIME))
        message = self.header(1, CONTROL_SYNC, self.sequence, flags) + self.sync_body(origin)
        self.event.sendto(message, (GROUP, self.a.event_port))
        if self.a.two_step:
            sent = self.tx_stamp() or time.clock_gettime_ns(time.CLOCK_REALTIME)
            sec, ns = divmod(self.leader_ns(sent), 10**9)
            follow_up = self.header(2, CONTROL_FOLLOW_UP, self.sequence) + struct.pack(
                ">2xHII", self.sequence, sec & 0xFFFFFFFF, ns)
            self.general.sendto(follow_up, (GROUP, self.a.general_port))

    def tx_stamp(self):
        """The kernel's software transmit stamp of the last Sync, in CLOCK_REALTIME ns, or None."""
        # The stamp is queued while sendto runs, so the first look finds it; the deadline is counted in
        # looks as well as in time, since a preempted program may find the time up before it looked.
        deadline = time.monotonic() + 0.02
        for attempt in range(1000):
            if attempt >= 2 and time.monotonic() >= deadline:
                break
            try:
                _, ancillary, _, _ = self.event.recvmsg(1, 512, socket.MSG_ERRQUEUE | socket.MSG_DONTWAIT)
            except BlockingIOError:
                time.sleep(0.0002)
                continue
            stamp = stamp_of(ancillary)
            if stamp:
                return stamp
        return None

    def answer_delay_req(self):
        try:
            data, ancillary, _, _ = self.event.recvmsg(256, 512, socket.MSG_DONTWAIT)
        except BlockingIOError:
            # Readable only for a transmit stamp nobody waited for: drop it.
            try:
                self.event.recvmsg(1, 512, socket.MSG_ERRQUEUE | socket.MSG_DONTWAIT)
            except BlockingIOError:
                pass
            return
        arrival = stamp_of(ancillary) or time.clock_gettime_ns(time.CLOCK_REALTIME)
        if len(data) < 40 or struct.unpack_from(">H", data, 0)[0] != 1 or data[32] != CONTROL_DELAY_REQ:
            return
        uuid, port, sequence = data[22:28], *struct.unpack_from(">HH", data, 28)
        record = {"event": "delay_req", "length": len(data), "uuid": uuid.hex(), "sequence": sequence}
        print(json.dumps(record), flush=True)
        if self.silent(self.seconds_since_t0(arrival)):
            return
        sec, ns = divmod(self.leader_ns(arrival), 10**9)
        response = self.header(2, CONTROL_DELAY_RESP, sequence) + struct.pack(
            ">IIxB6sHH", sec & 0xFFFFFFFF, ns, 1, uuid, port, sequence)
        self.general.sendto(response, (GROUP, self.a.general_port))

    def wait_for_start(self):
        print("ready", flush=True)
        words = sys.stdin.readline().split()
        if len(words) != 2 or words[0] != "start":
            sys.exit("expected 'start T0_NS' on standard input")
        self.a.t0_ns = int(words[1])

    def run(self):
        watched = [self.event, sys.stdin] if self.a.start_from_stdin else [self.event]
        next_sync = time.monotonic()
        while True:
            now_real = time.clock_gettime_ns(time.CLOCK_REALTIME)
            t = self.seconds_since_t0(now_real)
            if t >= self.a.stop:
                return
            now = time.monotonic()
            if now >= next_sync:
                next_sync += self.a.interval
                if next_sync <= now:  # a whole interval late: the missed Syncs are skipped
                    next_sync = now + self.a.interval
                if not self.silent(t):
                    self.send_sync()
            timeout = max(0.0, next_sync - time.monotonic())
            readable, _, _ = select.select(watched, [], [], timeout)
            if sys.stdin in readable and not sys.stdin.readline():
                return
            if self.event in readable:
                self.answer_delay_req()


def stamp_of(ancillary):
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPING and len(data) >= 16:
            sec, ns = struct.unpack_from("@qq", data, 0)
            if sec or ns:
                return sec * 10**9 + ns
    return None


if __name__ == "__main__":
    try:
        leader = Leader(parse_args())
        if leader.a.start_from_stdin:
            leader.wait_for_start()
        leader.run()
    except KeyboardInterrupt:
        sys.exit(0)
