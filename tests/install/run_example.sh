#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one example built against the installed package.
#
# usage: run_example.sh EXE none
#        run_example.sh EXE tcp|serial SIMULATOR_ARG...
#
# An example that needs a device runs against the device simulator named by the
# environment variable PC_DEVICE_SIMULATOR (a command; CTest sets it from the CMake
# variable of the same name). The simulator is started with the given arguments and must
# print, on a line of its standard output, where it serves: HOST:PORT for TCP, or the
# path of a pseudo-terminal (/dev/...). Without a simulator the example is skipped
# (exit code 77).
set -uo pipefail
exe=$1 link=$2
shift 2
if [ "$link" = none ]; then
    exec "$exe"
fi
if [ -z "${PC_DEVICE_SIMULATOR:-}" ]; then
    echo "skipped: $(basename "$exe") needs a device; set PC_DEVICE_SIMULATOR to a simulator"
    exit 77
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkfifo "$out/sim"
# shellcheck disable=SC2086 # the variable may hold a program and its first arguments
$PC_DEVICE_SIMULATOR "$@" >"$out/sim" &
sim=$!
exec 3<"$out/sim"
where=
deadline=$((SECONDS + 10))
while [ -z "$where" ] && [ $SECONDS -lt $deadline ] && read -r -t 10 line <&3; do
    echo "simulator: $line"
    if [ "$link" = tcp ]; then
        where=$(grep -oE '[0-9]+(\.[0-9]+){3}:[0-9]+' <<<"$line" | head -n 1)
    else
        where=$(grep -oE '/dev/[^ ]+' <<<"$line" | head -n 1)
    fi
done
# Keep draining the simulator's output so that it never blocks on a full pipe.
cat <&3 >/dev/null &
drain=$!
status=1
if [ -z "$where" ]; then
    echo "run_example: the simulator did not say where it serves within 10 s" >&2
else
    "$exe" "--$link" "$where"
    status=$?
fi
kill "$sim" 2>/dev/null
wait "$sim" 2>/dev/null
wait "$drain" 2>/dev/null
exit $status
