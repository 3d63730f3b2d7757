#!/usr/bin/env bash
# Installs everything Ardentis needs to build, run and test on Debian 12.
# Safe to run again: packages already present and an up-to-date node_modules are left alone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
    # C++ build and tests
    build-essential cmake ninja-build pkg-config
    nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libbrotli-dev
    # desktop shell
    libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
    # service script and its tests
    python3
    # page build and browser tests
    chromium fonts-noto-cjk
    # desktop tests under a virtual display
    xvfb xauth openbox xdotool x11-utils imagemagick
    # icon generation, Windows cross build and its tests
    librsvg2-bin g++-mingw-w64-x86-64-posix python3-pefile
)
# Wine runs the Windows tests. Some Debian setups cannot install it (no amd64 wine in reach);
# tools/test.sh then skips those tests and says so, instead of the whole setup failing.
optional=(wine64)

missing=()
# Node.js may come from another Debian archive that bundles npm; only ask for Debian's when absent.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "setup: installing ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
for p in "${optional[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        sudo=""
        if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "$p" ||
            echo "setup: could not install $p; the Windows tests will be skipped" >&2
    fi
done

# The page's npm packages, exactly as package-lock.json pins them. npm ci wipes node_modules,
# so it runs only when the lock file differs from the one last installed.
ui="$root/ui"
lock_hash="$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)"
installed_hash_file="$ui/node_modules/.ardentis-lock-sha256"
if [ ! -f "$ui/node_modules/.package-lock.json" ] || [ "$(cat "$installed_hash_file" 2>/dev/null)" != "$lock_hash" ]; then
    echo "setup: npm ci in ui/"
    (cd "$ui" && npm ci --no-audit --no-fund)
    echo "$lock_hash" >"$installed_hash_file"
fi

# PowerShell 7 runs the Windows driver's PowerShell scripts in the service tests. It comes from
# NuGet as a .NET global tool, pinned; without .NET the tests skip those cases and say so.
pwsh_version=7.6.9
if [ ! -d "$HOME/.dotnet/tools/.store/powershell/$pwsh_version" ]; then
    if command -v dotnet >/dev/null; then
        echo "setup: installing PowerShell $pwsh_version (dotnet global tool)"
        if [ -d "$HOME/.dotnet/tools/.store/powershell" ]; then
            dotnet tool update --global PowerShell --version "$pwsh_version"
        else
            dotnet tool install --global PowerShell --version "$pwsh_version"
        fi
    else
        echo "setup: dotnet not found; the PowerShell script tests will be skipped" >&2
    fi
fi
