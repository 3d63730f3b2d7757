#!/usr/bin/env bash
# Installs everything Ardentis needs to build, run and test on Debian 12.
# Safe to run again: packages already present and an up-to-date node_modules are left alone.
#   tools/setup.sh            everything: the programs, the tests, the Windows cross build
#   tools/setup.sh --program  only what building and running the Linux desktop program needs
#                             (tools/start.sh): no test tools, no Windows parts, no PowerShell
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

program_only=false
case "${1:-}" in
    "") ;;
    --program) program_only=true ;;
    *)
        echo "usage: tools/setup.sh [--program]" >&2
        exit 2
        ;;
esac

# The Linux desktop program: its build, its shell, the page's build and the service script.
program_packages=(
    build-essential cmake ninja-build pkg-config nlohmann-json3-dev libbrotli-dev
    libgtk-3-dev libwebkit2gtk-4.1-dev python3 fonts-noto-cjk
)

packages=(
    # C++ build and tests
    build-essential cmake ninja-build pkg-config
    nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libbrotli-dev
    # desktop shell
    libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
    # service script and its tests (oscap validates and renders the XCCDF results)
    python3 curl ca-certificates openscap-scanner
    # page build and browser tests
    chromium fonts-noto-cjk
    # desktop tests under a virtual display
    xvfb xauth openbox xdotool x11-utils imagemagick
    # icon generation, Windows cross build and its tests
    librsvg2-bin g++-mingw-w64-x86-64-posix python3-pefile
    # the Windows installer (MSI) and reading its tables
    wixl msitools
    # signing a Windows build (Authenticode); its test's throwaway certificates, and a software
    # token with OpenSSL's PKCS#11 engine, which a key held in hardware is reached through
    osslsigncode openssl softhsm2 libengine-pkcs11-openssl
)
# Wine runs the Windows tests. Some Debian setups cannot install it (no amd64 wine in reach);
# tools/test.sh then skips those tests and says so, instead of the whole setup failing.
optional=(wine64)
if $program_only; then
    packages=("${program_packages[@]}")
    optional=()
fi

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

install_page_packages() {
    # The page's npm packages, exactly as package-lock.json pins them. npm ci wipes node_modules,
    # so it runs only when the lock file differs from the one last installed.
    local ui="$root/ui"
    local lock_hash installed_hash_file
    lock_hash="$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)"
    installed_hash_file="$ui/node_modules/.ardentis-lock-sha256"
    if [ ! -f "$ui/node_modules/.package-lock.json" ] || [ "$(cat "$installed_hash_file" 2>/dev/null)" != "$lock_hash" ]; then
        echo "setup: npm ci in ui/"
        (cd "$ui" && npm ci --no-audit --no-fund)
        echo "$lock_hash" >"$installed_hash_file"
    fi
}

if $program_only; then
    install_page_packages
    exit 0
fi

# Third-party code of the Windows build, fetched into the build tree (never the source tree)
# through the machine's own package clients and checked against pinned hashes: WebView2's SDK
# with the .NET SDK's NuGet client, and Brotli's sources with Debian's apt (Debian ships no MinGW
# build of it; the cross build compiles its decoder). A tree that passed its check is marked and
# not fetched again.
deps="$root/build/deps"
webview2_version=1.0.2903.40
webview2_sha256=ef128016dd1e51c59178c827ed5b8aa3322c57afa8675d930f8109505542ad74
brotli_version=1.0.9
brotli_debian_version=1.0.9-2
brotli_sha256=f9e8d81d0405ba66d181529af42a3354f838c939095ff99930da6aa9cdf6fe46

check_sha256() { # FILE HASH
    if [ "$(sha256sum "$1" | cut -d' ' -f1)" != "$2" ]; then
        echo "setup: $1 does not have the pinned SHA-256 $2" >&2
        return 1
    fi
}

webview2_dir="$deps/webview2/microsoft.web.webview2/$webview2_version"
if [ ! -e "$webview2_dir/.ardentis-verified" ]; then
    if command -v dotnet >/dev/null; then
        rm -rf "$deps/webview2"
        mkdir -p "$deps/webview2-restore"
        echo "setup: fetching Microsoft.Web.WebView2 $webview2_version with dotnet"
        # A copy of the project file, so the restore's obj/ stays in the build tree.
        cp "$root/cmake/webview2/webview2-sdk.csproj" "$deps/webview2-restore/"
        DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
            dotnet restore "$deps/webview2-restore/webview2-sdk.csproj" --packages "$deps/webview2" \
            -p:WebView2Version="$webview2_version" --verbosity quiet
        check_sha256 "$webview2_dir/microsoft.web.webview2.$webview2_version.nupkg" "$webview2_sha256"
        touch "$webview2_dir/.ardentis-verified"
    else
        # The Windows build then stops at configure time and says the same (cmake/windows-deps.cmake).
        echo "setup: dotnet not found, so the WebView2 SDK was not fetched and the Windows build" \
            "will be skipped: install the .NET SDK and run setup again, or configure with" \
            "-DARDENTIS_WEBVIEW2_SDK=DIR naming an unpacked Microsoft.Web.WebView2 package" >&2
    fi
fi
# The build finds the pinned version under a name that does not change with it.
if [ -e "$webview2_dir/.ardentis-verified" ]; then
    ln -sfn "webview2/microsoft.web.webview2/$webview2_version" "$deps/webview2-sdk"
fi

# A private apt configuration in DIR, so the system's configuration and state stay untouched:
# its sources are the machine's configured Debian repositories (as apt itself lists them:
# "URI SUITE COMPONENT" on each line given to AWK_PROGRAM), which the program turns into entries.
# Sets apt_options for apt-get; fails with 1 when no entry results, 2 when the update fails.
private_apt() { # DIR AWK_PROGRAM
    local apt_dir="$1"
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(ORIGIN)' 'Identifier: Packages' |
        awk '$4 == "Debian"' | awk "$2" | sort -u >"$apt_dir/sources.list"
    [ -s "$apt_dir/sources.list" ] || return 1
    apt_options=(
        -o Dir::Etc::sourcelist="$apt_dir/sources.list"
        -o Dir::Etc::sourceparts="$apt_dir/sources.list.d"
        -o Dir::State="$apt_dir/state"
        -o Dir::State::status=/var/lib/dpkg/status
        -o Dir::Cache="$apt_dir/cache"
        -o APT::Sandbox::User="$(id -un)"
        -q
    )
    apt-get "${apt_options[@]}" update >/dev/null || return 2
}

# Brotli's sources come through apt from the machine's own Debian sources: each configured
# Debian repository taken as a source-package entry too.
fetch_brotli_sources() { # DIR
    local status=0
    private_apt "$1" '{ print "deb-src " $1 " " $2 " " $3 }' || status=$?
    if [ "$status" -eq 1 ]; then
        echo "setup: apt knows no Debian repository to take Brotli's sources from;" \
            "run apt-get update, or set ARDENTIS_BROTLI_SOURCE to an unpacked brotli-$brotli_version" >&2
    fi
    [ "$status" -eq 0 ] || return 1
    (cd "$deps" && apt-get "${apt_options[@]}" source --download-only "brotli=$brotli_debian_version")
}

brotli_dir="$deps/brotli-$brotli_version"
if [ ! -e "$brotli_dir/.ardentis-verified" ]; then
    echo "setup: fetching Brotli $brotli_version sources with apt-get source"
    rm -rf "$brotli_dir"
    mkdir -p "$deps"
    fetch_brotli_sources "$deps/apt"
    tarball="$deps/brotli_$brotli_version.orig.tar.gz"
    check_sha256 "$tarball" "$brotli_sha256"
    tar -xzf "$tarball" -C "$deps"
    touch "$brotli_dir/.ardentis-verified"
fi
ln -sfn "brotli-$brotli_version" "$deps/brotli"

# osslsigncode signs PowerShell scripts (the Intune pair) from 2.8 on; Debian 12's own package is
# 2.5. Where that is what apt installed, the package of the release's backports replaces it,
# fetched through a private apt configuration as Brotli's sources are.
osslsigncode_version="$(osslsigncode --version 2>/dev/null | sed -n 's/^osslsigncode \([0-9.]*\).*/\1/p')"
if ! dpkg --compare-versions "${osslsigncode_version:-0}" ge 2.8; then
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    apt_dir="$deps/apt-backports"
    echo "setup: osslsigncode ${osslsigncode_version:-(none)} cannot sign PowerShell scripts;" \
        "installing the one of $codename-backports"
    # The backports suite beside each repository of the release itself.
    program="$(printf '$2 == "%s" { print "deb " $1 " %s-backports " $3 }' "$codename" "$codename")"
    if private_apt "$apt_dir" "$program" &&
        (cd "$apt_dir" && apt-get "${apt_options[@]}" download "osslsigncode/$codename-backports"); then
        sudo=""
        if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
            "$(ls "$apt_dir"/osslsigncode_*.deb | head -1)"
    else
        # Only a signed build needs it, and it says so when configured.
        echo "setup: could not fetch osslsigncode from $codename-backports; signed Windows" \
            "builds will stop at configure time" >&2
    fi
fi

install_page_packages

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
