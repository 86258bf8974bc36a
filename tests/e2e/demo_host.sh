#!/usr/bin/env bash
# One host of the demo scene, as a user's computer runs it: its own X display (:1, with trayer as the
# tray host), the stand-in audio server with BemloAudio, and bemlo-menubar, which starts the device
# service and, when its environment names an endpoint, the static bridge.
#
#   demo_host.sh BUILD_DIR WORK_DIR NAME SECONDS "AUDIO SERVER ARGS" [VAR=VALUE...]
#
# Runs inside the host's network namespace; it makes /tmp and /dev/shm private first (the plug-in, the
# device service and the X server use fixed names there). Writes its pid to WORK_DIR/NAME.pid, so the
# scene can reach the display with nsenter, and its logs to WORK_DIR/NAME-*.log. The audio server runs
# for at most SECONDS and stops earlier on SIGTERM (its pid is in WORK_DIR/NAME-audio.pid); it then
# writes what it recorded and its timing (WORK_DIR/NAME-timing.txt: each IO cycle, each CPU's stalls).
# The menu-bar program runs until the host is ended with SIGTERM.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build=$1 work=$2 name=$3 seconds=$4 io=$5
shift 5

if [[ "${DEMO_HOST_STAGE:-}" == "" ]]; then
    exec unshare --mount --propagation private env DEMO_HOST_STAGE=private bash "$0" "$build" "$work" \
        "$name" "$seconds" "$io" "$@"
fi
. "$src/scripts/lib/private-tmp.sh"
private_tmp "$src" "$build" "$work"
. "$src/scripts/lib/scene.sh"
echo $$ >"$work/$name.pid"

children=()
stop() {
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 0' TERM INT

# Never reset: a reset whenever the last client leaves (each poll below is one) refuses the clients
# that connect meanwhile, and the tray host then ends with "cannot open display".
Xvfb :1 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/$name-xvfb.log" 2>&1 &
children+=($!)
export DISPLAY=:1
# Ready once a client gets an answer: waiting for its socket alone once left the tray host without a display.
for _ in $(seq 600); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done
xdotool getdisplaygeometry >/dev/null 2>&1 || { echo "$name: the X server did not start" >&2; exit 1; }
# No session bus: Qt would have libdbus autolaunch one, which forks the threaded program, and a
# sanitizer build's child can deadlock on the allocator lock another thread held at the fork.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bemlo-no-session-bus

# shellcheck disable=SC2086  # the audio server's arguments are words
"$build/tools/aspl-host/aspl-host" --bundle "$build/bemlo-asp/BemloAudio.driver" --device 0 \
    --clock real --seconds "$seconds" --timing "$work/$name-timing.txt" $io >"$work/$name-audio.log" 2>&1 &
children+=($!)
echo $! >"$work/$name-audio.pid"
# It first fills in the memory of its whole recording, which on a busy machine takes long for a long run.
for _ in $(seq 6000); do [[ -S /tmp/bemlo-audio.sock ]] && break; sleep 0.02; done
[[ -S /tmp/bemlo-audio.sock ]] || { echo "$name: the audio server did not start" >&2; exit 1; }

trayer --edge top --align left --widthtype pixel --width 64 --heighttype pixel --height 32 \
    --transparent false --tint 0xffffff >"$work/$name-trayer.log" 2>&1 &
children+=($!)
window_of trayer 20 >/dev/null

env "$@" BEMLO_DRIVER_BUNDLE="$build/bemlo-asp/BemloAudio.driver" QT_QPA_PLATFORM=xcb NO_COLOR=1 \
    BEMLO_LOG="${BEMLO_LOG:-info,bemlo_menubar::menubar=debug}" \
    "$build/bemlo-menubar/bemlo-menubar" >"$work/$name-menubar.log" 2>&1 </dev/null &
children+=($!)
wait
