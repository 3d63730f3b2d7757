#!/usr/bin/env bash
# Creates the Wine prefix the Windows tests run in, once: prepare-wineprefix.sh PREFIX
#
# A new prefix takes seconds and about 700 MB, so it is made once per build tree and reused.
# Its AeDebug debugger is disabled: otherwise a crashing child starts winedbg, which writes its
# crash report into the child's standard streams, i.e. into the pipes the runner reads.
set -euo pipefail
prefix="$1"
wine=/usr/lib/wine/wine64
ready="$prefix/.ardentis-ready"
[ -e "$ready" ] && exit 0

if [ ! -x "$wine" ]; then
    echo "prepare-wineprefix: $wine not found; install Debian's wine64 (tools/setup.sh)" >&2
    exit 1
fi
mkdir -p "$(dirname "$prefix")"
# Tests start in parallel; the first one prepares the prefix while the others wait.
exec 9>"$prefix.lock"
flock 9
[ -e "$ready" ] && exit 0

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
echo "prepare-wineprefix: creating $prefix" >&2
"$wine" wineboot --init >/dev/null 2>&1
# An empty command line (not a missing value, which falls back to winedbg) starts no debugger.
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d '' /f >/dev/null
/usr/lib/wine/wineserver -w
touch "$ready"
