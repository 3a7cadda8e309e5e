#!/bin/sh
# Runs a test program under its own X server and, where allowed (root), in a private network
# namespace so that the packaged engine's fixed port is free. Parallel runs start their search
# for a free display at different numbers, so that two of them do not race for the same one.
# -noreset: by default the server resets whenever its last client leaves, and drops the
# connections that arrive meanwhile; tests connect and leave all the time.
start=$((200 + $$ % 3000))
server="-screen 0 1280x1024x24 -noreset"
if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'n=$1 s=$2; shift 2; ip link set lo up &&
        exec xvfb-run -e /dev/stderr -a -n "$n" -s "$s" "$@"' sh "$start" "$server" "$@"
fi
echo "run_isolated: no private network namespace here; the shared one is used" >&2
exec xvfb-run -e /dev/stderr -a -n "$start" -s "$server" "$@"
