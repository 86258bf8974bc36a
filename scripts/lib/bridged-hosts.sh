# bridged_hosts BRIDGE NAMESPACE=ADDRESS...: a bridge BRIDGE in this network namespace at 192.0.2.254/24,
# and behind it one new network namespace per argument, each joined by a veth pair (net0 inside, with
# ADDRESS/24). Multicast is routed to the bridge here and to net0 in each host; the bridge floods it
# (no snooping), as a small switch without IGMP does. Deleting BRIDGE and the namespaces undoes it.
bridged_hosts() {
    local bridge=$1 i=0 host ns
    shift
    ip link set lo up
    ip link add "$bridge" type bridge mcast_snooping 0
    ip addr add 192.0.2.254/24 dev "$bridge"
    ip link set "$bridge" up
    ip route replace 224.0.0.0/4 dev "$bridge"
    for host in "$@"; do
        ns=${host%%=*}
        ip netns add "$ns"
        ip link add "v$bridge$i" type veth peer name net0 netns "$ns"
        ip link set "v$bridge$i" master "$bridge" up
        ip -n "$ns" addr add "${host#*=}/24" dev net0
        ip -n "$ns" link set net0 up multicast on
        ip -n "$ns" link set lo up
        ip -n "$ns" route add 224.0.0.0/4 dev net0
        i=$((i + 1))
    done
}
