#pragma once

#include "commands/command.hpp"
#include "shell/assets.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardentis {

// Answers one page command; false means "not mine", and the channel then rejects the call.
using CommandHandler = std::function<bool(Command)>;

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
};

struct PackageInfo {
    std::string product_name;
    SemanticVersion version;
    std::string version_text;
    std::string author;
    std::string description;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // relative to the root of the application origin
    bool create_at_start = true;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool transparent = false;
    bool content_protected = false;
    bool incognito = false;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool javascript = true;
    bool autofill = true;
    bool drag_drop_handler = true;
};

struct SecuritySettings {
    std::optional<std::string> content_security_policy;
    std::optional<std::string> dev_content_security_policy;
    bool freeze_prototype = false;
    bool asset_protocol = false;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    bool tray_icon = false;
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom
};

// Which of the shell's built-in page operations a window may call. The application's own
// commands are outside this list.
struct AccessGrant {
    std::string window;
    std::vector<std::string> operations;
};

struct BuildInfo {
    std::string dev_url;
    std::string frontend_dist;
};

struct AppContext {
    std::string identifier;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    SecuritySettings security;
    AssetTable assets;
    WindowIcon icon;
    std::vector<AccessGrant> access;
    BuildInfo build;
};

// The shell's name as the start-up failure text gives it ("运行 {name} 应用失败").
std::string_view shell_name();

// Opens the windows of `context`, serves the page and runs the event loop on the calling thread
// until the last window closes. An error means the application could not be built or started.
// Implemented once per platform.
std::expected<void, std::string> run_shell(const AppContext& context, CommandHandler handler);

class ShellBuilder {
  public:
    ShellBuilder();
    ShellBuilder& invoke_handler(CommandHandler handler);
    std::expected<void, std::string> run(const AppContext& context) &&;

  private:
    CommandHandler m_handler;
};

}  // namespace ardentis
