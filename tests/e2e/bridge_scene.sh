#!/usr/bin/env bash
# The static bridge scene: host A (192.0.2.1, a network namespace of its own with private /tmp and
# /dev/shm) runs the stand-in audio server with BemloAudio and the bridge (bemlo-e2e-bridge); the
# caller's namespace (192.0.2.254 on vA, the other end of A's veth) runs the real peers: GStreamer,
# ffmpeg, tshark, sox and python. One mode per run:
#
#   aes67-in   GStreamer sends 440 Hz (peak 0.25) as L24 RTP to 239.69.0.1:5004; A records device 0's input
#   aes67-out  A plays 997 Hz (peak 0.5); the bridge sends it to 239.69.83.67:5004 with SAP; GStreamer and
#              ffmpeg (from the SAP announcement) record it, tshark decodes RTP, SAP/SDP, DSCP and TTL
#   dante      A plays 997 Hz and records its input; the bridge sends native Dante to 192.0.2.254:14341, where
#              our own Dante receiver records it, and receives a python peer's 440 Hz on port 14342
#   bad        a python peer sends unusable datagrams, then good ones, to both bridge inputs
#
#   bridge_scene.sh BUILD_DIR WORK_DIR MODE [SECONDS]
#
# Must run as root inside a network namespace made for it (scripts/netns-run): it creates a namespace
# and a veth pair and sends nothing beyond them. Exits non-zero when a check fails.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2" && rm -rf "${2:?}"/*
work="$(cd "$2" && pwd)"
mode=$3
seconds="${4:-8}"
ns="bemlo-bridge-$$"
pids=()
peer() { /usr/bin/python3 "$src/tests/e2e/bridge_peer.py" "$@"; }
scene_measure() { /usr/bin/python3 "$src/tests/e2e/scene_peer.py" measure "$@"; }

cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT

# Waiting on logs and windows: scripts/lib/scene.sh.
. "$src/scripts/lib/scene.sh"

# "left 997.3 Hz rms 0.3535": sox's view of the left channel of a WAV, past its first half second.
sox_measure() {
    local stat
    stat=$(sox "$1" -n remix 1 trim 0.5 "$2" stat 2>&1)
    printf '%s: %s Hz rms %s\n' "$(basename "$1")" "$(awk '/Rough   frequency/ {print $3}' <<<"$stat")" \
        "$(awk '/RMS     amplitude/ {print $3}' <<<"$stat")"
}

# Fails unless sox's frequency and RMS of $1 (over $2 s) lie within 1 % and 0.02 of $3 Hz and rms $4.
sox_check() {
    local line hz rms
    line=$(sox_measure "$1" "$2")
    echo "$line"
    hz=$(awk '{print $2}' <<<"$line")
    rms=$(awk '{print $5}' <<<"$line")
    awk -v hz="$hz" -v rms="$rms" -v want_hz="$3" -v want_rms="$4" 'BEGIN {
        exit !(hz > want_hz * 0.99 && hz < want_hz * 1.01 &&
               rms > want_rms - 0.02 && rms < want_rms + 0.02) }' ||
        { echo "$(basename "$1"): expected $3 Hz at rms $4" >&2; return 1; }
}

# Senders stand in for network hardware, which a busy computer does not hold up: they run at real-time
# priority, as the bridge's and the audio server's audio threads do.
rt=()
if chrt -f 10 true 2>/dev/null; then rt=(chrt -f 10); fi

ip link set lo up
ip netns add "$ns"
ip link add vA type veth peer name net0 netns "$ns"
ip addr add 192.0.2.254/24 dev vA
ip link set vA up multicast on
ip route replace 224.0.0.0/4 dev vA
ip -n "$ns" addr add 192.0.2.1/24 dev net0
ip -n "$ns" link set net0 up multicast on
ip -n "$ns" link set lo up
ip -n "$ns" route add 224.0.0.0/4 dev net0

# Host A: its audio server at once, the bridge when $work/go appears (so captures can start first).
start_host() {
    local io=$1 environment=$2
    ip netns exec "$ns" unshare --mount --propagation private bash -c '
        set -e
        . '"$src"'/scripts/lib/private-tmp.sh
        private_tmp '"$src"' '"$build"' '"$work"'
        '"$build"'/tools/aspl-host/aspl-host --bundle '"$build"'/bemlo-asp/BemloAudio.driver --device 0 \
            --clock real --seconds '"$seconds"' '"$io"' >'"$work/host.log"' 2>&1 &
        host=$!
        for _ in $(seq 250); do [[ -S /tmp/bemlo-audio.sock ]] && break; sleep 0.02; done
        while [[ ! -e '"$work/go"' ]]; do sleep 0.02; done
        env '"$environment"' BEMLO_LOG=${BEMLO_LOG:-info} '"$build"'/tests/e2e/bemlo-e2e-bridge \
            >'"$work/bridge.out"' 2>'"$work/bridge.log"' &
        bridge=$!
        wait $host
        kill -TERM $bridge
        wait $bridge
    ' &
    pids+=($!)
}

# Starts tshark on vA into $work/capture.pcapng for $1 seconds and waits until it captures.
start_capture() {
    tshark -i vA -a "duration:$1" -w "$work/capture.pcapng" >"$work/tshark.log" 2>&1 &
    pids+=($!)
    wait_for "$work/tshark.log" 10 'Capturing on'
}

finish_host() {
    wait "${pids[0]}"
    echo "bridge: $(grep '^summary' "$work/bridge.out" | tail -1 | sed 's/^summary //')"
}

case "$mode" in
aes67-in)
    start_host "--record $work/in.wav" "BEMLO_AES67_IN=0.0.0.0:5004 BEMLO_AES67_IN_GROUP=239.69.0.1 \
        BEMLO_AES67_CHANNELS=2 BEMLO_NETWORK_INTERFACE=192.0.2.1"
    touch "$work/go"
    wait_for "$work/bridge.out" 10 '^ready'
    "${rt[@]}" gst-launch-1.0 -q audiotestsrc is-live=true wave=sine freq=440 volume=0.25 \
        ! audio/x-raw,format=S24BE,rate=48000,channels=2 \
        ! rtpL24pay pt=96 min-ptime=1000000 max-ptime=1000000 \
        ! udpsink host=239.69.0.1 port=5004 multicast-iface=vA ttl-mc=1 auto-multicast=true \
        >"$work/gst.log" 2>&1 &
    pids+=($!)
    finish_host
    sox_check "$work/in.wav" $((seconds - 3)) 440 0.1768
    # A 0.25 peak sine is -15.05 dBFS on both sides, without a glitch after the stream settled.
    scene_measure "$work/in.wav" $((seconds - 4)) 440 -15.05 440 -15.05
    ;;
aes67-out)
    start_host "--tone 997 --amplitude 0.5 --frames 48" \
        "BEMLO_AES67_OUT=239.69.83.67:5004 BEMLO_AES67_TTL=16 \
        BEMLO_AES67_ORIGIN_IP=192.0.2.1 BEMLO_AES67_CHANNELS=8 BEMLO_AES67_SESSION_NAME='Bridge Scene'"
    start_capture 4
    touch "$work/go"
    wait_for "$work/bridge.out" 10 '^ready'
    caps="application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=96"
    # Both receivers at once, while A still plays: ffmpeg first waits for an announcement (one a second).
    timeout -s INT 5 gst-launch-1.0 -q -e \
        udpsrc address=239.69.83.67 port=5004 multicast-iface=vA caps="$caps" \
        ! rtpjitterbuffer latency=50 ! rtpL24depay ! audioconvert ! audio/x-raw,format=S16LE ! wavenc \
        ! filesink location="$work/gst.wav" >"$work/gst.log" 2>&1 &
    gst=$!
    timeout $((seconds - 2)) ffmpeg -nostdin -loglevel error -y -i sap://224.2.127.254 -t 3 \
        "$work/ffmpeg.wav" \
        >"$work/ffmpeg.log" 2>&1 || { cat "$work/ffmpeg.log"; exit 1; }
    wait $gst || true
    finish_host
    tshark -r "$work/capture.pcapng" -d udp.port==5004,rtp -Y "rtp && ip.dst==239.69.83.67" -T fields \
        -e ip.dsfield.dscp -e ip.ttl -e rtp.ssrc -e rtp.seq -e rtp.timestamp -e rtp.p_type -e udp.length \
        >"$work/rtp.txt"
    peer rtp-check "$work/rtp.txt" 48 16
    tshark -r "$work/capture.pcapng" -Y sap -V >"$work/sap.txt"
    for want in "Session Name (s): Bridge Scene" "Connection Address: 239.69.83.67" "Connection TTL: 16" \
        "Media Port: 5004" "Media Attribute (a): rtpmap:96 L24/48000/2" "Media Attribute (a): ptime:1.000" \
        "Owner Address: 192.0.2.1" "Originating Source: 192.0.2.1"; do
        grep -qF "$want" "$work/sap.txt" || { echo "SAP: no '$want'" >&2; exit 1; }
    done
    echo "sap: $(grep -c 'Session Announcement Protocol' "$work/sap.txt") announcements, SDP as sent"
    sox_check "$work/gst.wav" 2 997 0.3536
    sox_check "$work/ffmpeg.wav" 2 997 0.3536
    ;;
dante)
    start_host "--tone 997 --amplitude 0.5 --frames 48 --record $work/in.wav" \
        "BEMLO_DANTE_OUT=192.0.2.254:14341 BEMLO_DANTE_IN=0.0.0.0:14342 BEMLO_DANTE_CHANNELS=2"
    start_capture 3
    "$build/tests/e2e/bemlo-e2e-dante-listen" 14341 4 2 24 "$work/dante-out.wav" >"$work/listen.out" &
    pids+=($!)
    # The check wants the flow from its first packet: the bridge starts only once the port is bound.
    wait_for "$work/listen.out" 10 '^listening'
    touch "$work/go"
    wait_for "$work/bridge.out" 10 '^ready'
    "${rt[@]}" /usr/bin/python3 "$src/tests/e2e/bridge_peer.py" \
        dante-send 192.0.2.1 14342 440 0.25 $((seconds - 2))
    finish_host
    wait_for "$work/listen.out" 10 '^dante'
    cat "$work/listen.out"
    grep -q ' 0 gaps, first position 0, errors 0' "$work/listen.out" ||
        { echo "Dante output not whole" >&2; exit 1; }
    dscp=$(tshark -r "$work/capture.pcapng" -Y "udp.dstport==14341" -T fields -e ip.dsfield.dscp |
        sort -u | tr '\n' ' ')
    echo "dante dscp: $dscp"
    [[ "$dscp" == "46 " ]] || exit 1
    sox_check "$work/dante-out.wav" 2 997 0.3536
    scene_measure "$work/in.wav" $((seconds - 5)) 440 -15.05 440 -15.05
    ;;
bad)
    start_host "" "BEMLO_AES67_IN=0.0.0.0:5004 BEMLO_DANTE_IN=0.0.0.0:14342 BEMLO_DANTE_CHANNELS=2"
    touch "$work/go"
    wait_for "$work/bridge.out" 10 '^ready'
    peer bad 192.0.2.1 5004 14342
    wait_for "$work/bridge.out" 5 'recv=4 errors=8'
    finish_host
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
