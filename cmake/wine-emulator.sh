#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one Windows program under Wine for CTest (the toolchain's CROSSCOMPILING_EMULATOR).
#
# Plain `wine` is slow to start and hangs CTest: the Wine server and the system processes
# it starts inherit the first program's output pipes, and CTest waits for those to close.
# So the server is started once, persistent, with its output away from any test, and the
# prefix is booted before the first program; each run then only starts the program, with
# no standard input, and with the '\r' of Windows line ends taken out of its output.
# The server stays a minute after its last program, so a build or a test run reuses it
# and nothing of Wine outlives them for long.
set -u
export WINEDEBUG=-all
# Tests run headless, whatever display the calling session has.
unset DISPLAY WAYLAND_DISPLAY
# Keep Wine from offering to install Mono and Gecko: nothing here needs them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# A prefix that 64-bit-only Wine made is unusable once wine32 is installed, so the
# prefix's name records which Wine makes it.
if [ -z "${WINEPREFIX:-}" ]; then
    flavour=wine64
    [ -e /usr/lib/wine/wineserver32 ] && flavour=wow
    WINEPREFIX="${HOME:-/tmp}/.cache/protochan/wine-$flavour"
fi
export WINEPREFIX

# Debian names the programs through alternatives; the -stable names are the real files.
pick() { command -v "$1" 2>/dev/null || command -v "$1-stable" 2>/dev/null; }
WINE=$(pick wine)
WINESERVER=$(pick wineserver)
if [ -z "$WINE" ] || [ -z "$WINESERVER" ]; then
    echo "wine-emulator: wine and wineserver must be on PATH (.ci/install-deps.sh windows)" >&2
    exit 127
fi
mkdir -p "$WINEPREFIX" || exit 1

# One runner at a time checks the server; the lock is never handed to what it starts.
{
    flock 9
    # Exit code 2: a server of this prefix runs already (and the prefix was booted by
    # whoever started it).
    "$WINESERVER" -p60 </dev/null >/dev/null 2>&1 9>&-
    if [ $? -ne 2 ] || [ ! -f "$WINEPREFIX/.protochan-booted" ]; then
        "$WINE" wineboot </dev/null >/dev/null 2>&1 9>&-
        touch "$WINEPREFIX/.protochan-booted"
    fi
} 9>"$WINEPREFIX/.protochan-emulator.lock"

# Once wine32 is installed `wine` is the 32-bit loader, which starts a 64-bit program
# through start.exe: slower, and seen to fail to start it on a busy machine ("ShellExecuteEx
# failed"). A 64-bit program gets the 64-bit loader.
pe_machine() {
    local offset
    offset=$(od -An -t u4 -j 60 -N 4 "$1" 2>/dev/null | tr -d ' ') || return 0
    [ -n "$offset" ] && od -An -t x2 -j $((offset + 4)) -N 2 "$1" 2>/dev/null | tr -d ' '
}
loader=$WINE
if [ -x /usr/lib/wine/wine64 ] && [ -f "$1" ] && [ "$(pe_machine "$1")" = 8664 ]; then
    loader=/usr/lib/wine/wine64
fi

set -o pipefail
# Both streams lose their '\r', each on its own way out.
{ "$loader" "$@" </dev/null 2>&1 >&3 3>&- | tr -d '\r' >&2; } 3>&1 | tr -d '\r'
