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
