# private_tmp PATH...
# Gives the current mount namespace (which must be private: unshare --mount --propagation private)
# fresh, empty /tmp and /dev/shm, for programs that use fixed names there (the plug-in's control
# socket, the shared-memory arena). Each PATH that lives below /tmp or /dev/shm, such as a checkout
# or build tree there, stays reachable at the same place.
private_tmp() {
    local held=() path i
    mount -t tmpfs -o mode=0700 tmpfs /mnt
    for path in "$@"; do
        case "$path" in
            /tmp/* | /dev/shm/*)
                i=${#held[@]}
                mkdir -p "/mnt/$i"
                mount --bind "$path" "/mnt/$i"
                held+=("$path")
                ;;
        esac
    done
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm
    for i in "${!held[@]}"; do
        mkdir -p "${held[$i]}"
        mount --bind "/mnt/$i" "${held[$i]}"
    done
}

# rerun_on_private_display STAGE SCREEN SCRIPT ARG...: the first time through (the environment
# variable named STAGE unset) runs `bash SCRIPT ARG...` again in a private mount namespace, with a
# fresh /tmp and /dev/shm (this checkout and every ARG that is a path stay reachable), on a virtual X
# display of SCREEN (WIDTHxHEIGHT), and never returns; the run on the display finds STAGE set and goes
# on. The X server's socket and lock then live in the private /tmp and meet no other X server's.
# The server never resets: by default it resets whenever its last client leaves, and a scene's polls
# (xdotool between one program's start and its window) are such clients; a program connecting during
# a reset is refused and ends with "cannot open display".
rerun_on_private_display() {
    local stage=$1 screen=$2 script=$3
    shift 3
    # No session bus for the programs on the display: Qt would have libdbus autolaunch one, which forks
    # the threaded program, and a sanitizer build's child can deadlock on the allocator lock another
    # thread held at the fork.
    export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bemlo-no-session-bus
    [[ -n "${!stage:-}" ]] && return 0
    exec unshare --mount --propagation private env "$stage=private" bash -c '
        . "$0"
        private_tmp "$(cd "$(dirname "$0")/../.." && pwd)" "${@:4}"
        exec xvfb-run -a -s "-screen 0 ${2}x24 -nolisten tcp -noreset" env "$1=display" bash "$3" "${@:4}"
    ' "${BASH_SOURCE[0]}" "$stage" "$screen" "$script" "$@"
}
