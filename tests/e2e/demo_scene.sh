#!/usr/bin/env bash
# The whole system in one scene. Hosts A (192.0.2.1) and B (192.0.2.2) each run bemlo-menubar (with
# its device service) beside the stand-in audio server hosting BemloAudio, each on an X display of its
# own with a tray; B's menu-bar program also runs the static bridge from a GStreamer AES67 stream.
# bemlo-console runs on a third host, C (192.0.2.3). A PTP leader and the GStreamer sender stand on the
# bridge that joins them (192.0.2.254). A plays 997 Hz into "Bemlo Stereo 0".
#
# The console finds both devices; xdotool clicks its routing matrix to route A's "Bemlo Stereo 0 L" to
# B's receive channel 1. B records its "Bemlo Stereo 0" input: first the bridge's stream (440 Hz),
# which is stopped before the route is made since both feed the same device, then A's tone, until the
# scene stops B's audio server SECONDS after the route started. Prints the console's status line, B's
# menu as it opens, what B recorded, and where the screenshots are.
#
#   demo_scene.sh BUILD_DIR WORK_DIR ARTIFACT_DIR [SECONDS]
#
# SECONDS (10) of A's tone are recorded, of which all but the first second (the route settling) and
# the last are measured. Both audio servers write their timing (WORK_DIR/a-timing.txt, b-timing.txt):
# a glitch that follows a stall of a whole CPU is reported as the host's and not counted, as in the
# network scene. The setup up to the route may take up to SETUP_SECONDS (150) on a busy machine.
# With DISPLAY set the console opens there, else on Xvfb.
# Must run as root inside a network namespace made for it (scripts/netns-run, unshare --net): it makes
# namespaces, a bridge and veth pairs, and sends nothing beyond them. Exits non-zero when a check fails.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2" "$3" && rm -rf "${2:?}"/* "${3:?}"/*
work="$(cd "$2" && pwd)"
artifacts="$(cd "$3" && pwd)"
seconds="${4:-10}"
latency="${DEMO_LATENCY_MS:-40}"
# The audio servers stop by themselves after this at the latest; B's is stopped once it has its tone.
audio_seconds=$((${SETUP_SECONDS:-150} + seconds + 10))

. "$src/scripts/lib/private-tmp.sh"
# Our own display unless the user's is set.
if [[ -n "${DISPLAY:-}" ]]; then export DEMO_SCENE_STAGE=display; fi
rerun_on_private_display DEMO_SCENE_STAGE 1600x1000 "$src/tests/e2e/demo_scene.sh" "$build" "$work" "$artifacts" "$seconds"
. "$src/scripts/lib/scene.sh"

tag=$$
declare -A ns=([a]="bemlo-demo-a-$tag" [b]="bemlo-demo-b-$tag" [c]="bemlo-demo-c-$tag")
declare -A ip=([a]=192.0.2.1 [b]=192.0.2.2 [c]=192.0.2.3)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for h in a b c; do ip netns del "${ns[$h]}" 2>/dev/null || true; done
    ip link del brdemo 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

. "$src/scripts/lib/bridged-hosts.sh"
bridged_hosts brdemo "${ns[a]}=${ip[a]}" "${ns[b]}=${ip[b]}" "${ns[c]}=${ip[c]}"

# Two-step, for the reason the network scene gives: no stale origin time from a held-up leader.
"${scene_rt[@]}" /usr/bin/python3 "$src/bemlo-lib/tests/ptp/leader.py" --addr 192.0.2.254 --two-step \
    --stop $((audio_seconds + 60)) >"$work/leader.log" 2>&1 &
pids+=($!)

# host NAME AUDIO-ARGS VAR=VALUE...: one computer with the menu-bar program and the audio server.
host() {
    local h=$1 io=$2
    shift 2
    ip netns exec "${ns[$h]}" bash "$src/tests/e2e/demo_host.sh" "$build" "$work" "$h" "$audio_seconds" \
        "$io" \
        BEMLO_DANTE_INSTANCE="Bemlo ${h^^}" BEMLO_DANTE_HOST="bemlo-$h" BEMLO_NETWORK_INTERFACE="${ip[$h]}" \
        BEMLO_RECEIVE_LATENCY_MS="$latency" "$@" >"$work/$h-host.log" 2>&1 &
    pids+=($!)
}
started=$SECONDS
host a "--tone 997 --amplitude 0.5 --frames 48"
host b "--record $work/b-recorded.wav" BEMLO_AES67_IN=0.0.0.0:5004 BEMLO_AES67_IN_GROUP=239.69.0.1 \
    BEMLO_DANTE_CHANNELS=2
for h in a b; do
    wait_for "$work/$h-menubar.log" 60 'Dante services: Bemlo' || { cat "$work/$h-host.log" >&2; exit 1; }
done
for h in a b; do grep -m1 -o 'Dante services: Bemlo [A-Z] cmc=[^ ]* arc=[^ ]*' "$work/$h-menubar.log"; done
grep -q 'Static bridge worker: out=off in=aes67:0.0.0.0:5004' "$work/b-menubar.log" ||
    fail "B's static bridge did not start: $(grep -o 'static bridge.*' "$work/b-menubar.log")"
echo "B's static bridge listens for AES67 on 239.69.0.1:5004"
# B records from its first IO cycle on; a stream that plays before it is lost to the recording. Its
# audio server prepares even a long run's recording before it loads the plug-in, so this is at once.
wait_for "$work/b-audio.log" 60 '^io: device' ||
    fail "B's audio server started no IO: $(cat "$work/b-audio.log")"

# The bridge's stream for four seconds, while the console starts on host C.
timeout 30 "${scene_rt[@]}" gst-launch-1.0 -q audiotestsrc is-live=true num-buffers=4000 \
    samplesperbuffer=48 wave=sine freq=440 volume=0.25 \
    ! audio/x-raw,format=S24BE,rate=48000,channels=2 \
    ! rtpL24pay pt=96 min-ptime=1000000 max-ptime=1000000 \
    ! udpsink host=239.69.0.1 port=5004 multicast-iface=brdemo ttl-mc=1 auto-multicast=true \
    >"$work/gst.log" 2>&1 &
gst=$!
pids+=($gst)

ip netns exec "${ns[c]}" env QT_QPA_PLATFORM=xcb BEMLO_VIEW=matrix XDG_CONFIG_HOME="$work/config" NO_COLOR=1 \
    BEMLO_LOG="info,bemlo_console::platform::qt=debug" \
    "$build/bemlo-console/bemlo-console" >"$work/console.log" 2>&1 </dev/null &
pids+=($!)
console_log="$work/console.log"
wait_for "$console_log" 90 'toolbar: 2 devices' || fail "the console did not find both devices"
echo "console on C shows 2 devices"
wait "$gst" || fail "the GStreamer sender failed: $(cat "$work/gst.log")"
echo "GStreamer sent 4 s of 440 Hz to 239.69.0.1:5004"

# The matrix: rows [Bemlo A], its 8 receive channels, [Bemlo B], its channels; columns likewise with
# transmit channels. B RX 1 x A TX 1 is in the row after B's header and the column after A's.
sleep 1  # the first repaint of the matrix after the devices' channels arrived
origin=$(grep 'matrix view at' "$console_log" | tail -1 | sed 's/.*matrix view at \([0-9-]*\),\([0-9-]*\).*/\1 \2/')
read -r mx my <<<"$origin"
x=$((mx + 250 + 1 * 24 + 12))
y=$((my + 92 + (8 + 2) * 18 + 9))
routed=""
for _ in $(seq 20); do  # the first clicks may land before the channels are known, and say so
    before=$(count "$console_log" 'toolbar: ')
    xdotool mousemove "$x" "$y" click 1
    wait_count_above "$console_log" 'toolbar: ' "$before" 5 2>/dev/null || true
    grep -q 'toolbar: Subscribed Bemlo B:1 to Bemlo A:' "$console_log" && { routed=yes; break; }
    sleep 1
done
[[ -n "$routed" ]] || { tail -20 "$console_log" >&2; fail "clicking the matrix at $x,$y routed nothing"; }
status_line=$(grep -o 'toolbar: Subscribed Bemlo B:1 to Bemlo A:[^|]*' "$console_log" | tail -1)
echo "console status line: ${status_line#toolbar: }"
[[ "$status_line" == *"Bemlo A:Bemlo Stereo 0 L "* ]] || fail "the click routed another channel"

wait_for "$work/b-menubar.log" 20 'starting native Dante RX route rx_channel=1 tx_device=Bemlo A' ||
    fail "B did not start the route"
routed_at=$SECONDS
((started + audio_seconds - routed_at >= seconds + 2)) ||
    fail "the route came too late for B's recording (raise SETUP_SECONDS)"
echo "B receives A's flow; it records ${seconds} s of it"
sleep 1.5  # the settled route's next background repaint
screenshot "$artifacts/console-matrix.png"
xdotool mousemove $((mx + 700)) $((my + 600)) key ctrl+g
screenshot "$artifacts/console-canvas.png"

x_on=(nsenter -t "$(cat "$work/b.pid")" -m -n env DISPLAY=:1)
open_tray_menu "$work/b-menubar.log" "$artifacts/menubar-menu.png" || fail "B's menu did not open"
x_on=()
menu=$(grep 'bemlo_menubar::menubar: status: ' "$work/b-menubar.log" | tail -1)
echo "B's menu: $(grep -o 'Static bridge worker: [^|]*' <<<"$menu")"
echo "B's menu: Dante services: Bemlo B $(grep -o 'rx_subs=[0-9]*' <<<"$menu") rx=$(sed 's/.* rx=\(.*\) rt=.*/\1/' <<<"$menu")"
grep -q 'recv=[1-9]' <<<"$menu" || fail "B's bridge received nothing"
grep -q 'rx_subs=1 .* rx=rx1<-Bemlo A' <<<"$menu" || fail "B's menu does not show the route"

left=$((routed_at + seconds - SECONDS))
if ((left > 0)); then sleep "$left"; fi
# Stopped, each audio server writes its recording and its timing.
for h in b a; do
    pid=$(cat "$work/$h-audio.pid")
    kill -TERM "$pid" 2>/dev/null || true  # it may have stopped by itself
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    ! kill -0 "$pid" 2>/dev/null || fail "$h's audio server did not stop"
done
grep -q '^io: recorded' "$work/b-audio.log" || fail "B recorded nothing: $(cat "$work/b-audio.log")"
echo "== timing of the audio servers"
/usr/bin/python3 "$src/tests/e2e/demo_peer.py" timing A "$work/a-timing.txt" B "$work/b-timing.txt"
echo "== measured on B's \"Bemlo Stereo 0\" input"
/usr/bin/python3 "$src/tests/e2e/demo_peer.py" measure "$work/b-recorded.wav" $((seconds - 2)) \
    "$work/b-timing.txt" || fail "B's recording"
echo "screenshots: $artifacts/console-matrix.png $artifacts/console-canvas.png $artifacts/menubar-menu.png"
