#!/bin/sh
# Runs a test binary in a network namespace of its own that has only the loopback interface,
# so that nothing it sends can leave the machine. Where namespaces are not available (not
# root, no unshare or ip), it runs the binary as it is: its targets are loopback anyway.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
    unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
