#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in the given prefix: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is prepared on first use; its exit status is the program's (low 8 bits).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix="$1"
shift
"$here/prepare-wineprefix.sh" "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine's helpers (wineserver, services.exe, ...) outlive the program that starts them and inherit
# its output; CTest would then wait for the whole Wine session before it saw a test end. So the
# session is started here with no output of its own, and lingers 10 s after its last program.
if ! /usr/lib/wine/wineserver -k0 2>/dev/null; then
    /usr/lib/wine/wineserver -p10 </dev/null >/dev/null 2>&1 || true
    /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
fi
exec /usr/lib/wine/wine64 "$@"
