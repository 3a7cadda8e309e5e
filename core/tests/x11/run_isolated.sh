#!/bin/sh
# Runs a test program under its own X server and, where allowed (root), in a private network
# namespace so that the packaged engine's fixed port is free.
if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec xvfb-run -a "$@"' sh "$@"
fi
echo "run_isolated: no private network namespace here; the shared one is used" >&2
exec xvfb-run -a "$@"
