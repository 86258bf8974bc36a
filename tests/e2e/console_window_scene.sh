#!/usr/bin/env bash
# The console window scene: the real bemlo-console on a virtual X display (Xvfb) beside two instances
# of our Dante device service, each in a network namespace of its own behind a bridge. The console
# finds both (by its own discovery, or through a DAS endpoint that lists them), opens on the routing
# matrix, and xdotool clicks the cell of Bemlo B's first receive channel and Bemlo A's first transmit
# channel: Bemlo B's own subscription table must show the route and the cell must change. On the node
# canvas the route's cable is clicked and Delete removes the route again, and the matrix cell shows
# it. A screenshot of each step is kept; Quit must end the console with 0.
#
#   console_window_scene.sh BUILD_DIR WORK_DIR discovery|das [ARTIFACT_DIR]
#
# Must run as root inside a network namespace made for it (scripts/netns-run). /tmp and /dev/shm are
# made private: the device service uses fixed names there. Exits non-zero when a check fails and
# prints one line per step for the caller to look at.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2" && rm -rf "${2:?}"/*
work="$(cd "$2" && pwd)"
mode="$3"
artifacts="${4:-$build/artifacts/console-window-$mode}"
mkdir -p "$artifacts"
artifacts="$(cd "$artifacts" && pwd)"

. "$src/scripts/lib/private-tmp.sh"
rerun_on_private_display WINDOW_SCENE_STAGE 1600x1000 "$src/tests/e2e/console_window_scene.sh" "$build" "$work" "$mode" "$artifacts"

tag=$$
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for h in a b; do ip netns del "bemlo-cw-$h-$tag" 2>/dev/null || true; done
    ip link del brw 2>/dev/null || true
}
trap cleanup EXIT

# Waiting on logs and windows: scripts/lib/scene.sh.
. "$src/scripts/lib/scene.sh"

# Two hosts behind a bridge; the console stays in this namespace at 192.0.2.254.
declare -A address=([a]=192.0.2.1 [b]=192.0.2.2)
. "$src/scripts/lib/bridged-hosts.sh"
bridged_hosts brw "bemlo-cw-a-$tag=${address[a]}" "bemlo-cw-b-$tag=${address[b]}"
for h in a b; do
    ns="bemlo-cw-$h-$tag"
    ip netns exec "$ns" env BEMLO_NETWORK_INTERFACE="${address[$h]}" BEMLO_DANTE_INSTANCE="Bemlo ${h^^}" \
        BEMLO_DANTE_HOST="bemlo-$h" BEMLO_LOG=warn BEMLO_E2E_ARENA="/bemlo-cw-$tag-$h" \
        BEMLO_E2E_CONTROL_SOCKET="/tmp/bemlo-cw-no-driver-$h.sock" \
        "$build/tests/e2e/bemlo-e2e-device" >"$work/device-$h.log" 2>&1 </dev/null &
    pids+=($!)
done
for h in a b; do wait_for "$work/device-$h.log" 30 '^ready '; done
arc_port_a=$(sed -n 's/^ready .* arc=[^:]*:\([0-9]*\).*/\1/p' "$work/device-a.log" | head -1)
arc_port_b=$(sed -n 's/^ready .* arc=[^:]*:\([0-9]*\).*/\1/p' "$work/device-b.log" | head -1)
echo "devices ready: arc ports $arc_port_a $arc_port_b"

console_args=()
if [[ "$mode" == "das" ]]; then
    echo 0 >"$work/subscribed"
    /usr/bin/python3 "$src/tests/e2e/console_das_peer.py" 192.0.2.254 "$arc_port_a" "$arc_port_b" \
        "$work/subscribed" >"$work/das.log" 2>&1 < <(sleep 600) &
    pids+=($!)
    wait_for "$work/das.log" 10 '^port '
    console_args=(--das "http://192.0.2.254:$(sed -n 's/^port //p' "$work/das.log" | head -1)")
fi

QT_QPA_PLATFORM=xcb BEMLO_VIEW=matrix XDG_CONFIG_HOME="$work/config" NO_COLOR=1 \
    BEMLO_LOG="info,bemlo_console::platform::qt=debug" \
    "$build/bemlo-console/bemlo-console" "${console_args[@]}" >"$work/console.log" 2>&1 </dev/null &
console=$!
pids+=($console)
wait_for "$work/console.log" 90 'toolbar: 2 devices'
echo "console shows 2 devices ($mode)"
sleep 1  # the first repaint of the matrix after the devices' channels arrived

# Rows: [Bemlo A], its receive channels, [Bemlo B], its channels. Columns likewise with transmit
# channels. The cell of B RX 1 and A TX 1 is in the row after B's header and the column after A's.
rx_a=8  # the device service's receive channels
origin=$(grep 'matrix view at' "$work/console.log" | tail -1 | sed 's/.*matrix view at \([0-9-]*\),\([0-9-]*\).*/\1 \2/')
read -r mx my <<<"$origin"
x=$((mx + 250 + 1 * 24 + 12))
y=$((my + 92 + (rx_a + 2) * 18 + 9))
echo "cell of B RX 1 x A TX 1 at $x,$y"

# The mean of the cell's pixels in a screenshot.
shoot() {
    xdotool mousemove 5 995  # no hover highlight in the picture
    sleep 0.7
    import -window root "$artifacts/$1.png"
    convert "$artifacts/$1.png" -crop "20x14+$((x - 10))+$((y - 7))" -format '%[fx:mean]' info:
}

# Clicks the cell until a routing job reports $1 (the first clicks may land before the channels are
# known, and say so).
click_until() {
    for _ in $(seq 20); do
        local before
        before=$(count "$work/console.log" 'toolbar: ')
        xdotool mousemove "$x" "$y" click 1
        for _ in $(seq 100); do
            [[ $(count "$work/console.log" 'toolbar: ') -gt $before ]] && break
            sleep 0.05
        done
        grep -q "toolbar: $1" "$work/console.log" && return 0
        sleep 1
    done
    echo "no '$1' after clicking" >&2
    tail -20 "$work/console.log" >&2
    return 1
}

empty=$(shoot 1-before)
echo "step 1 before: cell mean $empty"
click_until 'Subscribed Bemlo B:1 to Bemlo A:'
wait_for "$work/device-b.log" 20 'rx_subs=1'
echo 1 >"$work/subscribed"  # what a DAS watching the network reports from now on
echo "step 2 routed: Bemlo B reports rx_subs=1"
sleep 1.5  # the re-read's settled state, then the next background repaint
routed=$(shoot 2-routed)
echo "step 2 routed: cell mean $routed"
awk -v a="$empty" -v b="$routed" 'BEGIN { d = a - b; exit !(d > 0.02 || d < -0.02) }' ||
    { echo "the cell did not change" >&2; exit 1; }

# The node canvas: the route is a cable from A's first transmit port to B's first receive port,
# painted in the active green. A click on it selects it and Delete removes the route.
keys() { xdotool mousemove $((mx + 700)) $((my + 600)) key "$1"; sleep 0.5; }
keys ctrl+g
xdotool mousemove 5 995
sleep 1
import -window root "$artifacts/4-canvas-routed.png"
# The cable's pixels below the toolbar, by colour; the one in the middle when sorted left to right.
green_pixels() {
    convert "$1" -crop "1400x700+$((mx - 10))+$((my - 6))" +repage -fuzz 10% -fill '#FF00FF' \
        -opaque 'rgb(77,184,41)' -fuzz 0 -fill black +opaque '#FF00FF' -depth 8 txt:- | grep -i 'FF00FF' |
        sed 's/^\([0-9]*\),\([0-9]*\):.*/\1 \2/' || true
}
green_pixels "$artifacts/4-canvas-routed.png" >"$work/cable.txt"
[[ -s "$work/cable.txt" ]] || { echo "no cable on the canvas" >&2; exit 1; }
echo "step 4 canvas: $(wc -l <"$work/cable.txt") cable pixels"
# The canvas picks a cable near one of the points it samples along it, so try points along the
# cable, every third one, until a click selects it and Delete removes the route.
deleted=""
while read -r cx cy; do
    cx=$((cx + mx - 10)) cy=$((cy + my - 6))
    xdotool mousemove "$cx" "$cy" click 1
    sleep 0.2
    xdotool key Delete
    for _ in $(seq 20); do
        grep -q 'toolbar: Removed subscription from Bemlo B:1' "$work/console.log" && { deleted=yes; break; }
        sleep 0.05
    done
    [[ -n "$deleted" ]] && break
done < <(awk 'NR % 3 == 0' "$work/cable.txt" | head -60)
[[ -n "$deleted" ]] || { echo "Delete on the cable removed nothing" >&2; exit 1; }
echo "step 5 deleted on the canvas: cable clicked at $cx,$cy"
wait_for "$work/device-b.log" 20 'rx_subs=0'
echo 0 >"$work/subscribed"
echo "step 5 deleted on the canvas: Bemlo B reports rx_subs=0"
xdotool mousemove 5 995
sleep 1.5
import -window root "$artifacts/5-canvas-removed.png"
left=$(green_pixels "$artifacts/5-canvas-removed.png" | wc -l)
echo "step 5 deleted on the canvas: $left cable pixels left"
((left < 20)) || { echo "the cable is still drawn" >&2; exit 1; }
keys ctrl+g
removed=$(shoot 6-matrix-after)
echo "step 6 matrix again: cell mean $removed"
awk -v a="$empty" -v b="$removed" 'BEGIN { d = a - b; exit !(d < 0.01 && d > -0.01) }' ||
    { echo "the cell did not change back" >&2; exit 1; }

# No window manager: the keyboard goes to the window under the pointer.
xdotool mousemove $((mx + 400)) $((my + 500)) key ctrl+q
for _ in $(seq 100); do kill -0 "$console" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$console" 2>/dev/null; then echo "quit did not end the console" >&2; exit 1; fi
wait "$console" && echo "quit: exit 0" || { echo "quit: exit $?" >&2; exit 1; }
echo "screenshots in $artifacts"
