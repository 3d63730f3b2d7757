// A stand-in for the WebView2 runtime, for the Windows tests only: Wine has no WebView2, so this
// WebView2Loader.dll exports the same creation function and implements just enough of the
// environment, controller and web view to drive the program the way the runtime would. It is
// never shipped or installed.
//
// ARDENTIS_WEBVIEW2_SCENARIO names a JSON file: {"record": PATH, "steps": [STEP, ...]}, and
// optionally "controllerDelayMs", how long the controller takes to be made, "runtime": false,
// a machine without the runtime (GetAvailableCoreWebView2BrowserVersionString fails as the
// SDK's loader does), and "webView22": true, a runtime whose web view has ICoreWebView2_22 (else
// it answers for ICoreWebView2 alone, as an old runtime does), and "environmentResult": an HRESULT
// (as a signed number) that the environment's creation fails with. Once the program has navigated,
// the steps run in order on the program's UI thread, on the newest web view it made:
//   {"request": URI}                 the page asks the application origin for URI
//   {"message": TEXT}                the page posts TEXT (chrome.webview.postMessage)
//   {"navigate": URI}                a navigation starts; if the program lets it, the new document
//                                    starts loading
//   {"newWindow": URI}               the page asks for a new window
//   {"waitPosted": N}                waits until the program has posted N web messages in all
//   {"waitNavigated": N}             waits until the program has navigated N times in all
//   {"sleep": MS}                    waits MS milliseconds
//   {"close": true}                  closes the program's window as its close button would
//   {"processFailed": KIND}          a process of the web view failed (COREWEBVIEW2_PROCESS_
//                                    FAILED_KIND: 0 browser exited, 1 renderer exited, 2
//                                    renderer unresponsive)
//   {"dialog": "yes"|"no"}           answers the message box the program shows, recording its
//                                    text; records that there was none otherwise
// Everything seen is appended to the record file, one JSON object a line, flushed at once, so a
// test can read it whatever becomes of the program.
#include "webview2_bases.hpp"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Converts a NUL-terminated wide string; null and empty both give an empty result, so callers can
// pass optional arguments straight through.
std::string to_utf8(const wchar_t* text) {
    if (text == nullptr || *text == 0) {
        return {};
    }
    // A length of -1 makes the API count the terminator too, so size is one more than the text
    // needs. A single "é" gives 3, two bytes and the NUL, and the resize below drops the NUL to
    // leave 2.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

// Works from an explicit length, so no terminator is counted and nothing has to be trimmed
// afterwards. For empty input the API reports 0 and the result is an empty string.
std::wstring to_wide(const std::string& text) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// COM string results are allocated with the task allocator because the caller releases them with
// CoTaskMemFree. The extra character carries the terminator: "ab" takes 3 wide characters, 6 bytes
// on Windows.
wchar_t* co_task_copy(const std::wstring& text) {
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
    return copy;
}

std::string environment_variable(const wchar_t* name) {
    wchar_t buffer[4096];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
    // The call returns 0 for a missing variable, the length without the terminator on success, and
    // the size it needs when the buffer is too small. Requiring less than 4096 therefore turns a
    // value that does not fit into an empty string instead of reading a buffer that was not
    // filled.
    return length > 0 && length < 4096 ? to_utf8(buffer) : std::string();
}

std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned so that values from 0x80 up do not become negative and index
    // before the digits. 0xAF gives digits[10] and digits[15], "af".
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads and parses the scenario once, on first use; later changes to the file are not seen. The
// reference stays valid for the life of the process.
const json& scenario() {
    static const json read = [] {
        std::ifstream in(
            std::filesystem::path(to_wide(environment_variable(L"ARDENTIS_WEBVIEW2_SCENARIO"))));
        const json found = json::parse(in, nullptr, false);
        // Parsing is told not to throw, so an absent or malformed file gives a discarded value
        // here. Replacing whatever is not an object with an empty one matters because value()
        // throws on other types; callers then simply get their defaults.
        return found.is_object() ? found : json::object();
    }();
    return read;
}

// Appends one event as a single line; without a "record" path in the scenario it does nothing. The
// path is looked up once and kept.
void record(const json& event) {
    static const std::string path = scenario().value("record", std::string());
    if (path.empty()) {
        return;
    }
    // The file is opened and closed for every event, which is what puts each line on disk before
    // the program goes on. Binary mode keeps the line end a bare '\n', and the replace handler
    // stops text that is not valid UTF-8 from making dump throw.
    std::ofstream out(std::filesystem::path(to_wide(path)), std::ios::app | std::ios::binary);
    out << event.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

// Work on the program's UI thread, through a message-only window of the stand-in's own: the
// runtime completes its calls asynchronously on that thread, and so does this.
constexpr UINT run_message = WM_APP + 0x51;
// Creates the window on first use and returns the same one afterwards. A window belongs to the
// thread that creates it, so the first call decides where every task runs; it has to come from the
// program's UI thread.
HWND task_window() {
    static HWND window = [] {
        WNDCLASSW description{};
        description.lpfnWndProc = [](HWND handle, UINT message, WPARAM wparam,
                                     LPARAM lparam) -> LRESULT {
            if (message == run_message) {
                // Takes back ownership of the function that later() allocated, so it is destroyed,
                // with whatever it captured, on this thread once it has run.
                std::unique_ptr<std::function<void()>> task(
                    reinterpret_cast<std::function<void()>*>(lparam));
                (*task)();
                return 0;
            }
            return DefWindowProcW(handle, message, wparam, lparam);
        };
        description.hInstance = GetModuleHandleW(nullptr);
        description.lpszClassName = L"ArdentisWebView2Standin";
        RegisterClassW(&description);
        return CreateWindowExW(0, description.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, description.hInstance, nullptr);
    }();
    return window;
}

// Queues a task for the UI thread and returns before it runs, even with no delay. Tasks arrive as
// ordinary window messages, so they are also dispatched by a nested message loop such as the one
// inside a message box; the steps that answer dialogs depend on that.
void later(std::function<void()> task, UINT delay_ms = 0) {
    if (delay_ms == 0) {
        PostMessageW(task_window(), run_message, 0,
                     reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
        return;
    }
    // A one-shot timer whose callback posts the task.
    struct Timer {
        std::function<void()> task;
        HANDLE handle = nullptr;
    };
    // Allocated on the heap because the callback runs after this function has returned, on a
    // thread pool thread.
    auto* timer = new Timer{std::move(task)};
    CreateTimerQueueTimer(
        &timer->handle, nullptr,
        [](void* data, BOOLEAN) {
            auto* fired = static_cast<Timer*>(data);
            // Calling later() again without a delay moves the task from the pool thread to the UI
            // thread: posting to a window is allowed from another thread, and the message is
            // handled by the window's owner.
            later(std::move(fired->task));
            // The timer's handle is left to the process: it fires once.
        },
        timer, delay_ms, 0, WT_EXECUTEONLYONCE);
}

// Holds one COM reference and releases it on destruction. Use the constructor for a reference the
// caller already owns, such as a freshly made object, and share() for a pointer borrowed from
// someone else; mixing them up leaks the object or releases it too early.
template <typename T>
struct Owned {
    T* object = nullptr;
    Owned() = default;
    explicit Owned(T* adopted) : object(adopted) {}
    Owned(const Owned& other) : object(other.object) {
        if (object != nullptr) {
            object->AddRef();
        }
    }
    // The argument is a copy with its own reference, so after the swap the old object is released
    // when the argument goes out of scope. Assigning an object to itself is harmless for the same
    // reason.
    Owned& operator=(Owned other) {
        std::swap(object, other.object);
        return *this;
    }
    ~Owned() {
        if (object != nullptr) {
            object->Release();
        }
    }
    // Adds a reference before adopting, for pointers received as call arguments, which are lent
    // for the duration of the call. Null is accepted and gives an empty holder.
    static Owned share(T* pointer) {
        if (pointer != nullptr) {
            pointer->AddRef();
        }
        return Owned(pointer);
    }
    T* operator->() const { return object; }
};

// The setters below record the value and keep nothing; changing a setting has no effect on how the
// web view behaves here.
class Settings final : public ICoreWebView2Settings_base {
  public:
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) override {
        record({{"event", "setting"}, {"name", "IsScriptEnabled"}, {"value", value != 0}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override {
        record({{"event", "setting"}, {"name", "IsWebMessageEnabled"}, {"value", value != 0}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override {
        record({{"event", "setting"}, {"name", "IsZoomControlEnabled"}, {"value", value != 0}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override {
        record({{"event", "setting"}, {"name", "AreDevToolsEnabled"}, {"value", value != 0}});
        return S_OK;
    }
};

// Keeps the content stream alive alongside the status, reason and header text until describe()
// turns them into JSON for the record.
class Response final : public ICoreWebView2WebResourceResponse_base {
  public:
    Response(IStream* content, int status, std::string reason, std::string headers)
        : m_content(Owned<IStream>::share(content)),
          m_status(status),
          m_reason(std::move(reason)),
          m_headers(std::move(headers)) {}
    json describe() const {
        std::string body;
        if (m_content.object != nullptr) {
            LARGE_INTEGER start{};
            // The program may leave the stream at any position, for instance at its end after
            // writing, so reading starts from the beginning.
            m_content->Seek(start, STREAM_SEEK_SET, nullptr);
            char buffer[65536];
            ULONG read = 0;
            // A successful read of zero bytes marks the end of the stream; a failing read ends the
            // loop too, keeping what was read so far.
            while (SUCCEEDED(m_content->Read(buffer, sizeof buffer, &read)) && read > 0) {
                body.append(buffer, read);
            }
        }
        // The body goes out as hex because it can be any bytes, which JSON text could not carry
        // unchanged. "hasContent" tells a null stream from an empty one, since both give an empty
        // body.
        return {{"status", m_status},
                {"reason", m_reason},
                {"headers", m_headers},
                {"body", hex(body)},
                {"hasContent", m_content.object != nullptr}};
    }

  private:
    Owned<IStream> m_content;
    int m_status;
    std::string m_reason;
    std::string m_headers;
};

class Request final : public ICoreWebView2WebResourceRequest_base {
  public:
    explicit Request(std::wstring uri) : m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = co_task_copy(m_uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        *method = co_task_copy(L"GET");
        return S_OK;
    }

  private:
    std::wstring m_uri;
};

// Carries one request to the program's handlers and brings their answer back: the handler calls
// put_Response, and WebView::request reads it through response() after the handlers have returned.
class ResourceRequested final : public ICoreWebView2WebResourceRequestedEventArgs_base {
  public:
    explicit ResourceRequested(std::wstring uri) : m_request(new Request(std::move(uri))) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        // An interface handed out through an out parameter must carry its own reference, which the
        // caller releases.
        m_request->AddRef();
        *request = m_request.object;
        return S_OK;
    }
    // Keeps a reference so the response outlives the handler that set it. A second call replaces
    // the first response, and null clears it.
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        // Only responses made by this environment are accepted, as with the runtime.
        m_response = Owned<Response>::share(static_cast<Response*>(response));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }
    // Null when no handler set a response. The pointer is borrowed and valid while this object
    // lives.
    const Response* response() const { return m_response.object; }

  private:
    Owned<Request> m_request;
    Owned<Response> m_response;
};

// Lets the handlers veto a navigation. The flag starts as FALSE, so a navigation nobody cancels
// goes ahead, and since handlers share one object, a later one sees and can undo an earlier one's
// choice.
class NavigationStarting final : public ICoreWebView2NavigationStartingEventArgs_base {
  public:
    explicit NavigationStarting(std::wstring uri) : m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = co_task_copy(m_uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = m_cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        m_cancel = cancel;
        return S_OK;
    }
    bool cancelled() const { return m_cancel != FALSE; }

  private:
    std::wstring m_uri;
    BOOL m_cancel = FALSE;
};

class NewWindowRequested final : public ICoreWebView2NewWindowRequestedEventArgs_base {
  public:
    explicit NewWindowRequested(std::wstring uri) : m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = co_task_copy(m_uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        m_handled = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        *handled = m_handled;
        return S_OK;
    }
    // Notes that the program supplied a window of its own, without keeping or using the web view
    // passed in; the fact alone goes into the record.
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
        m_new_window = true;
        return S_OK;
    }
    bool handled() const { return m_handled != FALSE; }
    bool new_window() const { return m_new_window; }

  private:
    std::wstring m_uri;
    BOOL m_handled = FALSE;
    bool m_new_window = false;
};

class MessageReceived final : public ICoreWebView2WebMessageReceivedEventArgs_base {
  public:
    MessageReceived(std::wstring source, std::wstring text)
        : m_source(std::move(source)), m_text(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
        *source = co_task_copy(m_source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
        *text = co_task_copy(m_text);
        return S_OK;
    }
    // Encodes the text as a JSON string, quotes and escapes included: a message of a"b comes back
    // as "a\"b".
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* text) override {
        *text = co_task_copy(to_wide(json(to_utf8(m_text.c_str())).dump()));
        return S_OK;
    }

  private:
    std::wstring m_source;
    std::wstring m_text;
};

class ContentLoading final : public ICoreWebView2ContentLoadingEventArgs_base {
  public:
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
};

class ProcessFailed final : public ICoreWebView2ProcessFailedEventArgs_base {
  public:
    explicit ProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : m_kind(kind) {}
    HRESULT STDMETHODCALLTYPE
    get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        *kind = m_kind;
        return S_OK;
    }

  private:
    COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
};

// The message box the program shows on this thread, answered as a person would: its text is
// recorded, and the button pressed.
void answer_dialog(const std::string& answer) {
    struct Found {
        HWND dialog = nullptr;
    } found;
    // Looks at the top-level windows of the current thread, which is the UI thread because the
    // steps run there, and stops at the first visible match.
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM data) -> BOOL {
            wchar_t name[64] = L"";
            GetClassNameW(window, name, 64);
            // "#32770" is the window class Windows gives its dialogs, message boxes among them.
            if (std::wstring(name) == L"#32770" && IsWindowVisible(window)) {
                reinterpret_cast<Found*>(data)->dialog = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found.dialog == nullptr) {
        record({{"event", "dialog"}, {"found", false}});
        return;
    }
    std::string text;
    EnumChildWindows(
        found.dialog,
        [](HWND child, LPARAM data) -> BOOL {
            wchar_t name[64] = L"";
            GetClassNameW(child, name, 64);
            // A message box shows its text in Static controls. The texts of all of them are joined
            // without a separator; a control with no text adds nothing.
            if (std::wstring(name) == L"Static") {
                wchar_t content[1024] = L"";
                GetWindowTextW(child, content, 1024);
                *reinterpret_cast<std::string*>(data) += to_utf8(content);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    wchar_t title[256] = L"";
    GetWindowTextW(found.dialog, title, 256);
    record({{"event", "dialog"},
            {"found", true},
            {"title", to_utf8(title)},
            {"text", text},
            {"answer", answer}});
    // Sends what pressing the button would send, with the button's identifier as the command. It
    // is posted, so the box closes only when its own loop takes the message, after this function
    // has returned. Whatever is not "yes" counts as No.
    PostMessageW(found.dialog, WM_COMMAND, answer == "yes" ? IDYES : IDNO, 0);
}

// The registered handlers of one event, in the order they were added, each held by a reference of
// its own.
template <typename Handler>
struct Handlers {
    std::vector<Owned<Handler>> list;
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        list.push_back(Owned<Handler>::share(handler));
        if (token != nullptr) {
            // The token is the position counted from 1, so the first handler gets 1 and a token
            // left at 0 stays distinguishable from a real one.
            token->value = static_cast<std::int64_t>(list.size());
        }
        return S_OK;
    }
};

class WebView;
// The newest web view the program made: the steps act on it, whichever web view started them.
WebView* g_current = nullptr;
// Steps run once per program, and answers are counted across web views.
bool g_started = false;
// Grows with every PostWebMessageAsJson call on whichever web view; "waitPosted" compares against
// this total, not against the number since the previous wait.
int g_posted = 0;
// Counts calls to Navigate, including those later cancelled. Reloads and "navigate" steps go
// through the private navigate() and do not count.
int g_navigated = 0;

class WebView final : public ICoreWebView2_22_base {
  public:
    explicit WebView(HWND parent) : m_parent(parent) {
        // This reference belongs to g_current and comes on top of the one the creator holds. The
        // newest web view therefore outlives its controller, until the next web view takes its
        // place and releases it.
        AddRef();
        if (g_current != nullptr) {
            g_current->Release();
        }
        g_current = this;
    }

    // An old runtime's web view is an ICoreWebView2 and nothing newer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        // With "webView22" absent or false, asking for a newer interface fails even though the
        // class implements it, so the program has to take its path for old runtimes. The out
        // pointer is cleared on failure, as COM requires.
        if (!scenario().value("webView22", false) && !IsEqualIID(id, IID_IUnknown) &&
            !IsEqualIID(id, IID_ICoreWebView2)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return ICoreWebView2_22_base::QueryInterface(id, object);
    }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        m_settings->AddRef();
        *settings = m_settings.object;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        *uri = co_task_copy(m_source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        // Counted at the call itself, before the queued navigation has run or a handler has had
        // the chance to cancel it.
        ++g_navigated;
        record({{"event", "Navigate"}, {"uri", to_utf8(uri)}});
        // The caller's string need not outlive this call, so the queued task gets its own copy.
        std::wstring target = uri;
        // Keeps the web view alive until the queued task has run; the Release at the end of the
        // task balances it.
        AddRef();
        later([this, target] {
            // The first navigation the program lets through starts the steps. The flag is set
            // before they run, so navigations made by the program in response do not start them a
            // second time.
            if (navigate(target) && !g_started) {
                g_started = true;
                load_scenario();
                run_steps();
            }
            Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                           EventRegistrationToken* token) override {
        return m_navigation_starting.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                 EventRegistrationToken* token) override {
        return m_content_loading.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                           EventRegistrationToken* token) override {
        return m_message_received.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                             EventRegistrationToken* token) override {
        return m_resource_requested.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                           EventRegistrationToken* token) override {
        return m_new_window_requested.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        record({{"event", "AddWebResourceRequestedFilter"},
                {"uri", to_utf8(uri)},
                {"context", static_cast<int>(context)}});
        m_filters.emplace_back(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
        record({{"event", "AddWebResourceRequestedFilterWithRequestSourceKinds"},
                {"uri", to_utf8(uri)},
                {"context", static_cast<int>(context)},
                {"sourceKinds", static_cast<std::uint32_t>(kinds)}});
        m_filters.emplace_back(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken* token) override {
        return m_process_failed.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        record({{"event", "Reload"}});
        AddRef();
        // Goes through navigate() again, so handlers see the reload as a new navigation and may
        // cancel it. The argument refers to m_source itself, which makes the assignment in
        // navigate() a harmless self-assignment.
        later([this] {
            navigate(m_source);
            Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        record({{"event", "AddScriptToExecuteOnDocumentCreated"}, {"script", to_utf8(script)}});
        if (handler != nullptr) {
            // The lambda captures a plain pointer, so the reference is taken by hand here and
            // given back after the call. The script itself is recorded and not run, and every
            // script gets the same identifier.
            handler->AddRef();
            later([handler] {
                handler->Invoke(S_OK, L"script-1");
                handler->Release();
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
        ++g_posted;
        // The serial number shows which web view received the message when the program has made
        // more than one.
        record({{"event", "PostWebMessageAsJson"}, {"json", to_utf8(message)}, {"view", m_serial}});
        return S_OK;
    }

  private:
    // Whether a filter added by the program covers `uri`; filters end in "*" or match whole.
    bool filtered(const std::wstring& uri) const {
        // A trailing star makes the rest a prefix: "ab*" covers "ab" and "abc", and "*" alone
        // covers everything. A star anywhere else is compared as an ordinary character. Without
        // filters nothing is covered.
        for (const auto& filter : m_filters) {
            if (!filter.empty() && filter.back() == L'*'
                    ? uri.starts_with(filter.substr(0, filter.size() - 1))
                    : uri == filter) {
                return true;
            }
        }
        return false;
    }

    // Runs one navigation synchronously and returns whether the program allowed it. Handlers run
    // before the record is written, so whatever they record comes before the NavigationStarting
    // line. No document is fetched; a test asks for resources with "request" steps.
    bool navigate(const std::wstring& uri) {
        Owned<NavigationStarting> args(new NavigationStarting(uri));
        for (const auto& handler : m_navigation_starting.list) {
            handler->Invoke(this, args.object);
        }
        record({{"event", "NavigationStarting"},
                {"uri", to_utf8(uri.c_str())},
                {"cancelled", args->cancelled()}});
        if (args->cancelled()) {
            return false;
        }
        // Set only once the navigation is allowed and before ContentLoading is raised, so a
        // handler that asks for the source there gets the new address, while a cancelled
        // navigation leaves the old one.
        m_source = uri;
        Owned<ContentLoading> loading(new ContentLoading);
        for (const auto& handler : m_content_loading.list) {
            handler->Invoke(this, loading.object);
        }
        return true;
    }

    // Plays a resource request by the page and writes one record line with the outcome. A URI
    // outside the filters does not reach the handlers, which is recorded as "filtered": false.
    void request(const std::wstring& uri) {
        json event = {{"event", "request"}, {"uri", to_utf8(uri.c_str())}};
        if (!filtered(uri)) {
            event["filtered"] = false;
            record(event);
            return;
        }
        Owned<ResourceRequested> args(new ResourceRequested(uri));
        for (const auto& handler : m_resource_requested.list) {
            // With several handlers the last one's HRESULT remains. It is written as a signed
            // number, so E_FAIL, 0x80004005, appears as -2147467259.
            event["result"] = static_cast<long>(handler->Invoke(this, args.object));
        }
        event["filtered"] = true;
        // Without a response from the program the key is left out, which a test can tell from a
        // response with an empty body.
        if (const Response* response = args->response()) {
            event["response"] = response->describe();
        }
        record(event);
    }

    void load_scenario() {
        // The check has to come first, because indexing a constant JSON object with a missing key
        // is not allowed. Without steps the array stays empty and run_steps goes straight to
        // "steps done".
        if (scenario().contains("steps")) {
            m_steps = scenario()["steps"];
        }
    }

    // Works through the steps from m_next until one has to wait, then schedules itself with
    // again() and returns, so the program's message loop keeps running. At most one continuation
    // is pending at a time. The first key recognised decides what a step does; a step with no
    // known key is skipped.
    void run_steps() {
        while (m_next < m_steps.size()) {
            const json& step = m_steps[m_next];
            // Looked up anew for every step, since the program may have replaced its web view
            // during a wait. The list and position stay with the web view that started the steps.
            WebView& view = *g_current;
            if (step.contains("waitPosted")) {
                // m_next is left alone, so the same step is tested again 20 ms later. For
                // {"waitPosted": 2} with one message posted it returns here; at two it falls
                // through and the next step runs. There is no time limit.
                if (g_posted < step["waitPosted"].get<int>()) {
                    again(20);
                    return;
                }
            } else if (step.contains("sleep")) {
                // Advanced before the pause; otherwise the step would be found again on waking and
                // sleep for ever.
                ++m_next;
                again(step["sleep"].get<UINT>());
                return;
            } else if (step.contains("request")) {
                // The handlers for this step, and for "message", "navigate" and "newWindow", run
                // inside this loop. If one shows a message box, the steps stand still until it
                // closes, so a "dialog" step cannot answer it.
                view.request(to_wide(step["request"].get<std::string>()));
            } else if (step.contains("message")) {
                // The sender defaults to the web view's current address; a "source" key in the
                // step overrides it, which lets a test post from another origin.
                Owned<MessageReceived> args(new MessageReceived(
                    to_wide(step.value("source", to_utf8(view.m_source.c_str()))),
                    to_wide(step["message"].get<std::string>())));
                for (const auto& handler : view.m_message_received.list) {
                    handler->Invoke(&view, args.object);
                }
                // Written after the handlers have returned, so replies they post at once appear
                // before this line in the record.
                record({{"event", "message"}, {"text", step["message"]}});
            } else if (step.contains("navigate")) {
                view.navigate(to_wide(step["navigate"].get<std::string>()));
            } else if (step.contains("newWindow")) {
                const std::wstring uri = to_wide(step["newWindow"].get<std::string>());
                Owned<NewWindowRequested> args(new NewWindowRequested(uri));
                for (const auto& handler : view.m_new_window_requested.list) {
                    handler->Invoke(&view, args.object);
                }
                record({{"event", "NewWindowRequested"},
                        {"uri", step["newWindow"]},
                        {"handled", args->handled()},
                        {"newWindow", args->new_window()}});
            } else if (step.contains("close")) {
                record({{"event", "close"}});
                // Posted, so the steps carry on and the window acts on it once control is back in
                // a message loop.
                PostMessageW(view.m_parent, WM_CLOSE, 0, 0);
            } else if (step.contains("processFailed")) {
                // Raised from the message loop, as the runtime does: the program may wait in a
                // dialog of its own while the steps go on.
                const auto kind =
                    static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(step["processFailed"].get<int>());
                record({{"event", "processFailed"}, {"kind", static_cast<int>(kind)}});
                // The captured holder keeps the web view alive until the handlers have run, even
                // if the program makes a new one in the meantime.
                Owned<WebView> failed = Owned<WebView>::share(&view);
                // Runs after this loop gives up control, so a "dialog" step placed directly behind
                // this one looks before the program has reacted; a "sleep" between them gives the
                // message box time to appear.
                later([failed, kind] {
                    Owned<ProcessFailed> args(new ProcessFailed(kind));
                    // A copy: a handler may let the web view go.
                    const auto handlers = failed->m_process_failed.list;
                    for (const auto& handler : handlers) {
                        handler->Invoke(failed.object, args.object);
                    }
                });
            } else if (step.contains("waitNavigated")) {
                // Polls in the same way as "waitPosted", against the program's own Navigate calls.
                if (g_navigated < step["waitNavigated"].get<int>()) {
                    again(20);
                    return;
                }
            } else if (step.contains("dialog")) {
                answer_dialog(step["dialog"].get<std::string>());
            }
            ++m_next;
        }
        record({{"event", "steps done"}});
    }

    // Continues the steps after a delay. The extra reference matters because this web view holds
    // the list and may have been replaced and let go by the program before the timer fires.
    void again(UINT delay_ms) {
        AddRef();
        later(
            [this] {
                run_steps();
                Release();
            },
            delay_ms);
    }

    HWND m_parent;
    Owned<Settings> m_settings{new Settings};
    // The address reported until a navigation is allowed.
    std::wstring m_source = L"about:blank";
    std::vector<std::wstring> m_filters;
    Handlers<ICoreWebView2NavigationStartingEventHandler> m_navigation_starting;
    Handlers<ICoreWebView2ContentLoadingEventHandler> m_content_loading;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> m_message_received;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> m_resource_requested;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> m_new_window_requested;
    Handlers<ICoreWebView2ProcessFailedEventHandler> m_process_failed;
    // Filled only in the web view that starts the steps; in the others it stays empty.
    json m_steps = json::array();
    std::size_t m_next = 0;
    // Numbers the web views from 1 in the order they are made.
    int m_serial = ++s_made;
    static inline int s_made = 0;
};

class Controller final : public ICoreWebView2Controller_base {
  public:
    // The holder takes over the reference the new web view is created with; g_current has a
    // separate one, taken in the web view's constructor.
    explicit Controller(HWND parent) : m_view(new WebView(parent)) {}
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        m_view->AddRef();
        *view = m_view.object;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        record({{"event", "put_Bounds"},
                {"width", bounds.right - bounds.left},
                {"height", bounds.bottom - bounds.top}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        record({{"event", "put_IsVisible"}, {"value", visible != 0}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
    // Recorded and nothing more: the web view stays usable, and the steps go on acting on it until
    // a newer one exists.
    HRESULT STDMETHODCALLTYPE Close() override {
        record({{"event", "Controller.Close"}});
        return S_OK;
    }

  private:
    Owned<WebView> m_view;
};

// A slow runtime: {"controllerDelayMs": MS} in the scenario holds the controller back.
UINT controller_delay_ms() {
    // The unsigned default fixes the type value() converts to. With 0 the controller is still
    // delivered asynchronously, through a posted message.
    return scenario().value("controllerDelayMs", 0u);
}

json work_area(HWND window) {
    MONITORINFO info{};
    // GetMonitorInfoW fails unless the structure's size is filled in first.
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    // Sizes are taken as differences because a monitor's work area need not begin at 0, 0, for
    // example beside a second monitor or a taskbar on the left.
    return {{"width", info.rcWork.right - info.rcWork.left},
            {"height", info.rcWork.bottom - info.rcWork.top}};
}

// What the program tells the system about its window's size limits, beside the outer size a
// 1200 x 760 client area takes with the window's own frame, and the system's own maximum.
void record_size_limits(HWND window) {
    MINMAXINFO system{};
    system.ptMaxTrackSize = {GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
    // The query starts from the system's maximum and a minimum of zero, so a limit the program
    // leaves alone comes back unchanged and can be compared with the system values in the record.
    MINMAXINFO info = system;
    // Sent rather than posted: the window procedure has filled in the structure, which lives on
    // this stack frame, by the time the call returns.
    SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    const UINT dpi = GetDpiForWindow(window);
    // Scales the client size from 96 dpi to the window's own. At 144 dpi this gives 1800 x 1140.
    RECT outer{0, 0, MulDiv(1200, static_cast<int>(dpi), 96),
               MulDiv(760, static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&outer, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)),
                             FALSE, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)),
                             dpi);
    // The adjusted rectangle grows outward from 0, 0, so its left and top can be negative; the
    // differences give the true outer size.
    record({{"event", "WM_GETMINMAXINFO"},
            {"minTrackWidth", info.ptMinTrackSize.x},
            {"minTrackHeight", info.ptMinTrackSize.y},
            {"maxTrackWidth", info.ptMaxTrackSize.x},
            {"maxTrackHeight", info.ptMaxTrackSize.y},
            {"systemMaxTrackWidth", system.ptMaxTrackSize.x},
            {"systemMaxTrackHeight", system.ptMaxTrackSize.y},
            {"outerWidthFor1200x760", outer.right - outer.left},
            {"outerHeightFor1200x760", outer.bottom - outer.top}});
}

class Environment final : public ICoreWebView2Environment_base {
  public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        // The window is examined during the call and not when the controller arrives, so the
        // record shows the title, visibility and size it had when the program asked.
        RECT client{};
        GetClientRect(parent, &client);
        wchar_t title[256] = L"";
        GetWindowTextW(parent, title, 256);
        record({{"event", "CreateCoreWebView2Controller"},
                {"title", to_utf8(title)},
                {"visible", IsWindowVisible(parent) != FALSE},
                {"clientWidth", client.right - client.left},
                {"clientHeight", client.bottom - client.top},
                {"dpi", GetDpiForWindow(parent)},
                {"maximized", IsZoomed(parent) != FALSE},
                {"workArea", work_area(parent)},
                {"apartment", CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_FALSE}});
        // CoInitializeEx above only probed the thread's apartment; S_FALSE took a reference.
        CoUninitialize();
        // This calls into the program's window procedure before the method has returned, and so
        // before the controller exists.
        record_size_limits(parent);
        handler->AddRef();
        // Without a delay the controller arrives on a later turn of the message loop; with one, a
        // timer posts it. Either way the handler runs on the UI thread and not inside this call.
        later(
            [handler, parent] {
                // The local holder gives up its reference when the task ends, so the controller
                // lives on only if the handler took one.
                Owned<Controller> controller(new Controller(parent));
                handler->Invoke(S_OK, controller.object);
                handler->Release();
            },
            controller_delay_ms());
        return S_OK;
    }
    // The caller receives the reference the new response starts with. Null reason or headers
    // become empty strings, and the content stream may be null.
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** response) override {
        *response = new Response(content, status, to_utf8(reason), to_utf8(headers));
        return S_OK;
    }
};

// The WEBVIEW2_* variables the program's environment still holds (the runtime would honour
// them), by name.
json webview2_variables() {
    json names = json::array();
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of NUL-terminated strings closed by an empty one, so each step jumps
        // over the text and its terminator.
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::string text = to_utf8(entry);
            // Variable names are case-insensitive on Windows, so "webview2_x" has to count as
            // well.
            if (_strnicmp(text.c_str(), "WEBVIEW2_", 9) == 0) {
                // Cuts at the equals sign, so "WEBVIEW2_X=1" is listed as "WEBVIEW2_X" and the
                // value stays out of the record.
                names.push_back(text.substr(0, text.find('=')));
            }
        }
        FreeEnvironmentStringsW(block);
    }
    return names;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
    const bool installed = scenario().value("runtime", true);
    // A null folder is written as JSON null and an empty one as "", so a test can tell which the
    // program passed.
    record({{"event", "GetAvailableCoreWebView2BrowserVersionString"},
            {"browserFolder", browser_folder == nullptr ? json() : json(to_utf8(browser_folder))},
            {"installed", installed}});
    *version = installed ? co_task_copy(L"131.0.2903.40 stand-in") : nullptr;
    // Success and failure match the version set above: a string the caller must free, or null
    // together with the error code.
    return installed ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// Entry point of the chain: it delivers an environment to the handler, the environment delivers a
// controller, and the controller gives out the web view whose first allowed navigation starts the
// steps.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    wchar_t module[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    // Recorded before the outcome is decided, so the attempt shows up even when the scenario makes
    // it fail. "program" is the path of the running executable, because a null module handle
    // stands for that and not for this library.
    record(
        {{"event", "CreateCoreWebView2EnvironmentWithOptions"},
         {"browserFolder", browser_folder == nullptr ? json() : json(to_utf8(browser_folder))},
         {"userDataFolder", user_data_folder == nullptr ? json() : json(to_utf8(user_data_folder))},
         {"options", options != nullptr},
         {"program", to_utf8(module)},
         {"pid", GetCurrentProcessId()},
         {"webview2Variables", webview2_variables()}});
    // A runtime that is there but cannot make an environment for this user (another account's
    // profile, a policy) fails here, as the runtime does.
    if (const auto result = scenario().value("environmentResult", 0); result != 0) {
        // The failure is returned directly and the handler is not called. The scenario gives the
        // code as a signed number: -2147024891 is 0x80070005, access denied. Zero means no
        // failure.
        return static_cast<HRESULT>(result);
    }
    handler->AddRef();
    // This is the first use of later() in the process and it has no delay, so the task window is
    // created on the calling thread. Later timers rely on that, because their callbacks run on
    // other threads and must find the window already made.
    later([handler] {
        Owned<Environment> environment(new Environment);
        handler->Invoke(S_OK, environment.object);
        handler->Release();
    });
    return S_OK;
}
