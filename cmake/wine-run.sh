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
exec /usr/lib/wine/wine64 "$@"
