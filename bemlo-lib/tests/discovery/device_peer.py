#!/usr/bin/python3
"""A Dante device on another host, for the discovery tests: its mDNS services on python3-zeroconf and
the clock, interface and AES67 status messages it multicasts.

  device_peer.py IFACE_IP INSTANCE HOST ARC_PORT [STATUS_PORT]
Registers "_netaudio-arc._udp.local." (on ARC_PORT), "_netaudio-cmc._udp.local." and one
"_netaudio-chan._udp.local." service with TXT records, all on IFACE_IP only, and prints "registered".
Then reads commands, one a line, answering each with one line:
  status    multicasts a clock, an interface and an AES67 status message to 224.0.0.231  -> "sent"
  goodbye   unregisters every service (goodbye packets)                                  -> "unregistered"
Ends when standard input closes (or after 60 s).
"""
import select
import socket
import struct
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

iface_ip, instance, host, arc_port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
status_port = int(sys.argv[5]) if len(sys.argv) > 5 else 8702
address = socket.inet_aton(iface_ip)


def service(service_type, name, port, props):
    return ServiceInfo(service_type, f"{name}.{service_type}", addresses=[address], port=port,
                       properties=props, server=host)


services = [
    service("_netaudio-arc._udp.local.", instance, arc_port,
            {"arcp_vers": "2.7.41", "arcp_min": "0.2.4", "router_vers": "4.0.2", "model": "Peer Model",
             "mf": "Peer Labs"}),
    service("_netaudio-cmc._udp.local.", instance, 8800,
            {"id": "001dc1fffe000001", "process": "0", "cmcp_vers": "1.2.0"}),
    service("_netaudio-chan._udp.local.", f"01@{instance}", 4455, {"id": "1", "rate": "48000", "en": "24"}),
]


def status_messages():
    """Clock (74 bytes), interface (two records) and AES67 status: 0xFFFF, "Audinate" at 4, type at 14."""
    def frame(message_type, size):
        data = bytearray(size)
        data[0:2] = b"\xff\xff"
        data[4:12] = b"Audinate"
        data[14:16] = struct.pack(">H", message_type)
        return data

    clock = frame(0x0020, 74)
    clock[38] = 1                            # preferred leader
    clock[72:74] = struct.pack(">H", 6)      # PTP v1 role: leader
    interfaces = frame(0x0011, 84)
    interfaces[32:34] = struct.pack(">H", 2)
    # record 1 at 40, dynamic (24 bytes): mode, MAC, address, netmask, gateway, DNS
    interfaces[40:64] = struct.pack(">H6s4s4s4s4s", 1, bytes.fromhex("001dc1000001"), address,
                                    socket.inet_aton("255.255.255.0"), socket.inet_aton("192.0.2.254"),
                                    socket.inet_aton("192.0.2.253"))
    # record 2 at 64, mode 2 (20 bytes): no gateway or DNS
    interfaces[64:84] = struct.pack(">H6s4s4s4s", 2, bytes.fromhex("001dc1000002"),
                                    socket.inet_aton("198.18.0.2"),
                                    socket.inet_aton("255.255.0.0"), b"\x00" * 4)
    aes67 = frame(0x1007, 34)
    aes67[33] = 3                            # on now and configured on
    return [bytes(clock), bytes(interfaces), bytes(aes67)]


def send_status():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((iface_ip, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, address)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    for message in status_messages():
        sock.sendto(message, ("224.0.0.231", status_port))
    sock.close()


zc = Zeroconf(interfaces=[iface_ip], ip_version=IPVersion.V4Only)
for info in services:
    zc.register_service(info)
print("registered", flush=True)
registered = True
give_up = time.monotonic() + 60
while time.monotonic() < give_up:
    readable, _, _ = select.select([sys.stdin], [], [], 0.2)
    if not readable:
        continue
    command = sys.stdin.readline()
    if not command:
        break
    if command.strip() == "status":
        send_status()
        print("sent", flush=True)
    elif command.strip() == "goodbye":
        for info in services:
            zc.unregister_service(info)
        registered = False
        print("unregistered", flush=True)
if registered:
    zc.unregister_all_services()
zc.close()
