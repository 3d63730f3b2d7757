/*
 * Runs the window side of the desktop program on the UI thread: one start per session, a
 * message-only window for posted work, and the main window. A worker hands a heap-allocated task
 * to the poster, which posts its pointer, and the task window's procedure runs and frees it there.
 * For the main window, the class is registered first, then the window is created, sized by its
 * monitor's DPI and work area, and shown. From then on its messages turn into the `WindowEvents`
 * callbacks, and its destruction posts the quit message that ends the message loop.
 */
#include "shell/window_win32.hpp"

#include "shell/hresult_win32.hpp"
#include "win32/text.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace ardentis::win32_shell {

namespace {

constexpr wchar_t instance_mutex[] = L"Local\\com.velto.sentrel.SingleInstance";
constexpr wchar_t task_window_class[] = L"Ardentis.UiTasks";
// A second start finds the first window by this class name, so both running programs must use the
// same one.
constexpr wchar_t window_class[] = L"Ardentis.MainWindow";
// The message's lparam carries a `UiTask*` that belongs to whoever receives it.
constexpr UINT run_task_message = WM_APP + 1;
// Posted to the main window by `post_remake`.
constexpr UINT remake_message = WM_APP + 2;
constexpr int icon_resource = 32512;
constexpr int default_dpi = USER_DEFAULT_SCREEN_DPI;

LRESULT CALLBACK task_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == run_task_message) {
        // Takes ownership back from the message before running, so the task is freed even if it
        // throws.
        std::unique_ptr<UiTask> task(reinterpret_cast<UiTask*>(lparam));
        (*task)();
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

// The per-monitor DPI functions came with Windows 10 1607 and 1703; the program also starts
// on releases without them (the manifest declares the awareness), so they are looked up, never
// imported, and the system DPI stands in where they are missing.
struct DpiFunctions {
    UINT(WINAPI* dpi_for_window)(HWND) = nullptr;
    BOOL(WINAPI* adjust_window_rect)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
};

// Looked up once, on first use; a member stays null where user32 does not export the function, and
// callers test for that.
const DpiFunctions& dpi_functions() {
    static const DpiFunctions functions = [] {
        DpiFunctions found;
        // user32 is already loaded, as this program imports from it, so no reference is taken and
        // none has to be released.
        if (const HMODULE user32 = ::GetModuleHandleW(L"user32.dll"); user32 != nullptr) {
            found.dpi_for_window = reinterpret_cast<UINT(WINAPI*)(HWND)>(
                reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForWindow")));
            found.adjust_window_rect =
                reinterpret_cast<BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT)>(
                    reinterpret_cast<void*>(::GetProcAddress(user32, "AdjustWindowRectExForDpi")));
        }
        return found;
    }();
    return functions;
}

UINT dpi_of(HWND window) {
    if (const auto get = dpi_functions().dpi_for_window; get != nullptr) {
        return get(window);
    }
    // The screen's device context gives one DPI for the whole system; if even that cannot be had,
    // the default of 96 stands in.
    const HDC screen = ::GetDC(nullptr);
    const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen != nullptr) {
        ::ReleaseDC(nullptr, screen);
    }
    return dpi > 0 ? static_cast<UINT>(dpi) : default_dpi;
}

// The part of the window's monitor that windows may cover: the screen less the taskbar.
RECT work_area_of(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // Both calls give virtual-screen coordinates, so left and top need not be zero. The fallback
    // is the primary monitor's work area.
    if (!::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) {
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &info.rcWork, 0);
    }
    return info.rcWork;
}

void notify(const std::function<void()>& event) {
    if (event) {
        event();
    }
}

}  // namespace

SingleInstance::SingleInstance() : m_mutex(::CreateMutexW(nullptr, FALSE, instance_mutex)) {
    // The last error must be read straight after the mutex is made, as a successful `CreateMutexW`
    // reports an existing name only there. Without a mutex the program counts as the first, so a
    // failure here does not keep it from starting.
    m_first = !m_mutex || ::GetLastError() != ERROR_ALREADY_EXISTS;
}

// The first may still be opening its window, so it is looked for a little while.
bool show_first_instance() {
    // 50 tries with 100 ms between them wait about 5 seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (const HWND first = ::FindWindowW(window_class, nullptr); first != nullptr) {
            if (::IsIconic(first)) {
                ::ShowWindow(first, SW_RESTORE);
            }
            ::SetForegroundWindow(first);
            return true;
        }
        ::Sleep(100);
    }
    return false;
}

// The name is kept as a pointer, not copied, so it must outlive this object; the class names used
// here are constants.
WindowClass::WindowClass(const WNDCLASSEXW& description)
    : m_instance(description.hInstance),
      m_name(description.lpszClassName),
      m_atom(::RegisterClassExW(&description)) {}

WindowClass::~WindowClass() {
    if (m_atom != 0) {
        ::UnregisterClassW(m_name, m_instance);
    }
}

// Runs before `m_class` is destroyed, and that order matters: a class cannot be unregistered while
// a window of it exists.
TaskWindow::~TaskWindow() {
    if (m_handle != nullptr && ::IsWindow(m_handle)) {
        ::DestroyWindow(m_handle);
    }
}

std::expected<void, std::string> TaskWindow::create() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW tasks{};
    tasks.cbSize = sizeof tasks;
    tasks.lpfnWndProc = task_window_procedure;
    tasks.hInstance = instance;
    tasks.lpszClassName = task_window_class;
    m_class.emplace(tasks);
    m_handle = ::CreateWindowExW(0, task_window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 instance, nullptr);
    if (!*m_class || m_handle == nullptr) {
        return failure("无法创建窗口", HRESULT_FROM_WIN32(::GetLastError()));
    }
    return {};
}

// Copies the handle as it is now, so take the poster only after `create` has succeeded.
PostToUi TaskWindow::poster() const {
    return [window = m_handle](UiTask task) {
        auto* posted = new UiTask(std::move(task));
        // Once posted, the task belongs to the window procedure; only a failed post leaves it to
        // be deleted here.
        if (!::PostMessageW(window, run_task_message, 0, reinterpret_cast<LPARAM>(posted))) {
            delete posted;
        }
    };
}

// Call it on the thread that created the window, since `PeekMessageW` sees only the calling
// thread's queue. Tasks are run, not discarded, including ones posted while it loops. Destroying
// the window with tasks still queued would leak them.
void TaskWindow::drain() {
    MSG message;
    while (::PeekMessageW(&message, m_handle, 0, 0, PM_REMOVE)) {
        ::DispatchMessageW(&message);
    }
}

MainWindow::~MainWindow() {
    // The handle is not cleared when the user closes the window, so `IsWindow` tells whether there
    // is still something to destroy.
    if (m_handle != nullptr && ::IsWindow(m_handle)) {
        ::DestroyWindow(m_handle);
    }
}

std::expected<void, std::string> MainWindow::register_class() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW main{};
    main.cbSize = sizeof main;
    main.lpfnWndProc = procedure;
    main.hInstance = instance;
    main.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // A system colour is given as its index plus one, so that index 0 is not taken for no brush.
    main.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    main.lpszClassName = window_class;
    main.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(icon_resource),
                                                 IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                                                 ::GetSystemMetrics(SM_CYICON), 0));
    main.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(icon_resource),
                                                   IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                   ::GetSystemMetrics(SM_CYSMICON), 0));
    // Must come before `open`, which creates its window from this class by name.
    m_class.emplace(main);
    if (!*m_class) {
        return failure("无法创建窗口", HRESULT_FROM_WIN32(::GetLastError()));
    }
    return {};
}

std::expected<void, std::string> MainWindow::open(const WindowConfig& config) {
    // Set before the window exists, because the size-limit message reads it without a null check.
    m_config = &config;
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!config.resizable) {
        style &= ~static_cast<DWORD>(WS_THICKFRAME);
    }
    if (!config.maximizable) {
        style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
    }
    if (!config.minimizable) {
        style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
    }
    DWORD ex_style = 0;
    if (config.always_on_top) {
        ex_style |= WS_EX_TOPMOST;
    }
    if (config.skip_taskbar) {
        ex_style |= WS_EX_TOOLWINDOW;
    }
    const std::wstring title = win32::to_wide(config.title);
    // The system picks the place; the size follows once the window knows its monitor's DPI.
    if (::CreateWindowExW(ex_style, window_class, title.c_str(), style, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                          ::GetModuleHandleW(nullptr), this) == nullptr) {
        return failure("无法创建窗口", HRESULT_FROM_WIN32(::GetLastError()));
    }
    // Greying the menu entry disables the title bar's close button too.
    if (!config.closable) {
        ::EnableMenuItem(::GetSystemMenu(m_handle, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    // Placed before it is shown, so the window does not jump, and a maximised one has this size to
    // be restored to.
    const bool maximized = place(config);
    if (config.visible) {
        ::ShowWindow(m_handle, maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
        ::UpdateWindow(m_handle);
        if (config.focus) {
            ::SetForegroundWindow(m_handle);
        }
    }
    return {};
}

RECT MainWindow::client_area() const {
    RECT bounds;
    ::GetClientRect(m_handle, &bounds);
    return bounds;
}

void MainWindow::post_remake() const {
    ::PostMessageW(m_handle, remake_message, 0, 0);
}

void MainWindow::destroy() const {
    ::DestroyWindow(m_handle);
}

int MainWindow::scaled(int logical) const {
    // At 144 DPI, 800 logical pixels become 800 * 144 / 96 = 1200. `MulDiv` rounds to nearest and
    // keeps a 64-bit product in between.
    return ::MulDiv(logical, static_cast<int>(dpi_of(m_handle)), default_dpi);
}

// Reads the styles back from the window, so it must exist already.
SIZE MainWindow::outer_size(int inner_width, int inner_height) const {
    RECT rect{0, 0, scaled(inner_width), scaled(inner_height)};
    const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(m_handle, GWL_STYLE));
    const DWORD ex_style = static_cast<DWORD>(::GetWindowLongPtrW(m_handle, GWL_EXSTYLE));
    if (const auto adjust = dpi_functions().adjust_window_rect; adjust != nullptr) {
        adjust(&rect, style, FALSE, ex_style, dpi_of(m_handle));
    } else {
        ::AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    }
    // The adjusted rectangle grows outwards from 0,0, so left and top are usually negative and the
    // size is the difference.
    return {rect.right - rect.left, rect.bottom - rect.top};
}

SIZE MainWindow::fitted(SIZE outer) const {
    const RECT area = work_area_of(m_handle);
    return {std::min(outer.cx, area.right - area.left), std::min(outer.cy, area.bottom - area.top)};
}

bool MainWindow::fits(SIZE outer) const {
    const SIZE within = fitted(outer);
    return within.cx == outer.cx && within.cy == outer.cy;
}

// Sizes the window as configured where that fits its monitor's work area, else to the work
// area; true when it should open maximised (asked for, or too large to fit).
bool MainWindow::place(const WindowConfig& config) {
    const SIZE wanted = outer_size(config.width, config.height);
    const SIZE outer = fitted(wanted);
    const RECT area = work_area_of(m_handle);
    RECT now{};
    ::GetWindowRect(m_handle, &now);
    // Moves the window only as far as needed to lie inside the area: with an area from 0 to 1920
    // and a width of 1200, a left edge at 900 becomes 720. `std::clamp` needs its upper bound no
    // lower than the lower one, which holds because `fitted` capped the size.
    const int x = std::clamp<LONG>(now.left, area.left, area.right - outer.cx);
    const int y = std::clamp<LONG>(now.top, area.top, area.bottom - outer.cy);
    ::SetWindowPos(m_handle, nullptr, x, y, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    // Compares the size before capping: 1500 x 1200 wanted on a 1920 x 1040 area is capped to 1500
    // x 1040, so it does not fit and opens maximised, provided the user may both maximise and
    // resize it.
    return config.maximized || config.fullscreen ||
           (config.maximizable && config.resizable && !fits(wanted));
}

// `handle` is set as the window is created (WM_NCCREATE); the messages before it are the
// system's alone.
LRESULT CALLBACK MainWindow::procedure(HWND handle, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(handle, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        // Stored here rather than from `CreateWindowExW`'s result, because messages handled during
        // creation already use `m_handle`.
        static_cast<MainWindow*>(create->lpCreateParams)->m_handle = handle;
    }
    auto* window = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(handle, GWLP_USERDATA));
    if (window == nullptr) {
        return ::DefWindowProcW(handle, message, wparam, lparam);
    }
    return window->handle_message(message, wparam, lparam);
}

LRESULT MainWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_GETMINMAXINFO: {
            const WindowConfig& config = *m_config;
            if (config.min_width > 0 || config.min_height > 0) {
                // Capped to the work area, so a minimum made for a large screen cannot force the
                // window past a small one. If one side is 0, its minimum is just the frame.
                const SIZE minimum = fitted(outer_size(config.min_width, config.min_height));
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                info->ptMinTrackSize = {minimum.cx, minimum.cy};
            }
            return 0;
        }
        case WM_DPICHANGED: {
            // Moved to a monitor of another scale: take the size the system proposes for it.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(m_handle, nullptr, suggested->left, suggested->top,
                           suggested->right - suggested->left, suggested->bottom - suggested->top,
                           SWP_NOZORDER | SWP_NOACTIVATE);
            // The resize above brings its own `WM_SIZE`, so the content is told through `resized`.
            return 0;
        }
        case WM_SIZE:
            // `place` resizes the window inside `open`, so this callback can run before `open` has
            // returned.
            notify(m_events.resized);
            return 0;
        case WM_MOVE:
            notify(m_events.moved);
            return 0;
        case WM_SETFOCUS:
            notify(m_events.focused);
            return 0;
        case WM_CLOSE:
            // With no callback set, the window closes. `destroy` does not pass through here and so
            // does not ask.
            if (m_events.may_close && !m_events.may_close()) {
                return 0;
            }
            ::DestroyWindow(m_handle);
            return 0;
        case remake_message:
            notify(m_events.remake);
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            // `WM_WINDOWPOSCHANGED` has to reach the default handling, which is what sends
            // `WM_SIZE` and `WM_MOVE`.
            return ::DefWindowProcW(m_handle, message, wparam, lparam);
    }
}

}  // namespace ardentis::win32_shell
