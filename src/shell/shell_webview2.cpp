// The desktop shell on Windows: one Win32 window (window_win32.cpp) hosting WebView2
// (webview_webview2.cpp). This file starts them in order, ties the page's command channel to
// them and runs the message loop.

#include "commands/contract.hpp"
#include "shell/bridge.hpp"
#include "shell/com_win32.hpp"
#include "shell/hresult_win32.hpp"
#include "shell/shell.hpp"
#include "shell/webview_webview2.hpp"
#include "shell/window_win32.hpp"

#include <windows.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ardentis {

std::string_view shell_name() {
    return "WebView2";
}

namespace {

using com::ComApartment;
using win32_shell::failure;
using win32_shell::MainWindow;
using win32_shell::SingleInstance;
using win32_shell::TaskWindow;
using win32_shell::WebView;

class Shell {
  public:
    Shell(const AppContext& context, CommandHandler handler)
        : m_context(context),
          m_handler(std::move(handler)),
          m_view(context),
          m_window({
              .resized = [this] { m_view.fit(); },
              .moved = [this] { m_view.parent_moved(); },
              .focused = [this] { m_view.focus(); },
              .may_close = [this] { return may_close(); },
              .remake = [this] { m_view.recreate(); },
          }) {}

    std::expected<void, std::string> run() {
        if (!m_instance.first()) {
            if (!win32_shell::show_first_instance()) {
                ::MessageBoxW(nullptr,
                              L"Ardentis 已在运行：它正在启动，或在窗口关闭后仍在完成进行中的整改。"
                              L"请稍后再打开。",
                              L"Ardentis", MB_OK | MB_ICONINFORMATION);
            }
            return {};
        }
        if (FAILED(m_com.result)) {
            return failure("无法初始化 COM", m_com.result);
        }
        if (auto runtime = m_view.load_runtime(); !runtime) {
            return runtime;
        }
        auto folder = win32_shell::user_data_folder(m_context.identifier);
        if (!folder) {
            return std::unexpected(folder.error());
        }
        const bool elevated = win32_shell::host_is_elevated();
        if (elevated) {
            win32_shell::clear_webview2_variables();
        }
        if (auto created = m_view.open_environment(std::move(*folder)); !created) {
            return win32_shell::with_elevation_hint(std::move(created), elevated);
        }
        if (m_view.quit()) {
            return {};
        }
        if (auto opened = open_windows(); !opened) {
            return win32_shell::with_elevation_hint(std::move(opened), elevated);
        }
        // Closed before it was ready: an ordinary end, as after any other close.
        if (m_view.quit()) {
            close();
            return {};
        }
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        close();
        if (m_view.lost()) {
            return std::unexpected(*m_view.lost());
        }
        return {};
    }

  private:
    std::expected<void, std::string> open_windows() {
        if (auto made = m_task_window.create(); !made) {
            return made;
        }
        if (auto registered = m_window.register_class(); !registered) {
            return registered;
        }

        // One bridge for the program's life: the web view may be made afresh under it.
        m_bridge = std::make_unique<Bridge>(
            m_handler, m_task_window.poster(),
            [this](std::uint64_t id, bool resolved, const std::string& payload) {
                m_view.settle(id, resolved, payload);
            });

        int opened = 0;
        for (const WindowConfig& config : m_context.windows) {
            if (!config.create_at_start) {
                continue;
            }
            // One web view is all this shell hosts: the application has one window.
            if (opened++ > 0) {
                return std::unexpected("WebView2 外壳只支持一个窗口");
            }
            if (auto made = m_window.open(config); !made) {
                return made;
            }
            if (auto made = m_view.attach(m_window, config, *m_bridge); !made || m_view.quit()) {
                return made;
            }
        }
        if (opened == 0) {
            return std::unexpected("没有要打开的窗口 (no window to open)");
        }
        return {};
    }

    bool may_close() {
        // Closing the window does not stop a command that changes the machine, so the user is
        // told before the window goes.
        if (!m_bridge || !contract::changes_machine(m_bridge->running_command())) {
            return true;
        }
        return ::MessageBoxW(m_window.handle(),
                             L"整改正在进行，关闭窗口不会中止它：整改会在后台继续完成，结果记入"
                             L"操作日志。\n\n仍要关闭窗口吗？",
                             L"Ardentis", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
    }

    void close() {
        // The page is gone: the web view and its browser processes go at once, before any wait
        // for a command still running.
        if (m_bridge) {
            m_bridge->page_closed();
        }
        m_view.close();
        if (m_bridge) {
            m_bridge->close();
        }
        // Answers posted before the worker stopped are let go with the page.
        m_task_window.drain();
    }

    const AppContext& m_context;
    CommandHandler m_handler;
    SingleInstance m_instance;
    ComApartment m_com;
    TaskWindow m_task_window;
    // Declared before the window, whose events reach it: the window goes first.
    WebView m_view;
    MainWindow m_window;
    std::unique_ptr<Bridge> m_bridge;
};

}  // namespace

std::expected<void, std::string> run_shell(const AppContext& context, CommandHandler handler) {
    Shell shell(context, std::move(handler));
    auto ran = shell.run();
    return ran;
}

}  // namespace ardentis
