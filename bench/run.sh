#!/usr/bin/env bash
# Builds the release preset and prints the spine's benchmark figures.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target ardentis-bench >/dev/null
exec build/release/bench/ardentis-bench "$@"
