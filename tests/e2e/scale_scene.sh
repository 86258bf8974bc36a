#!/usr/bin/env bash
# The scale scene: DEVICES Dante devices (scale_peer.py, one python process) in a network namespace of
# their own, each on its own address 198.18.1.1, 198.18.1.2, ... of interface sc1 (198.18.0.2, where
# their mDNS responder speaks), joined by a veth pair to sc0 (198.18.0.1/15) in the caller's namespace,
# where the console's discovery is to run. Prints "ready DEVICES" once every device is announced, then
# keeps the scene until its standard input closes or it is signalled, and takes it down.
#
#   scale_scene.sh WORK_DIR [DEVICES]
#
# Must run as root inside a network namespace made for it (scripts/netns-run, or unshare --net): it
# creates a namespace and a veth pair, and sends nothing beyond them. 198.18.0.0/15 is the range set
# aside for benchmarking networks.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$1"
work="$(cd "$1" && pwd)"
devices="${2:-500}"
ns="bemlo-scale-$$"
peer=""

cleanup() {
    if [[ -n "$peer" ]]; then kill "$peer" 2>/dev/null || true; wait "$peer" 2>/dev/null || true; fi
    ip netns del "$ns" 2>/dev/null || true
    ip link del sc0 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM INT

ip link set lo up
ip netns add "$ns"
ip link add sc0 type veth peer name sc1 netns "$ns"
ip addr add 198.18.0.1/15 dev sc0
ip link set sc0 up multicast on
ip route replace 224.0.0.0/4 dev sc0
ip -n "$ns" addr add 198.18.0.2/15 dev sc1
# Device i at 198.18.1.1 + i, one host address each; in one batch, since 500 separate calls are slow.
/usr/bin/python3 -c '
import ipaddress, sys
first = ipaddress.IPv4Address("198.18.1.1")
for i in range(int(sys.argv[1])):
    print("addr add %s/32 dev sc1" % (first + i))
' "$devices" | ip -n "$ns" -batch -
ip -n "$ns" link set sc1 up multicast on
ip -n "$ns" link set lo up
ip -n "$ns" route add 224.0.0.0/4 dev sc1

# The peer reads this script's standard input: closing it ends the peer, and then the scene.
# A background job would get /dev/null as its input, hence the explicit redirection.
ip netns exec "$ns" /usr/bin/python3 "$src/tests/e2e/scale_peer.py" 198.18.0.2 198.18.1.1 "$devices" \
    <&0 2>"$work/scale_peer.err" &
peer=$!
wait "$peer"
