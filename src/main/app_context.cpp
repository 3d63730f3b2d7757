/*
 * Assembles the fixed configuration the desktop shell starts from: package data, one window, its
 * icon, the embedded assets and the page's permitted operations. build_app_context checks the
 * version text, the icon's byte count and the asset table before it fills anything in, so a caller
 * gets either a whole context or a reason. parse_semantic_version cuts the version into pieces and
 * leaves their checking to parse_number and valid_identifiers. The window and the access grant use
 * the same label, main, written out in two places.
 */
#include "main/app_context.hpp"

#include <algorithm>
#include <charconv>

#include "ardentis/version.h"

namespace ardentis {
namespace {

constexpr std::string_view product_name = "Ardentis";
// Must have the form major.minor.patch with optional pre-release and build parts, or
// build_app_context fails. Both this text and its parsed form go into the package data.
constexpr std::string_view version = ARDENTIS_VERSION;
constexpr std::string_view identifier = "com.velto.sentrel";
constexpr std::string_view author = "velto";

// The shell's default set of built-in page operations. Nothing of the application is in it: the
// page's own commands need no grant.
constexpr std::string_view default_operations[] = {
    // windows: queries and the title-bar maximize toggle
    "window:allow-get-all-windows",
    "window:allow-scale-factor",
    "window:allow-inner-position",
    "window:allow-outer-position",
    "window:allow-inner-size",
    "window:allow-outer-size",
    "window:allow-is-fullscreen",
    "window:allow-is-minimized",
    "window:allow-is-maximized",
    "window:allow-is-focused",
    "window:allow-is-decorated",
    "window:allow-is-resizable",
    "window:allow-is-maximizable",
    "window:allow-is-minimizable",
    "window:allow-is-closable",
    "window:allow-is-visible",
    "window:allow-is-enabled",
    "window:allow-is-always-on-top",
    "window:allow-is-always-on-bottom",
    "window:allow-is-visible-on-all-workspaces",
    "window:allow-title",
    "window:allow-current-monitor",
    "window:allow-primary-monitor",
    "window:allow-monitor-from-point",
    "window:allow-available-monitors",
    "window:allow-cursor-position",
    "window:allow-theme",
    "window:allow-internal-toggle-maximize",
    // web views
    "webview:allow-get-all-webviews",
    "webview:allow-webview-position",
    "webview:allow-webview-size",
    "webview:allow-internal-toggle-devtools",
    // application
    "app:allow-version",
    "app:allow-identifier",
    "app:allow-bundle-type",
    "app:allow-shell-version",
    "app:allow-supports-multiple-windows",
    "app:allow-register-listener",
    "app:allow-remove-listener",
    // paths
    "path:allow-join",
    "path:allow-normalize",
    "path:allow-resolve",
    "path:allow-resolve-directory",
    "path:allow-basename",
    "path:allow-dirname",
    "path:allow-extname",
    "path:allow-is-absolute",
    // events
    "event:allow-listen",
    "event:allow-unlisten",
    "event:allow-emit",
    "event:allow-emit-to",
    // images
    "image:allow-new",
    "image:allow-from-bytes",
    "image:allow-from-path",
    "image:allow-rgba",
    "image:allow-size",
    // resources
    "resources:allow-close",
    // menus
    "menu:allow-new",
    "menu:allow-append",
    "menu:allow-prepend",
    "menu:allow-insert",
    "menu:allow-remove",
    "menu:allow-remove-at",
    "menu:allow-items",
    "menu:allow-get",
    "menu:allow-popup",
    "menu:allow-create-default",
    "menu:allow-set-as-app-menu",
    "menu:allow-set-as-window-menu",
    "menu:allow-text",
    "menu:allow-set-text",
    "menu:allow-is-enabled",
    "menu:allow-set-enabled",
    "menu:allow-set-accelerator",
    "menu:allow-is-checked",
    "menu:allow-set-checked",
    "menu:allow-set-icon",
    // tray
    "tray:allow-new",
    "tray:allow-get-by-id",
    "tray:allow-remove-by-id",
    "tray:allow-set-icon",
    "tray:allow-set-menu",
    "tray:allow-set-tooltip",
    "tray:allow-set-title",
    "tray:allow-set-visible",
    "tray:allow-set-temp-dir-path",
    "tray:allow-set-icon-as-template",
    "tray:allow-set-show-menu-on-left-click",
};

std::expected<std::uint64_t, std::string> parse_number(std::string_view part) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character it cannot use, so the end test is what refuses "1x"
    // after reading 1. A sign is refused as well, and a value above the 64-bit range sets error.
    // "0" passes but "01" does not, so each number has one spelling.
    if (part.empty() || error != std::errc{} || end != part.data() + part.size() ||
        (part.size() > 1 && part.front() == '0')) {
        return std::unexpected("invalid version number \"" + std::string(part) + "\"");
    }
    return value;
}

// Accepts one or more parts separated by dots, each made of ASCII letters, digits and hyphens:
// "rc.1" passes, while "rc..1" fails on its empty middle part.
bool valid_identifiers(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        // For the last part dot is npos, and the oversized length is clamped by substr to the rest
        // of the text.
        const std::string_view part = text.substr(start, dot - start);
        if (part.empty() || !std::ranges::all_of(part, [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-';
            })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        // After a trailing dot, start equals the text's size. substr allows that and returns an
        // empty part, so "rc." is refused on the next turn.
        start = dot + 1;
    }
}

// The opening size, 1440 by 960, lies above the minimum of 1200 by 760; keep that relation when
// changing either pair.
WindowConfig main_window() {
    WindowConfig window;
    window.label = "main";
    window.title = std::string(product_name);
    window.url = "index.html";
    window.width = 1440;
    window.height = 960;
    window.min_width = 1200;
    window.min_height = 760;
    return window;
}

}  // namespace

// Works from the right-hand end inwards: "1.2.3-rc.1+b5" first gives up the build "b5", then the
// pre-release "rc.1", and leaves "1.2.3" for the loop. Absent optional parts stay empty strings,
// but a bare "+" or "-" with nothing after it is an error.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    SemanticVersion result;
    std::string_view core = text;
    // The build part is cut first because it may itself contain hyphens. In "1.2.3+a-b", looking
    // for the hyphen first would take "b" as a pre-release.
    if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        result.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!valid_identifiers(result.build)) {
            return std::unexpected("invalid build metadata in \"" + std::string(text) + "\"");
        }
    }
    // Only the first hyphen splits, so "1.2.3-a-b" has the pre-release "a-b".
    if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        result.pre_release = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (!valid_identifiers(result.pre_release)) {
            return std::unexpected("invalid pre-release in \"" + std::string(text) + "\"");
        }
    }
    std::uint64_t* parts[] = {&result.major, &result.minor, &result.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return std::unexpected("version \"" + std::string(text) +
                                   "\" is not major.minor.patch");
        }
        auto number = parse_number(core.substr(0, dot));
        if (!number) {
            return std::unexpected(number.error());
        }
        *parts[i] = *number;
        core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
    }
    return result;
}

std::expected<AppContext, std::string> build_app_context(AssetTable assets) {
    auto parsed_version = parse_semantic_version(version);
    if (!parsed_version) {
        return std::unexpected(parsed_version.error());
    }
    // The sign tests come before the cast, which would turn a negative width into a huge size.
    // Each pixel takes four bytes, so a 32 by 32 icon must hold exactly 4096; the cast also makes
    // the multiplication run in size_t.
    if (window_icon_width <= 0 || window_icon_height <= 0 ||
        window_icon_size != static_cast<std::size_t>(window_icon_width) * window_icon_height * 4) {
        return std::unexpected("the window icon is not an RGBA image of its stated size");
    }
    if (assets.empty()) {
        return std::unexpected("the embedded asset table is empty");
    }

    AppContext context;
    context.identifier = std::string(identifier);
    context.package = {std::string(product_name), *parsed_version, std::string(version),
                       std::string(author), std::string(product_name)};
    context.windows.push_back(main_window());
    context.assets = assets;
    // The braces give a first and a one-past-last pointer, so the size test above is what ties
    // this range to the stated width and height.
    context.icon = {window_icon_width,
                    window_icon_height,
                    {window_icon_rgba, window_icon_rgba + window_icon_size}};
    AccessGrant grant{"main", {}};
    // Adding an entry to default_operations is enough to extend the grant; nothing else here
    // filters the list.
    for (const auto operation : default_operations) {
        grant.operations.emplace_back(operation);
    }
    context.access.push_back(std::move(grant));
    context.build = {"http://localhost:1420", "../dist"};
    return context;
}

}  // namespace ardentis
