#!/bin/sh
# Checks run_isolated.sh: a process named as the game, started beside an isolated run, is not
# seen by it (while the run sees one of its own), the run has namespaces of its own, and without
# them (not root) the run is skipped with its reason. Run it isolated itself, so that its own
# stand-in game stays out of other test runs' sight:
#   run_isolated.sh sh isolation_check.sh RUNNER GAME_PROBE
set -u
runner=$1
probe=$2
game_name=VALORANT-Win64-Shipping.exe

fail() {
    echo "isolation_check: FAILED: $*" >&2
    exit 1
}

# Waits (up to 5 s) until the probe's answer, run through "$@", is the one wanted.
probe_until() {
    want=$1
    shift
    i=0
    until [ "$("$@")" = "$want" ]; do
        i=$((i + 1))
        [ "$i" -lt 100 ] || return 1
        sleep 0.05
    done
}

dir=$(mktemp -d)
game=
cleanup() {
    if [ -n "$game" ]; then
        kill -9 "$game" 2>/dev/null
        wait "$game" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
chmod 755 "$dir"
cp /bin/sleep "$dir/$game_name"
cp "$runner" "$dir/run_isolated.sh"

"$dir/$game_name" 300 &
game=$!
probe_until running "$probe" || fail "the probe does not see the game started beside it"

answer=$(sh "$runner" "$probe")
[ "$answer" = "not running" ] || fail "an isolated run sees the game started outside it: $answer"

# shellcheck disable=SC2016
sh "$runner" sh -c '
    "$1" 300 &
    i=0
    until [ "$("$2")" = running ]; do
        i=$((i + 1))
        [ "$i" -lt 100 ] || exit 1
        sleep 0.05
    done' sh "$dir/$game_name" "$probe" ||
    fail "an isolated run does not see the game it started itself"

# Namespaces of its own, with a loopback interface that is up and nothing else.
here=$(readlink /proc/self/ns/pid /proc/self/ns/net | tr '\n' ' ')
# shellcheck disable=SC2016
there=$(sh "$runner" sh -c 'readlink /proc/self/ns/pid /proc/self/ns/net; ip -o link show' |
    tr '\n' ' ')
for ns in $here; do
    case "$there" in
    *"$ns"*) fail "an isolated run shares a namespace ($ns): $there" ;;
    esac
done
case "$there" in
"pid:["*"] net:["*"] 1: lo: <LOOPBACK,UP,LOWER_UP>"*) ;;
*) fail "an isolated run lacks its namespaces or its loopback interface: $there" ;;
esac
[ "$(printf '%s' "$there" | grep -o ' [0-9]*: ' | wc -l)" -eq 1 ] ||
    fail "an isolated run has network interfaces besides lo: $there"

# Without root no namespaces can be made: skipped with the reason, or run shared on request.
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
reason=$($as_nobody sh "$dir/run_isolated.sh" true 2>&1)
code=$?
[ "$code" -eq 77 ] || fail "a run without namespaces was not skipped (exit $code): $reason"
case "$reason" in
*"SKIPPED: this test needs private PID and network namespaces"*) ;;
*) fail "a skipped run does not say why: $reason" ;;
esac
$as_nobody sh "$dir/run_isolated.sh" --best-effort true 2>/dev/null ||
    fail "a best-effort run without namespaces did not run in the shared ones"
echo "isolation_check: passed"
