#pragma once

// Windows only: the WebView2 web view in the main window. It answers the application origin's
// requests from the embedded asset table and wires the web view's events to the bridge: the
// page's messages in, the answers out, a replaced or failed page dropped. The environment,
// controller and web view are made through asynchronous completions, waited for by pumping this
// thread's messages.

#include "shell/bridge.hpp"
#include "shell/com_win32.hpp"
#include "shell/shell.hpp"
#include "shell/window_win32.hpp"
#include "win32/webview2_loader.hpp"

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ardentis::win32_shell {

// The web view's profile lives in the user's local application data, in the application's own
// folder; nothing of the page is stored there.
std::expected<std::wstring, std::string> user_data_folder(std::string_view identifier);

bool host_is_elevated();

// An elevated host would follow WEBVIEW2_* variables (another browser folder, extra browser
// arguments such as a debugging port) that any process of the user can set in HKCU\Environment.
void clear_webview2_variables();

// The web view's creation failed: from an elevated host, the failure says what to do instead.
std::expected<void, std::string> with_elevation_hint(std::expected<void, std::string> made,
                                                     bool elevated);

class WebView {
  public:
    explicit WebView(const AppContext& context) : m_context(context) {}
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Loads the loader beside the program and asks it for a runtime. Where none is installed
    // (Windows 10 LTSC images, a machine where it was removed) no environment could be made;
    // asking first gives the user the reason and the remedy instead of a bare error code.
    std::expected<void, std::string> load_runtime();
    // Makes the environment every controller of this program comes from, with its profile in
    // `folder`.
    std::expected<void, std::string> open_environment(std::wstring folder);
    // The controller and web view in `window` (which outlives this object's use of it), set up,
    // wired to `bridge` and showing the page `config` names.
    std::expected<void, std::string> attach(MainWindow& window, const WindowConfig& config,
                                            Bridge& bridge);

    // What the window's events ask of the web view.
    void fit();
    void parent_moved();
    void focus();
    // Makes the web view afresh after its browser process is gone.
    void recreate();

    // Hands one settled call to the page, if a web view shows one.
    void settle(std::uint64_t id, bool resolved, const std::string& payload);

    // The web view and its browser processes go at once.
    void close();

    // The message loop's quit message came while a creation was waited for.
    bool quit() const { return m_quit; }
    // Why the web view could not be made afresh: the window is then gone.
    const std::optional<std::string>& lost() const { return m_lost; }

  private:
    std::expected<void, std::string> make_environment();
    std::expected<void, std::string> make_controller();
    HRESULT configure(const WindowConfig& config);
    HRESULT web_message_received(ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
    void process_failed(ICoreWebView2* failed, COREWEBVIEW2_PROCESS_FAILED_KIND kind);

    const AppContext& m_context;
    // Held until everything made through it has gone.
    std::optional<win32::WebView2Loader> m_loader;
    win32::CreateWebView2Environment m_create_environment = nullptr;
    std::wstring m_folder;
    com::ComPtr<ICoreWebView2Environment> m_environment;
    MainWindow* m_window = nullptr;
    const WindowConfig* m_config = nullptr;
    Bridge* m_bridge = nullptr;
    com::ComPtr<ICoreWebView2Controller> m_controller;
    com::ComPtr<ICoreWebView2> m_view;
    std::optional<std::string> m_lost;
    bool m_quit = false;
};

}  // namespace ardentis::win32_shell
