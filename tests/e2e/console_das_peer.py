#!/usr/bin/python3
"""A DAS endpoint for the console window scene, on http.server.

    console_das_peer.py ADDRESS ARC_PORT_A ARC_PORT_B SUBSCRIBED_FILE [DEVICESxCHANNELS]

Listens on ADDRESS (any free port), prints "port N", then serves until standard input closes.
GET /snapshot lists the scene's two devices, Bemlo A (192.0.2.1) and Bemlo B (192.0.2.2), each with
eight receive and eight transmit channels and its ARC service at the given port, as a DAS that watches
the network would report them. Bemlo B's first receive channel is subscribed to Bemlo A's first
transmit channel while SUBSCRIBED_FILE holds "1": the scene writes it from what Bemlo B itself
reports, standing in for the DAS's own observation. Other paths answer 404.

With DEVICESxCHANNELS ("200x32") it lists that many devices of that many channels each way instead,
every receive channel subscribed to the next device's same channel, for measurements of a large
network (their ARC ports answer nothing).
"""
import http.server
import json
import sys
import threading

address, port_a, port_b, subscribed_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
large = tuple(int(n) for n in sys.argv[5].split("x")) if len(sys.argv) > 5 else None
NAMES = [f"Stereo {n // 2} {'LR'[n % 2]}" for n in range(8)]


def device(letter, ip, arc_port, subscribed):
    name = f"Bemlo {letter.upper()}"
    props = {"rx_channels": "8", "tx_channels": "8"}
    for n, channel in enumerate(NAMES, start=1):
        props[f"rx_channel_{n}_name"] = channel
        props[f"tx_channel_{n}_name"] = channel
    if subscribed:
        props["rx_channel_1_tx_device_name"] = "Bemlo A"
        props["rx_channel_1_tx_channel_name"] = NAMES[0]
        props["rx_channel_1_subscription_status"] = "1"
    service = {"kind": "Routing", "service_type": "_netaudio-arc._udp.local.",
               "fullname": f"{name}._netaudio-arc._udp.local.", "instance_name": name,
               "hostname": f"bemlo-{letter}.local.", "port": arc_port, "addresses": [ip], "properties": {}}
    return {"key": f"bemlo-{letter}.local",
            "device": {"name": name, "addresses": [ip], "link_speeds": [], "props": props},
            "services": [service]}


def large_device(index, devices, channels):
    name, peer = f"Device {index:03}", f"Device {(index + 1) % devices:03}"
    props = {"rx_channels": str(channels), "tx_channels": str(channels)}
    for n in range(1, channels + 1):
        props[f"rx_channel_{n}_name"] = f"RX {n}"
        props[f"tx_channel_{n}_name"] = f"TX {n}"
        props[f"rx_channel_{n}_tx_device_name"] = peer
        props[f"rx_channel_{n}_tx_channel_name"] = f"TX {n}"
        props[f"rx_channel_{n}_subscription_status"] = "1"
    ip = f"10.{index // 250}.{index % 250}.1"
    service = {"kind": "Routing", "service_type": "_netaudio-arc._udp.local.",
               "fullname": f"{name}._netaudio-arc._udp.local.", "instance_name": name,
               "hostname": f"device-{index:03}.local.", "port": 4440, "addresses": [ip], "properties": {}}
    return {"key": f"device-{index:03}.local",
            "device": {"name": name, "addresses": [ip], "link_speeds": [], "props": props},
            "services": [service]}


LARGE_BODY = (json.dumps({"devices": [large_device(i, *large) for i in range(large[0])], "events": []})
              if large else None)


def snapshot():
    try:
        with open(subscribed_file) as f:
            subscribed = f.read().strip() == "1"
    except OSError:
        subscribed = False
    return {"devices": [device("a", "192.0.2.1", port_a, False), device("b", "192.0.2.2", port_b, subscribed)],
            "events": []}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path != "/snapshot":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = (LARGE_BODY or json.dumps(snapshot())).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer((address, 0), Handler)
print(f"port {server.server_address[1]}", flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
