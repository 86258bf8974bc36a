#!/usr/bin/env bash
# The network scene: two hosts A (192.0.2.1) and B (192.0.2.2) in network namespaces of their own,
# joined by a bridge in the caller's namespace (192.0.2.254, where the PTP leader, the GStreamer AES67
# sender, its mDNS announcement and our ARC client run). Each host runs the stand-in audio server with
# BemloAudio and the Dante device service, with private /tmp and /dev/shm. A plays 997 Hz into "Bemlo
# Stereo 0"; our ARC client subscribes B's receive channel 1 to A's "Bemlo Stereo 0 L" and channel 2 to
# the GStreamer stream (440 Hz); B records its "Bemlo Stereo 0" input for SECONDS once both routes run.
# Then both subscriptions are removed and A's flow must expire. Prints what it sees; the measurements
# come last.
#
#   network_scene.sh BUILD_DIR WORK_DIR [SECONDS]
#
# Must run as root inside a network namespace made for it (scripts/netns-run, or unshare --net): it
# creates namespaces, a bridge and veth pairs, and sends nothing beyond them.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2" && rm -f "$2"/*
work="$(cd "$2" && pwd)"
seconds="${3:-10}"
tag=$$
declare -A ns=([a]="bemlo-a-$tag" [b]="bemlo-b-$tag")
declare -A ip=([a]=192.0.2.1 [b]=192.0.2.2)
pids=()

cleanup() {
    for h in a b; do
        if [[ -s "$work/$h-host.pid" ]]; then kill "$(cat "$work/$h-host.pid")" 2>/dev/null || true; fi
    done
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for h in a b; do ip netns del "${ns[$h]}" 2>/dev/null || true; done
    ip link del brs 2>/dev/null || true
}
trap cleanup EXIT

# Waits up to $2 seconds for a line matching $3 in file $1 (with $4 = last: for its last summary line).
wait_for() {
    for _ in $(seq $(($2 * 20))); do
        if [[ "${4:-}" == last ]]; then grep '^summary' "$1" | tail -1 | grep -q "$3" && return 0
        else grep -q "$3" "$1" 2>/dev/null && return 0; fi
        sleep 0.05
    done
    echo "timed out waiting for '$3' in $1" >&2
    return 1
}

. "$src/scripts/lib/bridged-hosts.sh"
bridged_hosts brs "${ns[a]}=${ip[a]}" "${ns[b]}=${ip[b]}"

# The PTP leader and the AES67 sender stand in for network hardware, which a busy computer does not
# hold up: they run at real-time priority, as the hosts' audio threads do. The leader is two-step, as
# hardware leaders are: its Follow_Up carries the kernel's transmit stamp, so a leader held up between
# reading the time and sending (a saturated machine) cannot hand the followers a stale time, which a
# follower would take for a leader step.
rt=()
if chrt -f 10 true 2>/dev/null; then rt=(chrt -f 10); fi
"${rt[@]}" /usr/bin/python3 "$src/bemlo-lib/tests/ptp/leader.py" --addr 192.0.2.254 --two-step --stop $((seconds + 120)) \
    >"$work/leader.log" 2>&1 &
pids+=($!)
/usr/bin/python3 "$src/tests/e2e/scene_peer.py" announce 192.0.2.254 >"$work/announce.log" 2>&1 &
pids+=($!)
"${rt[@]}" gst-launch-1.0 -q audiotestsrc is-live=true wave=sine freq=440 volume=0.25 \
    ! audio/x-raw,format=S24BE,rate=48000,channels=2 \
    ! rtpL24pay pt=96 min-ptime=1000000 max-ptime=1000000 \
    ! udpsink host=239.69.0.1 port=5004 multicast-iface=brs ttl-mc=1 auto-multicast=true \
    >"$work/gst.log" 2>&1 &
pids+=($!)

# One host: its own /tmp and /dev/shm, the stand-in audio server, then the device service.
start_host() {
    local h=$1 name=$2 io=$3
    ip netns exec "${ns[$h]}" unshare --mount --propagation private bash -c '
        set -e
        . '"$src"'/scripts/lib/private-tmp.sh
        private_tmp '"$src"' '"$build"' '"$work"'
        '"$build"'/tools/aspl-host/aspl-host --bundle '"$build"'/bemlo-asp/BemloAudio.driver --device 0 \
            --clock real --seconds '"$((seconds + 60))"' --timing '"$work/$h-timing.txt"' '"$io"' \
            >'"$work/$h-host.log"' 2>&1 &
        echo $! >'"$work/$h-host.pid"'
        for _ in $(seq 250); do [[ -S /tmp/bemlo-audio.sock ]] && break; sleep 0.02; done
        export BEMLO_DANTE_INSTANCE="'"$name"'" BEMLO_DANTE_HOST=bemlo-'"$h"'
        export BEMLO_RECEIVE_LATENCY_MS=${SCENE_LATENCY_MS:-40} BEMLO_NETWORK_INTERFACE='"${ip[$h]}"' BEMLO_LOG=${BEMLO_LOG:-info}
        exec '"$build"'/tests/e2e/bemlo-e2e-device >'"$work/$h-device.out"' 2>'"$work/$h-device.log"'
    ' &
    pids+=($!)
}
start_host a "Bemlo A" "--tone 997 --amplitude 0.5 --frames 48"
start_host b "Bemlo B" "--record $work/b-recorded.wav"
wait_for "$work/a-device.out" 20 '^ready'
wait_for "$work/b-device.out" 20 '^ready'
arc_b=$(sed -n 's/^ready .* arc=[0-9.]*:\([0-9]*\) .*/\1/p' "$work/b-device.out")
echo "== both devices ready; B answers ARC on 192.0.2.2:$arc_b"

/usr/bin/python3 "$src/tests/e2e/scene_peer.py" browse 192.0.2.254 2
arc() { "$build/tests/e2e/bemlo-e2e-arc" "$@"; }
arc add 192.0.2.2 "$arc_b" 1 "Bemlo Stereo 0 L" "Bemlo A"
[[ "${SCENE_NATIVE_ONLY:-}" == 1 ]] || arc add 192.0.2.2 "$arc_b" 2 "Tone" "gst-tone"
echo "== subscribed B rx 1 <- Bemlo Stereo 0 L@Bemlo A and B rx 2 <- Tone@gst-tone"
if [[ "${SCENE_NATIVE_ONLY:-}" == 1 ]]; then wait_for "$work/b-device.out" 15 'rx=rx1<-Bemlo A'
else wait_for "$work/b-device.out" 15 'rx=rx1<-Bemlo A.*, rx2<-gst-tone\|rx=rx2<-gst-tone.*, rx1<-Bemlo A'; fi
echo "routes: $(grep '^summary' "$work/b-device.out" | tail -1 | sed 's/.* rx=\(.*\) rt=.*/\1/')"
wait_for "$work/a-device.out" 10 'tx_flows=1'
echo "A transmits: $(grep '^summary' "$work/a-device.out" | tail -1 | sed 's/^summary //')"

# Let B record SECONDS of both routes, unsubscribe, then stop B's audio server, which writes what it
# recorded: the audio measured follows the routes, however long a busy machine took to set them up.
sleep "$seconds"
arc remove 192.0.2.2 "$arc_b" 1
arc remove 192.0.2.2 "$arc_b" 2
echo "== unsubscribed"
wait_for "$work/b-device.out" 5 'rx_subs=0 .* rx=idle' last
echo "B: $(grep '^summary' "$work/b-device.out" | tail -1 | sed 's/^summary //')"
kill -TERM "$(cat "$work/b-host.pid")"
wait_for "$work/b-host.log" 10 '^io: recorded'
wait_for "$work/a-device.log" 10 'TX flow expired after receiver keepalives stopped'
echo "A's flow expired: $(grep -o 'TX flow expired.*' "$work/a-device.log" | tail -1)"
echo "== measured on B's \"Bemlo Stereo 0\" input"
# A 0.5 peak sine is -9.03 dBFS, a 0.25 peak sine -15.05 dBFS.
# A glitch right after a stall of a whole CPU (see b-timing.txt) is reported as the host's.
/usr/bin/python3 "$src/tests/e2e/scene_peer.py" measure "$work/b-recorded.wav" $((seconds - 2)) \
    997 -9.03 440 -15.05 "$work/b-timing.txt"
