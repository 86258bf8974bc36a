#!/usr/bin/python3
"""A real mDNS peer for the responder's tests, on python3-zeroconf.

  mdns_peer.py resolve IFACE_IP TYPE INSTANCE   prints the resolved service as one JSON line
  mdns_peer.py publish IFACE_IP TYPE INSTANCE HOST ADDRESS PORT KEY=VALUE...
      registers the service, prints "registered", unregisters when stdin closes
"""
import json
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def resolve(iface_ip, service_type, instance):
    zc = Zeroconf(interfaces=[iface_ip], ip_version=IPVersion.V4Only)
    try:
        info = None
        for _ in range(10):
            info = zc.get_service_info(service_type, f"{instance}.{service_type}", timeout=1000)
            if info is not None:
                break
        if info is None:
            print(json.dumps({"error": "not resolved"}))
            return 1
        print(json.dumps({
            "server": info.server,
            "port": info.port,
            "addresses": sorted(socket.inet_ntoa(a) for a in info.addresses),
            "txt": {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()},
        }), flush=True)
        return 0
    finally:
        zc.close()


def publish(iface_ip, service_type, instance, host, address, port, pairs):
    zc = Zeroconf(interfaces=[iface_ip], ip_version=IPVersion.V4Only)
    props = dict(p.split("=", 1) for p in pairs)
    info = ServiceInfo(service_type, f"{instance}.{service_type}", addresses=[socket.inet_aton(address)],
                       port=int(port), properties=props, server=host)
    zc.register_service(info)
    print("registered", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()
    return 0


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "resolve":
        sys.exit(resolve(*sys.argv[2:5]))
    if mode == "publish":
        sys.exit(publish(*sys.argv[2:8], sys.argv[8:]))
    sys.exit(2)
