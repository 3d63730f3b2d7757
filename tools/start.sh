#!/usr/bin/env bash
# Sets everything up, builds the optimised program and starts it on the current display.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
cmake --preset release
cmake --build --preset release --target ardentis
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "start: no graphical display (DISPLAY or WAYLAND_DISPLAY); the program needs one" >&2
fi
exec "$root/build/release/bin/ardentis"
