/*
 * Loads the WebView2 runtime, hosts one web view in the main window, answers the page's requests
 * from the embedded assets and passes messages between the page and the Bridge. The calls build on
 * one another: load_runtime stores the factory that open_environment calls, and attach needs the
 * environment that results. Both creation steps wait in create_pumped, which can end because the
 * program is quitting; they then set m_quit and return success, so callers test quit() as well as
 * the error. After the browser process dies, recreate repeats both steps with the folder, window,
 * configuration and bridge kept from the first run.
 */
#include "shell/webview_webview2.hpp"

#include "runner/process.hpp"
#include "shell/channel.hpp"
#include "shell/hresult_win32.hpp"
#include "win32/co_task_string.hpp"
#include "win32/error.hpp"
#include "win32/text.hpp"

#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cwchar>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

namespace ardentis::win32_shell {

namespace {

using com::ComPtr;
using com::create_pumped;
using com::subscribe;
using win32::CoTaskString;
using win32::to_utf8;
using win32::to_wide;

// Served over plain HTTP: the origin's requests never leave the program, and Chromium treats a
// ".localhost" host as a secure context all the same.
constexpr std::wstring_view origin = L"http://ardentis.localhost/";

// WebView2 runs its browser as the interactive user whatever the host's token: started with
// "Run as administrator" (above all with another account's password) the host often cannot
// make its web view at all.
constexpr std::string_view elevated_hint =
    "Ardentis 正以管理员身份运行，WebView2 在此情况下可能无法启动。请不要使用“以管理员身份运行”，"
    "直接启动 Ardentis：整改时它会自行请求管理员权限: ";

// The prefix test includes the origin's final slash, so a longer host name that merely begins the
// same way does not match. The form without the slash is accepted only as the whole address, for
// the same reason.
bool is_own_origin(std::wstring_view uri) {
    return uri.starts_with(origin) || uri == origin.substr(0, origin.size() - 1) ||
           uri == L"about:blank";
}

// Needs an address that starts with the origin, which the caller checks first. The cut begins at
// the origin's last character, so the path keeps its leading slash: "index.html?v=2" after the
// origin gives "/index.html", and the bare origin gives "/".
std::wstring path_of(std::wstring_view uri) {
    std::wstring_view rest = uri.substr(origin.size() - 1);
    rest = rest.substr(0, rest.find_first_of(L"?#"));
    return std::wstring(rest.empty() ? L"/" : rest);
}

// Runs for each request the filter lets through. A failed call returns its HRESULT at once, with
// no response set; an asset that cannot be found is no such failure and gets a 404 response.
HRESULT answer_request(const AppContext& context, ICoreWebView2Environment* environment,
                       ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (const HRESULT result = args->get_Request(request.ReleaseAndGetAddressOf());
        FAILED(result)) {
        return result;
    }
    CoTaskString uri;
    if (const HRESULT result = request->get_Uri(uri.out()); FAILED(result)) {
        return result;
    }
    // Returning success without a response leaves the request to WebView2's ordinary handling.
    if (!uri.view().starts_with(origin)) {
        return S_OK;
    }
    auto asset = resolve_asset(context.assets, to_utf8(path_of(uri.view())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT result;
    if (asset) {
        ComPtr<IStream> content;
        // SHCreateMemStream copies the bytes, so the stream stays valid after the asset is
        // destroyed at the end of this call. It returns a reference the caller owns, which Attach
        // takes over without adding another.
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
        // A missing asset is answered here too: with no response set, WebView2 would try to fetch
        // the address itself.
        result = environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"",
                                                        response.ReleaseAndGetAddressOf());
    }
    if (FAILED(result)) {
        return result;
    }
    return args->put_Response(response.Get());
}

// Requests from every source (the page, its frames, workers) reach the handler where the
// runtime can say so (ICoreWebView2_22); older runtimes know the document's own only.
HRESULT filter_requests(ICoreWebView2* view) {
    // WebResourceRequested is raised only for addresses that match a registered filter, so without
    // this step the handler added in configure() would never run.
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

}  // namespace

// Only composes the path, one folder per identifier under the user's local application data;
// nothing is created here.
std::expected<std::wstring, std::string> user_data_folder(std::string_view identifier) {
    CoTaskString local;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, local.out());
    if (FAILED(result)) {
        return failure("找不到本地应用数据目录", result);
    }
    return std::wstring(local.view()) + L"\\" + to_wide(identifier);
}

bool host_is_elevated() {
    return process::current_privilege() == process::Privilege::elevated;
}

// Must run before the environment is made, because WebView2 takes overrides of its settings from
// these variables at that point. It changes this process's environment only.
void clear_webview2_variables() {
    std::vector<std::wstring> names;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        // The block is a run of null-terminated strings closed by an empty one, so each step skips
        // the text and its terminator.
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            constexpr std::wstring_view prefix = L"WEBVIEW2_";
            // The length test comes first so that the comparison, which is given the prefix's
            // length for both sides, never reads past a short entry. Case is ignored, as Windows
            // does for variable names.
            if (text.size() > prefix.size() &&
                ::CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                                       static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL) {
                // Keeps the part before the equals sign: "WebView2_X=1" yields "WebView2_X". The
                // name is copied because the block is freed before the removals.
                names.emplace_back(text.substr(0, text.find(L'=')));
            }
        }
        ::FreeEnvironmentStringsW(block);
    }
    // A null value deletes the variable, where an empty string would not be the same request.
    for (const std::wstring& name : names) {
        ::SetEnvironmentVariableW(name.c_str(), nullptr);
    }
}

// Passes a success, or any failure of a host that is not elevated, through unchanged. Otherwise
// the hint goes in front of the original error, which stays readable after its colon.
std::expected<void, std::string> with_elevation_hint(std::expected<void, std::string> made,
                                                     bool elevated) {
    if (made || !elevated) {
        return made;
    }
    return std::unexpected(std::string(elevated_hint) + made.error());
}

std::expected<void, std::string> WebView::load_runtime() {
    // The loader is looked for in the program's own directory; if the executable's path cannot be
    // found, an empty path is passed on.
    auto loader = win32::WebView2Loader::load(
        process::executable_path().value_or(std::filesystem::path()).parent_path());
    if (!loader) {
        return failure("无法加载 WebView2Loader.dll", HRESULT_FROM_WIN32(loader.error()));
    }
    // Kept in a member because the factory obtained from it is called again whenever the
    // environment has to be remade, long after this method returns.
    m_loader.emplace(std::move(*loader));
    const auto create = m_loader->environment_factory();
    if (!create) {
        return failure("WebView2Loader.dll 不可用", HRESULT_FROM_WIN32(create.error()));
    }
    const auto runtime = m_loader->available_runtime();
    if (!runtime) {
        return failure("WebView2Loader.dll 不可用", HRESULT_FROM_WIN32(runtime.error()));
    }
    HRESULT result = runtime->result;
    // A call that succeeds but names no version also means that no runtime was found, so it is
    // turned into an error and takes the same path as a failure.
    if (SUCCEEDED(result) && runtime->version.empty()) {
        result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    if (FAILED(result)) {
        return failure("未找到 Microsoft Edge WebView2 Runtime，本程序的窗口需要它。" +
                           std::string(win32::install_webview2_runtime),
                       result);
    }
    m_create_environment = *create;
    return {};
}

// The folder is stored, not just passed on, since recreate() makes the next environment with the
// same one.
std::expected<void, std::string> WebView::open_environment(std::wstring folder) {
    m_folder = std::move(folder);
    return make_environment();
}

std::expected<void, std::string> WebView::make_environment() {
    auto created = create_pumped<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 ICoreWebView2Environment>(
        [&](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
            // The first null selects the installed runtime rather than a fixed browser folder, the
            // second the default options.
            return m_create_environment(nullptr, m_folder.c_str(), nullptr, completed);
        });
    // Tested before the result, because a wait cut short by a quit has no environment to report.
    // m_environment stays empty here, so no controller may be made after this return.
    if (created.quit) {
        m_quit = true;
        return {};
    }
    if (FAILED(created.result)) {
        return std::unexpected(win32::describe_hresult(created.result));
    }
    m_environment = std::move(created.object);
    return {};
}

// Only addresses are kept, so the window, the configuration and the bridge must outlive this
// view's use of them: event handlers and recreate() go back to them later.
std::expected<void, std::string> WebView::attach(MainWindow& window, const WindowConfig& config,
                                                 Bridge& bridge) {
    m_window = &window;
    m_config = &config;
    m_bridge = &bridge;
    return make_controller();
}

// Used for the first view and for each replacement. Everything in configure() must be in place
// before Navigate, or the first document could load without its channel script and its requests
// could go unanswered.
std::expected<void, std::string> WebView::make_controller() {
    const WindowConfig& config = *m_config;
    auto created = create_pumped<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                 ICoreWebView2Controller>(
        [&](ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* completed) {
            return m_environment->CreateCoreWebView2Controller(m_window->handle(), completed);
        });
    if (created.quit) {
        m_quit = true;
        return {};
    }
    if (FAILED(created.result)) {
        return failure("无法创建 WebView2 控件", created.result);
    }
    m_controller = std::move(created.object);
    if (const HRESULT result = m_controller->get_CoreWebView2(m_view.ReleaseAndGetAddressOf());
        FAILED(result)) {
        return failure("无法创建 WebView2 控件", result);
    }
    if (const HRESULT result = configure(config); FAILED(result)) {
        return failure("无法设置 WebView2", result);
    }
    // fit() does nothing while m_controller is empty, so any resize during the wait above was
    // missed; the current size is taken now.
    fit();
    m_controller->put_IsVisible(TRUE);
    if (config.focus) {
        m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    const std::wstring url = std::wstring(origin) + to_wide(config.url);
    if (const HRESULT result = m_view->Navigate(url.c_str()); FAILED(result)) {
        return failure("无法打开页面", result);
    }
    return {};
}

HRESULT WebView::configure(const WindowConfig& config) {
    ICoreWebView2* view = m_view.Get();
    ComPtr<ICoreWebView2Settings> settings;
    if (const HRESULT result = view->get_Settings(settings.ReleaseAndGetAddressOf());
        FAILED(result)) {
        return result;
    }
    settings->put_IsScriptEnabled(config.javascript ? TRUE : FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsZoomControlEnabled(config.zoom_hotkeys ? TRUE : FALSE);

    // The steps run in this order and the first failure ends the set-up, its HRESULT going back to
    // make_controller(). The step lambdas may refer to locals, as they run before this method
    // returns; the event handlers inside them run later and so capture only this.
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
                    // The outgoing document can still send calls between the start of a navigation
                    // and this event, so the drop made in navigation_starting() is repeated here.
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

// Stricter than the navigation check: a blank page may be shown, but its messages are dropped. A
// message that is not a string fails the last test and is ignored as well. All of these return
// success, since a bad message is no failure of the handler.
HRESULT WebView::web_message_received(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoTaskString source;
    CoTaskString text;
    // Only our own page may send commands, and only as text.
    if (FAILED(args->get_Source(source.out())) || !source.view().starts_with(origin) ||
        FAILED(args->TryGetWebMessageAsString(text.out()))) {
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
HRESULT WebView::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    // An address that cannot be read is cancelled like a foreign one.
    CoTaskString uri;
    if (FAILED(args->get_Uri(uri.out())) || !is_own_origin(uri.view())) {
        return args->put_Cancel(TRUE);
    }
    // Reached only when the navigation goes ahead. A cancelled one leaves the current page in
    // place, and its calls must still get their answers.
    m_bridge->page_replaced();
    return S_OK;
}

// A process of the web view died (a GPU reset, an antivirus, memory). The page's calls then in
// flight have no caller any more: their answers are dropped, and the page starts afresh.
void WebView::process_failed(ICoreWebView2* failed, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    if (failed != m_view.Get()) {
        return;  // a web view already replaced
    }
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            // The web view is gone for good; a new environment and controller replace it,
            // made once this event has returned.
            m_bridge->page_replaced();
            // Posted rather than called directly, because recreate() closes the controller whose
            // event is being handled here.
            m_window->post_remake();
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            // Edge's error page would stay: the page is loaded again instead.
            m_bridge->page_replaced();
            m_view->Reload();
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            // It may yet recover (a long script); the user decides.
            if (::MessageBoxW(m_window->handle(), L"页面没有响应。要重新加载页面吗？", L"Ardentis",
                              MB_YESNO | MB_ICONWARNING) == IDYES &&
                m_view) {
                // The message box runs its own message loop, in which the view may have been
                // closed or replaced; that is why m_view is tested after the answer. Calls are
                // dropped only once the user agrees, so a page that recovers still gets its
                // results.
                m_bridge->page_replaced();
                m_view->Reload();
            }
            break;
        default:
            // Helper processes (GPU, utilities) the runtime restarts by itself.
            break;
    }
}

// The window can send its events before the controller exists, while it is being remade and after
// close(); the test turns those into no-ops.
void WebView::fit() {
    if (m_controller) {
        m_controller->put_Bounds(m_window->client_area());
    }
}

// WebView2 cannot see the parent window move, and needs to be told so that it can place its own
// popups and menus correctly.
void WebView::parent_moved() {
    if (m_controller) {
        m_controller->NotifyParentWindowPositionChanged();
    }
}

void WebView::focus() {
    if (m_controller) {
        m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
}

// Releases the old objects first, so that settle() and the window's events find nothing to act on
// while the waits below handle messages.
void WebView::recreate() {
    if (m_controller) {
        m_controller->Close();
    }
    m_view.Reset();
    m_controller.Reset();
    m_environment.Reset();
    m_bridge->page_replaced();
    auto made = make_environment();
    // Success alone is not enough: after a quit make_environment() also returns success but leaves
    // m_environment empty, and make_controller() would call through it.
    if (made && !m_quit) {
        made = make_controller();
    }
    if (m_quit) {
        // The loop's quit message was taken by the wait; the main loop needs it too.
        ::PostQuitMessage(0);
        return;
    }
    if (!made) {
        // Without a web view the window is an empty frame: the program ends and says why.
        m_lost = "WebView2 浏览器进程已退出，且无法重新创建: " + made.error();
        // m_lost is set before the window goes, because run() reads it once the message loop has
        // ended and returns it as the program's error.
        m_window->destroy();
    }
}

// An answer that arrives while there is no view, during a remake or after close(), is dropped.
void WebView::settle(std::uint64_t id, bool resolved, const std::string& payload) {
    if (m_view) {
        m_view->PostWebMessageAsJson(to_wide(settle_message(id, resolved, payload)).c_str());
    }
}

// Close() ends the view at once instead of waiting for the last reference to go. A second call
// finds the pointers empty and does nothing.
void WebView::close() {
    if (m_controller) {
        m_controller->Close();
    }
    m_view.Reset();
    m_controller.Reset();
}

}  // namespace ardentis::win32_shell
