#pragma once

// Windows only: the desktop program's Win32 window and what goes with a window on this platform:
// its size by its monitor's DPI, the message-only window where the command worker's answers run
// on the UI thread, and one program per user session. What the window holds (the web view) hears
// of it through `WindowEvents`; nothing here knows WebView2.

#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "win32/handle.hpp"

#include <windows.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace ardentis::win32_shell {

// One program per user session: a second start shows the first window instead of opening another
// (and perhaps starting a second remediation beside the first). Held for the life of the
// program; the system releases it when the process ends, however it ends.
class SingleInstance {
  public:
    SingleInstance();
    bool first() const { return m_first; }

  private:
    win32::UniqueHandle m_mutex;
    bool m_first = true;
};

// A second start: the first program's window comes to the front, restored if minimised. False
// when no such window appeared within a few seconds.
bool show_first_instance();

// A registered window class, unregistered with this object.
class WindowClass {
  public:
    explicit WindowClass(const WNDCLASSEXW& description);
    ~WindowClass();
    WindowClass(const WindowClass&) = delete;
    WindowClass& operator=(const WindowClass&) = delete;
    explicit operator bool() const { return m_atom != 0; }

  private:
    HINSTANCE m_instance;
    const wchar_t* m_name;
    ATOM m_atom;
};

// Work posted from the command worker runs here, on the UI thread. A message-only window of its
// own outlives the main window, so answers still in flight when it closes are let go, not lost
// in a destroyed window's queue.
class TaskWindow {
  public:
    TaskWindow() = default;
    ~TaskWindow();
    TaskWindow(const TaskWindow&) = delete;
    TaskWindow& operator=(const TaskWindow&) = delete;

    std::expected<void, std::string> create();
    // Posts to this window from any thread; what cannot be posted is dropped.
    PostToUi poster() const;
    // Runs what is queued for this window now; the tasks left by a stopped worker go with it.
    void drain();

  private:
    std::optional<WindowClass> m_class;
    HWND m_handle = nullptr;
};

// What the main window tells its content of. Every member may be empty.
struct WindowEvents {
    std::function<void()> resized;
    // The web view places its own pop-ups (a select's list, tooltips) by the window's position.
    std::function<void()> moved;
    std::function<void()> focused;
    // Asked before the window closes; false keeps it open.
    std::function<bool()> may_close;
    // What `post_remake` asked for, run from the window's queue.
    std::function<void()> remake;
};

// The main window. Its window procedure reaches this object through the window's user data; the
// window goes with this object at the latest.
class MainWindow {
  public:
    explicit MainWindow(WindowEvents events) : m_events(std::move(events)) {}
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The class every main window is made of, with the program's icon.
    std::expected<void, std::string> register_class();
    // Creates the window as `config` says (which must outlive it), sized for its monitor, and
    // shows it if it is to be visible.
    std::expected<void, std::string> open(const WindowConfig& config);

    HWND handle() const { return m_handle; }
    RECT client_area() const;
    // Runs `WindowEvents::remake` once whatever runs now has returned; dropped if the window is
    // gone by then.
    void post_remake() const;
    void destroy() const;

  private:
    static LRESULT CALLBACK procedure(HWND handle, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);

    // Logical pixels to this window's physical ones.
    int scaled(int logical) const;
    SIZE outer_size(int inner_width, int inner_height) const;
    // An outer size no larger than the work area: a configured size made for a large screen
    // must not put the window's bottom under the taskbar of a small one.
    SIZE fitted(SIZE outer) const;
    bool fits(SIZE outer) const;
    bool place(const WindowConfig& config);

    WindowEvents m_events;
    std::optional<WindowClass> m_class;
    const WindowConfig* m_config = nullptr;
    HWND m_handle = nullptr;
};

}  // namespace ardentis::win32_shell
