#!/bin/sh
# Runs a test program in private PID and network namespaces of its own, with a fresh /proc and
# only a loopback interface. The program's processes (a stand-in game among them) are not seen
# by other test runs, nothing else on the machine (a developer's game or copy of the program,
# another run's stand-in game) is seen by the program's process scan, and its ports (OBS's fixed
# ones among them) clash with nobody. When the run ends, for whatever reason, the kernel ends
# every process left in its namespace.
#
#   run_isolated.sh [--display] [--best-effort] PROGRAM [ARGS...]
#
#   --display      under an X server of its own (xvfb-run -a), started inside the namespaces
#   --best-effort  where the namespaces cannot be made, run in the shared ones with a note
#                  instead of skipping (for programs that work either way)
#
# Without the namespaces (they need root) the run is skipped: it prints why and exits with 77,
# the tests' SKIP_RETURN_CODE. Listing a GoogleTest program's tests needs no isolation and runs
# the program directly, so the tests are listed (and then skipped) on any machine.
# A parent PID namespace sees into its children: programs started outside every namespace (the
# machine's own) can still see the processes of an isolated run.
skip_code=77
display=0
best_effort=0
while :; do
    case "${1-}" in
    --display) display=1 ;;
    --best-effort) best_effort=1 ;;
    *) break ;;
    esac
    shift
done
if [ $# -eq 0 ]; then
    echo "usage: run_isolated.sh [--display] [--best-effort] PROGRAM [ARGS...]" >&2
    exit 2
fi

for arg in "$@"; do
    if [ "$arg" = "--gtest_list_tests" ]; then
        exec "$@"
    fi
done

# Parallel runs start their search for a free display at different numbers, so that two of them
# do not race for the same one (the X lock files are shared). -noreset: by default the server
# resets whenever its last client leaves, and drops the connections that arrive meanwhile.
display_start=$((200 + $$ % 3000))
display_server="-screen 0 1280x1024x24 -noreset"

# The namespace's first process stays a shell: the kernel ignores signals a first process has no
# handler for (an abort would not end it), and the shell reaps orphans. --kill-child ends the
# namespace when this script's unshare is killed (a CTest timeout).
unshare_args="--pid --fork --mount-proc --net --kill-child"
# shellcheck disable=SC2086
if why=$(unshare $unshare_args sh -c 'ip link set lo up' 2>&1); then
    # shellcheck disable=SC2016,SC2086
    exec unshare $unshare_args sh -c '
        display=$1 start=$2 server=$3
        shift 3
        ip link set lo up || exit 1
        if [ "$display" = 1 ]; then
            xvfb-run -e /dev/stderr -a -n "$start" -s "$server" "$@"
        else
            "$@"
        fi
        exit $?' sh "$display" "$display_start" "$display_server" "$@"
fi

why=$(printf '%s' "$why" | tr '\n' ' ')
if [ "$best_effort" = 1 ]; then
    echo "run_isolated: no private PID/network namespaces here (${why:-unshare failed});" \
        "running in the shared ones" >&2
    if [ "$display" = 1 ]; then
        exec xvfb-run -e /dev/stderr -a -n "$display_start" -s "$display_server" "$@"
    fi
    exec "$@"
fi
echo "run_isolated: SKIPPED: this test needs private PID and network namespaces, which need" \
    "root and unshare (${why:-unshare failed})" >&2
exit "$skip_code"
