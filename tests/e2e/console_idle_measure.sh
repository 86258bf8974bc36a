#!/usr/bin/env bash
# Measures the idle CPU of the real console showing a large network: bemlo-console on Xvfb polls a
# python DAS endpoint that lists DEVICES devices of CHANNELS channels each way, opens on VIEW (matrix
# or canvas), and once it shows them is left alone for SECONDS; prints the CPU time it used as a share
# of one core, whole and per thread (the main thread paints, the others poll, copy and index).
# A measurement, not a test: it judges nothing.
#
#   console_idle_measure.sh BUILD_DIR WORK_DIR [DEVICES] [CHANNELS] [VIEW] [SECONDS]
#
# Run as root inside a network namespace made for it (scripts/netns-run).
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2" && rm -rf "${2:?}"/*
work="$(cd "$2" && pwd)"
devices="${3:-200}" channels="${4:-32}" view="${5:-matrix}" seconds="${6:-30}"

. "$src/scripts/lib/private-tmp.sh"
rerun_on_private_display IDLE_MEASURE_STAGE 1600x1000 "$src/tests/e2e/console_idle_measure.sh" \
    "$build" "$work" "$devices" "$channels" "$view" "$seconds"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

/usr/bin/python3 "$src/tests/e2e/console_das_peer.py" 127.0.0.1 1 1 /dev/null "${devices}x${channels}" \
    >"$work/das.log" 2>&1 < <(sleep 3600) &
pids+=($!)
for _ in $(seq 200); do grep -q '^port ' "$work/das.log" && break; sleep 0.05; done
port=$(sed -n 's/^port //p' "$work/das.log")

QT_QPA_PLATFORM=xcb BEMLO_VIEW="$view" XDG_CONFIG_HOME="$work/config" NO_COLOR=1 \
    BEMLO_LOG="info,bemlo_console::platform::qt=debug" \
    "$build/bemlo-console/bemlo-console" --das "http://127.0.0.1:$port" >"$work/console.log" 2>&1 </dev/null &
console=$!
pids+=($console)
for _ in $(seq 1200); do grep -q "toolbar: $devices devices" "$work/console.log" && break; sleep 0.05; done
grep -q "toolbar: $devices devices" "$work/console.log" || { echo "the console never showed them" >&2; exit 1; }
sleep 5  # past the first full paints

ticks() { awk '{ print $14 + $15 }' "$1"; }
declare -A before
for task in /proc/$console/task/*; do before[$task]=$(ticks "$task/stat"); done
total_before=$(ticks /proc/$console/stat)
sleep "$seconds"
total_after=$(ticks /proc/$console/stat)
hz=$(getconf CLK_TCK)
awk -v t=$((total_after - total_before)) -v hz="$hz" -v s="$seconds" -v d="$devices" -v c="$channels" \
    -v v="$view" 'BEGIN { printf "idle %d devices x %d channels, %s view: %.2f %% of a core\n", d, c, v,
                           100 * t / hz / s }'
for task in /proc/$console/task/*; do
    [[ -n "${before[$task]:-}" ]] || continue
    used=$(($(ticks "$task/stat") - before[$task]))
    ((used > 0)) || continue
    name=$(cat "$task/comm")
    [[ "${task##*/}" == "$console" ]] && name="$name (main)"
    awk -v t="$used" -v hz="$hz" -v s="$seconds" -v n="$name" \
        'BEGIN { printf "  thread %-24s %.2f %%\n", n, 100 * t / hz / s }'
done
