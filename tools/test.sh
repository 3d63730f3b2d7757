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
if [ -x /usr/lib/wine/wine64 ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    cmake --workflow --preset windows
else
    echo "test.sh: SKIPPED the Windows tests: wine64 or the MinGW-w64 compilers are not installed" >&2
fi
