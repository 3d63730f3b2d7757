#!/usr/bin/env bash
# Builds the desktop program with all it needs to run (the program, the service script beside it
# and its page) and starts it on the current display. Installs only what the Linux program needs
# (tools/setup.sh --program); the tests' tools and the Windows build's parts are tools/test.sh's.
# What the steps print goes to build/start.log; the terminal gets one line per step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mkdir -p build
log="$root/build/start.log"
: >"$log"

step() { # TEXT COMMAND...
    local text="$1"
    shift
    echo "start: $text (details: build/start.log)"
    if ! "$@" >>"$log" 2>&1 </dev/null; then
        echo "start: that failed; the end of build/start.log:" >&2
        tail -n 25 "$log" >&2
        exit 1
    fi
}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "start: no graphical display (DISPLAY or WAYLAND_DISPLAY); the program needs one" >&2
fi
# apt asks for a password on the terminal itself, never through the log.
step "installing what the program needs to build and run, where missing" \
    bash tools/setup.sh --program
step "building the program, its service script and its page into build/app" \
    bash -c 'cmake --preset app && cmake --build --preset app'
echo "start: starting build/app/bin/ardentis"
exec "$root/build/app/bin/ardentis"
