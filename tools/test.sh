#!/usr/bin/env bash
# Sets everything up, then builds and runs every test through CTest: the Linux build (dev), then
# the Windows cross build with its tests under Wine (windows).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
cmake --workflow --preset dev

# Wine is the one part that may be unavailable (e.g. an archive without wine64); everything else
# is required by setup.sh. Say so plainly rather than pass silently.
# The WebView2 SDK: restored by setup.sh with dotnet, or an unpacked copy named by
# ARDENTIS_WEBVIEW2_SDK (kept in build/windows's cache once configured).
webview2_sdk="${ARDENTIS_WEBVIEW2_SDK:-build/deps/webview2-sdk}"
if [ ! -e "$webview2_sdk/build/native/include/WebView2.h" ]; then
    echo "test.sh: SKIPPED the Windows build and tests: no WebView2 SDK; install the .NET SDK" \
        "(dotnet) and run tools/setup.sh, or set ARDENTIS_WEBVIEW2_SDK=DIR naming an unpacked" \
        "Microsoft.Web.WebView2 package" >&2
elif [ -x /usr/lib/wine/wine64 ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    if [ -n "${ARDENTIS_WEBVIEW2_SDK:-}" ]; then
        cmake --preset windows -DARDENTIS_WEBVIEW2_SDK="$(cd "$webview2_sdk" && pwd)"
    fi
    cmake --workflow --preset windows
else
    echo "test.sh: SKIPPED the Windows tests: wine64 or the MinGW-w64 compilers are not installed" >&2
fi
