// The desktop shell on Windows: one Win32 window hosting WebView2. The application origin's
// requests are answered from the embedded asset table, and the page's command channel runs over
// WebView2's web messages.

#include "commands/contract.hpp"
#include "runner/process.hpp"
#include "shell/bridge.hpp"
#include "shell/channel.hpp"
#include "shell/com_win32.hpp"
#include "shell/shell.hpp"
#include "win32/error.hpp"
#include "win32/text.hpp"

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardentis {

std::string_view shell_name() {
    return "WebView2";
}

namespace {

using win32::to_utf8;
using win32::to_wide;

using com::ComApartment;
using com::ComPtr;
using com::CoTaskString;
using com::create_pumped;
using com::subscribe;

// Served over plain HTTP: the origin's requests never leave the program, and Chromium treats a
// ".localhost" host as a secure context all the same.
constexpr std::wstring_view origin = L"http://ardentis.localhost/";
constexpr wchar_t task_window_class[] = L"Ardentis.UiTasks";
constexpr UINT run_task_message = WM_APP + 1;
// Posted to the main window when the browser process is gone: the web view is made afresh once
// the event that told of it has returned.
constexpr UINT recreate_message = WM_APP + 2;
// One program per user session: a second start shows the first window instead of opening another
// (and perhaps starting a second remediation beside the first).
constexpr wchar_t instance_mutex[] = L"Local\\com.velto.sentrel.SingleInstance";
constexpr int icon_resource = 32512;
constexpr int default_dpi = USER_DEFAULT_SCREEN_DPI;

constexpr wchar_t window_class[] = L"Ardentis.MainWindow";

// "{system text} (0x8007xxxx)": the text for a person, the number for a search.
std::string describe(HRESULT result) {
    const std::string message = win32::system_message(static_cast<unsigned long>(result));
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return message.empty() ? std::string(code) : message + " (" + code + ")";
}

std::unexpected<std::string> failure(std::string_view what, HRESULT result) {
    return std::unexpected(std::string(what) + ": " + describe(result));
}

// WebView2 runs its browser as the interactive user whatever the host's token: started with
// "Run as administrator" (above all with another account's password) the host often cannot
// make its web view at all.
constexpr std::string_view elevated_hint =
    "Ardentis 正以管理员身份运行，WebView2 在此情况下可能无法启动。请不要使用“以管理员身份运行”，"
    "直接启动 Ardentis：整改时它会自行请求管理员权限: ";

bool host_is_elevated() {
    return process::current_privilege() == process::Privilege::elevated;
}

// An elevated host would follow WEBVIEW2_* variables (another browser folder, extra browser
// arguments such as a debugging port) that any process of the user can set in HKCU\Environment.
void clear_webview2_variables() {
    std::vector<std::wstring> names;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            constexpr std::wstring_view prefix = L"WEBVIEW2_";
            if (text.size() > prefix.size() &&
                ::CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                                       static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL) {
                names.emplace_back(text.substr(0, text.find(L'=')));
            }
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const std::wstring& name : names) {
        ::SetEnvironmentVariableW(name.c_str(), nullptr);
    }
}

// The web view's creation failed: from an elevated host, the failure says what to do instead.
std::expected<void, std::string> with_elevation_hint(std::expected<void, std::string> made,
                                                     bool elevated) {
    if (made || !elevated) {
        return made;
    }
    return std::unexpected(std::string(elevated_hint) + made.error());
}

struct Library {
    HMODULE module = nullptr;
    ~Library() {
        if (module != nullptr) {
            ::FreeLibrary(module);
        }
    }
};

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using AvailableVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// Where no WebView2 Runtime is installed (Windows 10 LTSC images, a machine where it was removed)
// the environment cannot be made; asking first gives the user the reason and the remedy instead
// of a bare error code.
std::expected<void, std::string> check_runtime(HMODULE loader) {
    const auto available = reinterpret_cast<AvailableVersion>(reinterpret_cast<void*>(
        ::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    if (available == nullptr) {
        return failure("WebView2Loader.dll 不可用", HRESULT_FROM_WIN32(::GetLastError()));
    }
    CoTaskString version;
    HRESULT result = available(nullptr, &version.text);
    if (SUCCEEDED(result) && version.view().empty()) {
        result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    if (FAILED(result)) {
        return failure(
            "未找到 Microsoft Edge WebView2 Runtime，本程序的窗口需要它。请管理员安装"
            "“常青版” WebView2 Runtime（可在 Microsoft 官网的 Microsoft Edge "
            "WebView2 页面获取独立安装程序，也可用 Intune 等部署工具分发）",
            result);
    }
    return {};
}

// Held for the life of the program; the system releases it when the process ends, however it
// ends.
class SingleInstance {
  public:
    SingleInstance() : m_mutex(::CreateMutexW(nullptr, FALSE, instance_mutex)) {
        m_first = m_mutex == nullptr || ::GetLastError() != ERROR_ALREADY_EXISTS;
    }
    ~SingleInstance() {
        if (m_mutex != nullptr) {
            ::CloseHandle(m_mutex);
        }
    }
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    bool first() const { return m_first; }

  private:
    HANDLE m_mutex;
    bool m_first = true;
};

// A second start: the first program's window comes to the front, restored if minimised. The
// first may still be opening it, so it is looked for a little while.
bool show_first_instance() {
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

// The loader ships beside the program and is taken from there by its full path: a DLL of that name
// anywhere on the search path (the current directory included) must never stand in for it.
std::expected<CreateEnvironment, std::string> load_loader(Library& library) {
    const std::filesystem::path path =
        process::executable_path().value_or(std::filesystem::path()).parent_path() /
        L"WebView2Loader.dll";
    library.module = ::LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library.module == nullptr) {
        return failure("无法加载 WebView2Loader.dll", HRESULT_FROM_WIN32(::GetLastError()));
    }
    auto* function = reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
        ::GetProcAddress(library.module, "CreateCoreWebView2EnvironmentWithOptions")));
    if (function == nullptr) {
        return failure("WebView2Loader.dll 不可用", HRESULT_FROM_WIN32(::GetLastError()));
    }
    return function;
}

// The web view's profile lives in the user's local application data, in the application's own
// folder; nothing of the page is stored there.
std::expected<std::wstring, std::string> user_data_folder(std::string_view identifier) {
    wchar_t* local = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local);
    const CoTaskString owned{local};
    if (FAILED(result)) {
        return failure("找不到本地应用数据目录", result);
    }
    return std::wstring(owned.view()) + L"\\" + to_wide(identifier);
}

// Work posted from the command worker runs here, on the UI thread. A message-only window of its
// own outlives the main window, so answers still in flight when it closes are let go, not lost
// in a destroyed window's queue.
LRESULT CALLBACK task_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == run_task_message) {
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

const DpiFunctions& dpi_functions() {
    static const DpiFunctions functions = [] {
        DpiFunctions found;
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
    if (!::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) {
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &info.rcWork, 0);
    }
    return info.rcWork;
}

// The main window's state, which its window procedure reaches through the window's user data.
// It owns the window: `handle` is set as the window is created (WM_NCCREATE) and the window goes
// with this object at the latest.
struct MainWindow {
    MainWindow() = default;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;
    ~MainWindow() {
        if (handle != nullptr && ::IsWindow(handle)) {
            ::DestroyWindow(handle);
        }
    }

    const WindowConfig* config = nullptr;
    HWND handle = nullptr;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    // Asked before the window closes; false keeps it open.
    std::function<bool()> may_close;
    // Makes the web view afresh (recreate_message).
    std::function<void()> recreate;

    // Logical pixels to this window's physical ones.
    int scaled(int logical) const {
        return ::MulDiv(logical, static_cast<int>(dpi_of(handle)), default_dpi);
    }
    SIZE outer_size(int inner_width, int inner_height) const {
        RECT rect{0, 0, scaled(inner_width), scaled(inner_height)};
        const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(handle, GWL_STYLE));
        const DWORD ex_style = static_cast<DWORD>(::GetWindowLongPtrW(handle, GWL_EXSTYLE));
        if (const auto adjust = dpi_functions().adjust_window_rect; adjust != nullptr) {
            adjust(&rect, style, FALSE, ex_style, dpi_of(handle));
        } else {
            ::AdjustWindowRectEx(&rect, style, FALSE, ex_style);
        }
        return {rect.right - rect.left, rect.bottom - rect.top};
    }
    // An outer size no larger than the work area: a configured size made for a large screen
    // must not put the window's bottom under the taskbar of a small one.
    SIZE fitted(SIZE outer) const {
        const RECT area = work_area_of(handle);
        return {std::min(outer.cx, area.right - area.left),
                std::min(outer.cy, area.bottom - area.top)};
    }
    bool fits(SIZE outer) const {
        const SIZE within = fitted(outer);
        return within.cx == outer.cx && within.cy == outer.cy;
    }
    void fit_view() {
        if (controller) {
            RECT bounds;
            ::GetClientRect(handle, &bounds);
            controller->put_Bounds(bounds);
        }
    }
};

LRESULT CALLBACK window_procedure(HWND handle, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(handle, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<MainWindow*>(create->lpCreateParams)->handle = handle;
    }
    auto* window = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(handle, GWLP_USERDATA));
    if (window == nullptr) {
        return ::DefWindowProcW(handle, message, wparam, lparam);
    }
    switch (message) {
        case WM_GETMINMAXINFO: {
            const WindowConfig& config = *window->config;
            if (config.min_width > 0 || config.min_height > 0) {
                const SIZE minimum =
                    window->fitted(window->outer_size(config.min_width, config.min_height));
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                info->ptMinTrackSize = {minimum.cx, minimum.cy};
            }
            return 0;
        }
        case WM_DPICHANGED: {
            // Moved to a monitor of another scale: take the size the system proposes for it.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(handle, nullptr, suggested->left, suggested->top,
                           suggested->right - suggested->left, suggested->bottom - suggested->top,
                           SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            window->fit_view();
            return 0;
        case WM_MOVE:
            // The web view places its own pop-ups (a select's list, tooltips) by the window's
            // position.
            if (window->controller) {
                window->controller->NotifyParentWindowPositionChanged();
            }
            return 0;
        case WM_SETFOCUS:
            if (window->controller) {
                window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            }
            return 0;
        case WM_CLOSE:
            if (window->may_close && !window->may_close()) {
                return 0;
            }
            ::DestroyWindow(handle);
            return 0;
        case recreate_message:
            if (window->recreate) {
                window->recreate();
            }
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(handle, message, wparam, lparam);
    }
}

class WindowClass {
  public:
    explicit WindowClass(const WNDCLASSEXW& description)
        : m_instance(description.hInstance),
          m_name(description.lpszClassName),
          m_atom(::RegisterClassExW(&description)) {}
    ~WindowClass() {
        if (m_atom != 0) {
            ::UnregisterClassW(m_name, m_instance);
        }
    }
    WindowClass(const WindowClass&) = delete;
    WindowClass& operator=(const WindowClass&) = delete;
    explicit operator bool() const { return m_atom != 0; }

  private:
    HINSTANCE m_instance;
    const wchar_t* m_name;
    ATOM m_atom;
};

struct WindowHandle {
    HWND handle = nullptr;
    ~WindowHandle() {
        if (handle != nullptr && ::IsWindow(handle)) {
            ::DestroyWindow(handle);
        }
    }
};

bool is_own_origin(std::wstring_view uri) {
    return uri.starts_with(origin) || uri == origin.substr(0, origin.size() - 1) ||
           uri == L"about:blank";
}

std::wstring path_of(std::wstring_view uri) {
    std::wstring_view rest = uri.substr(origin.size() - 1);
    rest = rest.substr(0, rest.find_first_of(L"?#"));
    return std::wstring(rest.empty() ? L"/" : rest);
}

HRESULT answer_request(const AppContext& context, ICoreWebView2Environment* environment,
                       ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (const HRESULT result = args->get_Request(request.ReleaseAndGetAddressOf());
        FAILED(result)) {
        return result;
    }
    CoTaskString uri;
    if (const HRESULT result = request->get_Uri(&uri.text); FAILED(result)) {
        return result;
    }
    if (!uri.view().starts_with(origin)) {
        return S_OK;
    }
    auto asset = resolve_asset(context.assets, to_utf8(path_of(uri.view())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT result;
    if (asset) {
        ComPtr<IStream> content;
        content.Attach(
            ::SHCreateMemStream(asset->bytes.data(), static_cast<UINT>(asset->bytes.size())));
        if (!content) {
            return E_OUTOFMEMORY;
        }
        // A module script served without a JavaScript media type would not run.
        const std::wstring headers = L"Content-Type: " + to_wide(asset->media_type);
        result = environment->CreateWebResourceResponse(content.Get(), 200, L"OK", headers.c_str(),
                                                        response.ReleaseAndGetAddressOf());
    } else {
        result = environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"",
                                                        response.ReleaseAndGetAddressOf());
    }
    if (FAILED(result)) {
        return result;
    }
    return args->put_Response(response.Get());
}

class Shell {
  public:
    Shell(const AppContext& context, CommandHandler handler)
        : m_context(context), m_handler(std::move(handler)) {}

    std::expected<void, std::string> run() {
        if (!m_instance.first()) {
            if (!show_first_instance()) {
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
        auto create_environment = load_loader(m_loader);
        if (!create_environment) {
            return std::unexpected(create_environment.error());
        }
        if (auto runtime = check_runtime(m_loader.module); !runtime) {
            return runtime;
        }
        m_create_environment = *create_environment;
        auto folder = user_data_folder(m_context.identifier);
        if (!folder) {
            return std::unexpected(folder.error());
        }
        m_folder = std::move(*folder);
        const bool elevated = host_is_elevated();
        if (elevated) {
            clear_webview2_variables();
        }
        if (auto created = create_environment_with(m_create_environment, m_folder); !created) {
            return with_elevation_hint(std::move(created), elevated);
        }
        if (m_quit) {
            return {};
        }
        if (auto opened = open_windows(); !opened) {
            return with_elevation_hint(std::move(opened), elevated);
        }
        // Closed before it was ready: an ordinary end, as after any other close.
        if (m_quit) {
            close();
            return {};
        }
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        close();
        if (m_lost) {
            return std::unexpected(*m_lost);
        }
        return {};
    }

  private:
    std::expected<void, std::string> create_environment_with(CreateEnvironment create,
                                                             const std::wstring& folder) {
        auto created = create_pumped<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     ICoreWebView2Environment>(
            [&](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
                return create(nullptr, folder.c_str(), nullptr, completed);
            });
        if (created.quit) {
            m_quit = true;
            return {};
        }
        if (FAILED(created.result)) {
            return std::unexpected(describe(created.result));
        }
        m_environment = std::move(created.object);
        return {};
    }

    std::expected<void, std::string> open_windows() {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW tasks{};
        tasks.cbSize = sizeof tasks;
        tasks.lpfnWndProc = task_window_procedure;
        tasks.hInstance = instance;
        tasks.lpszClassName = task_window_class;
        m_task_class.emplace(tasks);
        m_task_window.handle = ::CreateWindowExW(0, task_window_class, L"", 0, 0, 0, 0, 0,
                                                 HWND_MESSAGE, nullptr, instance, nullptr);
        if (!*m_task_class || m_task_window.handle == nullptr) {
            return failure("无法创建窗口", HRESULT_FROM_WIN32(::GetLastError()));
        }

        WNDCLASSEXW main{};
        main.cbSize = sizeof main;
        main.lpfnWndProc = window_procedure;
        main.hInstance = instance;
        main.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        main.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        main.lpszClassName = window_class;
        main.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(icon_resource),
                                                     IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                                                     ::GetSystemMetrics(SM_CYICON), 0));
        main.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(icon_resource),
                                                       IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                       ::GetSystemMetrics(SM_CYSMICON), 0));
        m_window_class.emplace(main);
        if (!*m_window_class) {
            return failure("无法创建窗口", HRESULT_FROM_WIN32(::GetLastError()));
        }

        // One bridge for the program's life: the web view may be made afresh under it.
        m_bridge = std::make_unique<Bridge>(
            m_handler,
            [window = m_task_window.handle](UiTask task) {
                auto* posted = new UiTask(std::move(task));
                if (!::PostMessageW(window, run_task_message, 0,
                                    reinterpret_cast<LPARAM>(posted))) {
                    delete posted;
                }
            },
            [this](std::uint64_t id, bool resolved, const std::string& payload) {
                if (m_window.view) {
                    m_window.view->PostWebMessageAsJson(
                        to_wide(settle_message(id, resolved, payload)).c_str());
                }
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
            if (auto made = open_window(config); !made || m_quit) {
                return made;
            }
        }
        if (opened == 0) {
            return std::unexpected("没有要打开的窗口 (no window to open)");
        }
        return {};
    }

    std::expected<void, std::string> open_window(const WindowConfig& config) {
        m_window.config = &config;
        m_window.may_close = [this] { return may_close(); };
        m_window.recreate = [this] { recreate(); };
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
        const std::wstring title = to_wide(config.title);
        // The system picks the place; the size follows once the window knows its monitor's DPI.
        if (::CreateWindowExW(ex_style, window_class, title.c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              ::GetModuleHandleW(nullptr), &m_window) == nullptr) {
            return failure("无法创建窗口", HRESULT_FROM_WIN32(::GetLastError()));
        }
        if (!config.closable) {
            ::EnableMenuItem(::GetSystemMenu(m_window.handle, FALSE), SC_CLOSE,
                             MF_BYCOMMAND | MF_GRAYED);
        }
        const bool maximized = place(config);
        if (config.visible) {
            ::ShowWindow(m_window.handle, maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
            ::UpdateWindow(m_window.handle);
            if (config.focus) {
                ::SetForegroundWindow(m_window.handle);
            }
        }
        return attach_web_view(config);
    }

    // Sizes the window as configured where that fits its monitor's work area, else to the work
    // area; true when it should open maximised (asked for, or too large to fit).
    bool place(const WindowConfig& config) {
        const SIZE wanted = m_window.outer_size(config.width, config.height);
        const SIZE outer = m_window.fitted(wanted);
        const RECT area = work_area_of(m_window.handle);
        RECT now{};
        ::GetWindowRect(m_window.handle, &now);
        const int x = std::clamp<LONG>(now.left, area.left, area.right - outer.cx);
        const int y = std::clamp<LONG>(now.top, area.top, area.bottom - outer.cy);
        ::SetWindowPos(m_window.handle, nullptr, x, y, outer.cx, outer.cy,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        return config.maximized || config.fullscreen ||
               (config.maximizable && config.resizable && !m_window.fits(wanted));
    }

    // The controller and web view in the main window, set up and showing the page.
    std::expected<void, std::string> attach_web_view(const WindowConfig& config) {
        auto created = create_pumped<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     ICoreWebView2Controller>(
            [&](ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* completed) {
                return m_environment->CreateCoreWebView2Controller(m_window.handle, completed);
            });
        if (created.quit) {
            m_quit = true;
            return {};
        }
        if (FAILED(created.result)) {
            return failure("无法创建 WebView2 控件", created.result);
        }
        m_window.controller = std::move(created.object);
        if (const HRESULT result =
                m_window.controller->get_CoreWebView2(m_window.view.ReleaseAndGetAddressOf());
            FAILED(result)) {
            return failure("无法创建 WebView2 控件", result);
        }
        if (const HRESULT result = configure(config); FAILED(result)) {
            return failure("无法设置 WebView2", result);
        }
        m_window.fit_view();
        m_window.controller->put_IsVisible(TRUE);
        if (config.focus) {
            m_window.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
        const std::wstring url = std::wstring(origin) + to_wide(config.url);
        if (const HRESULT result = m_window.view->Navigate(url.c_str()); FAILED(result)) {
            return failure("无法打开页面", result);
        }
        return {};
    }

    // Requests from every source (the page, its frames, workers) reach the handler where the
    // runtime can say so (ICoreWebView2_22); older runtimes know the document's own only.
    HRESULT filter_requests(ICoreWebView2* view) {
        const std::wstring filter = std::wstring(origin) + L"*";
        ComPtr<ICoreWebView2_22> sources;
        if (SUCCEEDED(view->QueryInterface(IID_ICoreWebView2_22,
                                           reinterpret_cast<void**>(sources.GetAddressOf()))) &&
            sources) {
            return sources->AddWebResourceRequestedFilterWithRequestSourceKinds(
                filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
        }
        return view->AddWebResourceRequestedFilter(filter.c_str(),
                                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }

    HRESULT configure(const WindowConfig& config) {
        ICoreWebView2* view = m_window.view.Get();
        ComPtr<ICoreWebView2Settings> settings;
        if (const HRESULT result = view->get_Settings(settings.ReleaseAndGetAddressOf());
            FAILED(result)) {
            return result;
        }
        settings->put_IsScriptEnabled(config.javascript ? TRUE : FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_IsZoomControlEnabled(config.zoom_hotkeys ? TRUE : FALSE);

        const std::function<HRESULT()> steps[] = {
            [&] {
                return view->AddScriptToExecuteOnDocumentCreated(
                    to_wide(channel_script(ChannelTransport::webview2)).c_str(), nullptr);
            },
            [&] {
                return subscribe<IID_ICoreWebView2WebMessageReceivedEventHandler>(
                    view, &ICoreWebView2::add_WebMessageReceived,
                    [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                        return web_message_received(args);
                    });
            },
            [&] { return filter_requests(view); },
            [&] {
                return subscribe<IID_ICoreWebView2WebResourceRequestedEventHandler>(
                    view, &ICoreWebView2::add_WebResourceRequested,
                    [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                        return answer_request(m_context, m_environment.Get(), args);
                    });
            },
            [&] {
                return subscribe<IID_ICoreWebView2NavigationStartingEventHandler>(
                    view, &ICoreWebView2::add_NavigationStarting,
                    [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                        return navigation_starting(args);
                    });
            },
            [&] {
                return subscribe<IID_ICoreWebView2ContentLoadingEventHandler>(
                    view, &ICoreWebView2::add_ContentLoading,
                    [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                        m_bridge->page_replaced();
                        return S_OK;
                    });
            },
            [&] {
                return subscribe<IID_ICoreWebView2ProcessFailedEventHandler>(
                    view, &ICoreWebView2::add_ProcessFailed,
                    [this](ICoreWebView2* failed, ICoreWebView2ProcessFailedEventArgs* args) {
                        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
                        if (SUCCEEDED(args->get_ProcessFailedKind(&kind))) {
                            process_failed(failed, kind);
                        }
                        return S_OK;
                    });
            },
            // Handled without a new window: window.open gets nothing, no browser window appears.
            [&] {
                return subscribe<IID_ICoreWebView2NewWindowRequestedEventHandler>(
                    view, &ICoreWebView2::add_NewWindowRequested,
                    [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                        return args->put_Handled(TRUE);
                    });
            },
        };
        for (const auto& step : steps) {
            if (const HRESULT result = step(); FAILED(result)) {
                return result;
            }
        }
        return S_OK;
    }

    HRESULT web_message_received(ICoreWebView2WebMessageReceivedEventArgs* args) {
        CoTaskString source;
        CoTaskString text;
        // Only our own page may send commands, and only as text.
        if (FAILED(args->get_Source(&source.text)) || !source.view().starts_with(origin) ||
            FAILED(args->TryGetWebMessageAsString(&text.text))) {
            return S_OK;
        }
        if (auto received = m_bridge->receive(to_utf8(text.view())); !received) {
            ::OutputDebugStringW(
                to_wide("ignoring a malformed command message: " + received.error()).c_str());
        }
        return S_OK;
    }

    // The window shows the application and nothing else: a stray link or a dropped file must
    // not take it elsewhere. Calls of the outgoing document are dropped from the moment a
    // navigation starts; anything the new document sends once its content loads is its own.
    HRESULT navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
        CoTaskString uri;
        if (FAILED(args->get_Uri(&uri.text)) || !is_own_origin(uri.view())) {
            return args->put_Cancel(TRUE);
        }
        m_bridge->page_replaced();
        return S_OK;
    }

    // A process of the web view died (a GPU reset, an antivirus, memory). The page's calls then in
    // flight have no caller any more: their answers are dropped, and the page starts afresh.
    void process_failed(ICoreWebView2* failed, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        if (failed != m_window.view.Get()) {
            return;  // a web view already replaced
        }
        switch (kind) {
            case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
                // The web view is gone for good; a new environment and controller replace it,
                // made once this event has returned.
                m_bridge->page_replaced();
                ::PostMessageW(m_window.handle, recreate_message, 0, 0);
                break;
            case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
                // Edge's error page would stay: the page is loaded again instead.
                m_bridge->page_replaced();
                m_window.view->Reload();
                break;
            case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
                // It may yet recover (a long script); the user decides.
                if (::MessageBoxW(m_window.handle, L"页面没有响应。要重新加载页面吗？", L"Ardentis",
                                  MB_YESNO | MB_ICONWARNING) == IDYES &&
                    m_window.view) {
                    m_bridge->page_replaced();
                    m_window.view->Reload();
                }
                break;
            default:
                // Helper processes (GPU, utilities) the runtime restarts by itself.
                break;
        }
    }

    void recreate() {
        if (m_window.controller) {
            m_window.controller->Close();
        }
        m_window.view.Reset();
        m_window.controller.Reset();
        m_environment.Reset();
        m_bridge->page_replaced();
        auto made = create_environment_with(m_create_environment, m_folder);
        if (made && !m_quit) {
            made = attach_web_view(*m_window.config);
        }
        if (m_quit) {
            // The loop's quit message was taken by the wait; the main loop needs it too.
            ::PostQuitMessage(0);
            return;
        }
        if (!made) {
            // Without a web view the window is an empty frame: the program ends and says why.
            m_lost = "WebView2 浏览器进程已退出，且无法重新创建: " + made.error();
            ::DestroyWindow(m_window.handle);
        }
    }

    bool may_close() {
        // Closing the window does not stop a command that changes the machine, so the user is
        // told before the window goes.
        if (!m_bridge || !contract::changes_machine(m_bridge->running_command())) {
            return true;
        }
        return ::MessageBoxW(m_window.handle,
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
        if (m_window.controller) {
            m_window.controller->Close();
        }
        m_window.view.Reset();
        m_window.controller.Reset();
        if (m_bridge) {
            m_bridge->close();
        }
        // Answers posted before the worker stopped are let go with the page.
        MSG message;
        while (::PeekMessageW(&message, m_task_window.handle, 0, 0, PM_REMOVE)) {
            ::DispatchMessageW(&message);
        }
    }

    const AppContext& m_context;
    CommandHandler m_handler;
    SingleInstance m_instance;
    ComApartment m_com;
    Library m_loader;
    CreateEnvironment m_create_environment = nullptr;
    std::wstring m_folder;
    ComPtr<ICoreWebView2Environment> m_environment;
    std::optional<WindowClass> m_task_class;
    std::optional<WindowClass> m_window_class;
    WindowHandle m_task_window;
    MainWindow m_window;
    std::unique_ptr<Bridge> m_bridge;
    std::optional<std::string> m_lost;
    bool m_quit = false;
};

}  // namespace

std::expected<void, std::string> run_shell(const AppContext& context, CommandHandler handler) {
    Shell shell(context, std::move(handler));
    auto ran = shell.run();
    return ran;
}

}  // namespace ardentis
