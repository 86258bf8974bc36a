# Helpers for scenes that run the real programs: waiting on their logs, and driving X windows with
# xdotool and ImageMagick. Source it from bash. Every X helper runs its tools through the command
# prefix in the array `x_on` (empty: this process's DISPLAY), so a scene can reach the display of a
# host that lives in namespaces of its own (x_on=(nsenter -t PID -m -n env DISPLAY=:1)).

x_on=()

# wait_for FILE SECONDS PATTERN: waits up to SECONDS for a line matching PATTERN in FILE.
wait_for() {
    for _ in $(seq $(($2 * 20))); do
        grep -q "$3" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "timed out waiting for '$3' in $1" >&2
    return 1
}

# count FILE PATTERN: the number of lines matching PATTERN in FILE (0 when there is no file).
count() { grep -c "$2" "$1" 2>/dev/null || true; }

# wait_count_above FILE PATTERN N SECONDS: waits until more than N lines of FILE match PATTERN.
wait_count_above() {
    for _ in $(seq $(($4 * 20))); do
        (($(count "$1" "$2") > $3)) && return 0
        sleep 0.05
    done
    echo "timed out waiting for a new '$2' in $1" >&2
    return 1
}

# window_of CLASS SECONDS: the id of the first visible window of CLASS, within SECONDS.
window_of() {
    for _ in $(seq $(($2 * 10))); do
        local id
        id=$("${x_on[@]}" xdotool search --onlyvisible --class "$1" 2>/dev/null | head -1 || true)
        [[ -n "$id" ]] && { echo "$id"; return 0; }
        sleep 0.1
    done
    echo "no visible window of class $1" >&2
    return 1
}

# geometry ID: sets X, Y, WIDTH and HEIGHT of window ID.
geometry() { eval "$("${x_on[@]}" xdotool getwindowgeometry --shell "$1")"; }

# screenshot PNG: the whole screen, with the pointer parked in a corner so no hover shows.
screenshot() {
    "${x_on[@]}" xdotool mousemove 5 5
    sleep 0.7  # the views repaint without the hover before the picture
    "${x_on[@]}" import -window root "$1"
}

# open_tray_menu LOG PNG: clicks the tray icon of bemlo-menubar, waits for the status refresh that
# opening the menu makes (a new "status: " line in LOG, the program's log at menubar debug level),
# photographs the open menu into PNG and closes it. Fails when the menu did not open or is not painted.
open_tray_menu() {
    local log=$1 png=$2 icon refreshes menu="" best=0 id mean
    icon=$(window_of bemlo-menubar 20) || return 1
    geometry "$icon"
    refreshes=$(count "$log" 'bemlo_menubar::menubar: status: ')
    "${x_on[@]}" xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
    wait_count_above "$log" 'bemlo_menubar::menubar: status: ' "$refreshes" 10 || return 1
    # The menu: the largest visible window of the program.
    for _ in $(seq 50); do
        best=0
        for id in $("${x_on[@]}" xdotool search --onlyvisible --class bemlo-menubar 2>/dev/null || true); do
            geometry "$id"
            if ((WIDTH * HEIGHT > best)); then best=$((WIDTH * HEIGHT)); menu=$id; fi
        done
        ((best > 20000)) && break
        sleep 0.1
    done
    ((best > 20000)) || { echo "no menu window opened" >&2; return 1; }
    geometry "$menu"
    sleep 0.5  # the menu paints before the picture
    "${x_on[@]}" import -window root "$png"
    "${x_on[@]}" xdotool key Escape
    # A light menu over the black root window: the picture caught it painted.
    mean=$(convert "$png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" -colorspace Gray -format '%[fx:mean]' info:)
    awk -v m="$mean" 'BEGIN { exit !(m > 0.5) }' || { echo "the menu in $png is not painted" >&2; return 1; }
}

# The real-time prefix for peers that stand in for network hardware (PTP leader, AES67 senders), which
# a busy computer does not hold up; empty where real-time priority is not allowed.
scene_rt=()
if chrt -f 10 true 2>/dev/null; then scene_rt=(chrt -f 10); fi
