#!/usr/bin/env bash
# The menu-bar scene: the real bemlo-menubar on a virtual X display (Xvfb) with trayer hosting its tray
# icon, beside the stand-in audio server with BemloAudio, and the fake macOS tools first on PATH. The
# icon is clicked with xdotool, the menu opens (its status refreshed as it opens) and a screenshot of
# the screen is kept; then the keyboard chooses "Quit Bemlo Menu Bar" and the program must end with 0.
#
#   tray_scene.sh BUILD_DIR WORK_DIR [ARTIFACT_DIR]
#
# Must run as root inside a network namespace made for it (scripts/netns-run): the Dante device
# service binds its default ports and advertises on that namespace's loopback only. /tmp and /dev/shm
# are made private, as the plug-in and the program use fixed names there. Exits non-zero when a check
# fails; prints "status ..." lines for the caller to look at.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2" && rm -rf "${2:?}"/*
work="$(cd "$2" && pwd)"
artifacts="${3:-$build/artifacts/menubar-tray}"
mkdir -p "$artifacts"
artifacts="$(cd "$artifacts" && pwd)"

. "$src/scripts/lib/private-tmp.sh"
rerun_on_private_display TRAY_SCENE_STAGE 1024x768 "$src/tests/e2e/tray_scene.sh" "$build" "$work" "$artifacts"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# Waiting on logs and windows: scripts/lib/scene.sh.
. "$src/scripts/lib/scene.sh"

# The audio server stand-in with the plug-in, so the control socket lists the driver's devices.
"$build/tools/aspl-host/aspl-host" --bundle "$build/bemlo-asp/BemloAudio.driver" --device 0 \
    --clock real --seconds 120 >"$work/host.log" 2>&1 &
pids+=($!)
for _ in $(seq 250); do [[ -S /tmp/bemlo-audio.sock ]] && break; sleep 0.02; done
[[ -S /tmp/bemlo-audio.sock ]] || { echo "the audio server did not start" >&2; cat "$work/host.log"; exit 1; }

trayer --edge top --align left --widthtype pixel --width 64 --heighttype pixel --height 32 \
    --transparent false --tint 0xffffff >"$work/trayer.log" 2>&1 &
pids+=($!)
# A hang guard, not a deadline.
window_of trayer 60 >/dev/null || { cat "$work/trayer.log" >&2; exit 1; }

PATH="$src/bemlo-menubar/tests/fake_tools:$PATH" \
    FAKE_AUDIO_INVENTORY=$'Audio:\n    Devices:\n        Bemlo Stereo 0:\n' \
    BEMLO_DRIVER_BUNDLE="$build/bemlo-asp/BemloAudio.driver" QT_QPA_PLATFORM=xcb \
    BEMLO_LOG="info,bemlo_menubar::menubar=debug,bemlo_lib::discovery=info,bemlo_platform::mdns=info" \
    "$build/bemlo-menubar/bemlo-menubar" >"$work/menubar.log" 2>&1 &
menubar=$!
pids+=($menubar)
wait_for "$work/menubar.log" 30 'bemlo_menubar::menubar: status: '

# The icon embedded in the tray: click it, and the menu opens after one more refresh.
icon=$(window_of bemlo-menubar 60)
eval "$(xdotool getwindowgeometry --shell "$icon")"
echo "icon ${WIDTH}x${HEIGHT} at ${X},${Y}"
refreshes=$(count "$work/menubar.log" 'bemlo_menubar::menubar: status: ')
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
for _ in $(seq 100); do
    [[ $(count "$work/menubar.log" 'bemlo_menubar::menubar: status: ') -gt $refreshes ]] && break
    sleep 0.1
done
[[ $(count "$work/menubar.log" 'bemlo_menubar::menubar: status: ') -gt $refreshes ]] ||
    { echo "opening the menu did not refresh it" >&2; exit 1; }

# The menu: the largest visible window of the program.
menu=""
for _ in $(seq 50); do
    best=0
    for id in $(xdotool search --onlyvisible --class bemlo-menubar 2>/dev/null || true); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        if ((WIDTH * HEIGHT > best)); then best=$((WIDTH * HEIGHT)); menu=$id; fi
    done
    ((best > 20000)) && break
    sleep 0.1
done
((best > 20000)) || { echo "no menu window opened" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$menu")"
echo "menu ${WIDTH}x${HEIGHT} at ${X},${Y}"
sleep 0.5  # let the menu paint before the picture
import -window root "$artifacts/tray-menu.png"
# A light menu over the black root window: the picture caught it painted.
mean=$(convert "$artifacts/tray-menu.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" -colorspace Gray \
    -format '%[fx:mean]' info:)
echo "screenshot $artifacts/tray-menu.png menu mean $mean"
awk -v m="$mean" 'BEGIN { exit !(m > 0.5) }' || { echo "the menu is not painted" >&2; exit 1; }

grep 'bemlo_menubar::menubar: status: ' "$work/menubar.log" | tail -1 |
    sed 's/.*bemlo_menubar::menubar: status: /status /'

# Up from the top wraps to the last item, "Quit Bemlo Menu Bar".
xdotool key Up Return
for _ in $(seq 100); do kill -0 "$menubar" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$menubar" 2>/dev/null; then echo "quit did not end the program" >&2; exit 1; fi
wait "$menubar" && echo "quit: exit 0" || { echo "quit: exit $?" >&2; exit 1; }
grep -q 'bemlo-menubar: quit' "$work/menubar.log" && echo "log flushed"
