"""Prints the full network preset of presets_test.cpp as Python's own pretty JSON writer lays it out.

The maps are given here in a scrambled order and sorted by Python (text keys by their UTF-8 bytes,
channel numbers as numbers), so the expected order does not come from the code under test.
"""

import json
import sys


def text_map(entries):
    return dict(sorted(entries.items(), key=lambda entry: entry[0].encode("utf-8")))


def channel_map(entries):
    return {str(number): name for number, name in sorted(entries.items())}


def channel(device, number):
    return {"device": device, "channel": number}


def subscription(receiver, transmitter, flow, updated_unix_ms):
    return {"receiver": receiver, "transmitter": transmitter, "flow": flow, "status": "Staged",
            "updated_unix_ms": updated_unix_ms}


def device_settings(name, token, flag):
    return {
        "device_name": name, "sample_rate": "48 kHz", "encoding": "PCM 24", "pull": "+0.1%",
        "latency": "1 ms", "frames_per_packet": "32", "clock_source": "PTP",
        "preferred_leader": flag, "external_sync": not flag, "redundant_network": flag,
        "switch_mode": "Redundant", "primary_ip": "192.0.2.10", "secondary_ip": "", "vlan": "Dante",
        "locked": not flag, "access_mode": "Open", "access_role": "admin", "access_token": token,
        "identify_requested": flag, "reset_requested": not flag, "reset_scope": "None",
        "reset_confirmation": "", "upgrade_mode": flag, "firmware_package": "fw \"4.2\".dnt",
        "firmware_action": "None", "domain_name": "Studio", "domain_manager": "ddm.local",
        "domain_policy": "strict", "domain_action": "Join",
    }


PRESET = {
    "device_filter": "quote \" backslash \\ tab \t one \x01 del \x7f e\u0301 \u00e9 \u6f22",
    "receiver_filter": "a/b \b \f \n \r \x1f",
    "transmitter_filter": "",
    "primary_interface": "en0 (192.0.2.10)",
    "secondary_interface": "-",
    "subscriptions": [
        subscription(channel("Stage Box", 10), channel("Desk", 9), "Unicast", 1700000000123),
        subscription(channel("Desk", 0), channel("Stage \u00c9", 65535), "Multicast", 18446744073709551615),
    ],
    "device_settings": text_map({
        "ab": device_settings("Desk \u00e9", "", True),
        "B": device_settings("", "tok\ten", False),
        "a": device_settings("  Stage  ", "", False),
    }),
    "tx_flows": text_map({
        "flow 2": {"name": "flow 2", "kind": "Multicast", "channels": "8", "sample_rate": "96 kHz",
                   "bit_depth": "24"},
    }),
    "aes67_flows": text_map({
        "\u00e9t\u00e9": {"enabled": True, "name": "\u00e9t\u00e9", "multicast_address": "239.69.1.2",
                          "port": "5004", "channels": "2", "sample_rate": "48 kHz", "encoding": "L24",
                          "ttl": "16"},
        "Z": {"enabled": False, "name": "", "multicast_address": "", "port": "", "channels": "",
              "sample_rate": "", "encoding": "", "ttl": ""},
    }),
    "channel_names": text_map({
        "a": {"rx": channel_map({10: "Ten", 9: "Nine", 2: ""}), "tx": {}},
        "B": {"rx": {}, "tx": channel_map({65535: "Last", 0: "Zero"})},
    }),
    "node_positions": text_map({
        "ab": [0, 0],
        "a": [10, 20],
        "B": [-9223372036854775808, 9223372036854775807],
    }),
}

sys.stdout.buffer.write(json.dumps(PRESET, indent=2, ensure_ascii=False).encode("utf-8"))
