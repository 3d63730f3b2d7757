// Win32 process creation for the service runner. Text crosses this file as UTF-8 and is
// converted to and from UTF-16 only at the system calls.

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cwchar>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "runner/command_line_win32.hpp"
#include "runner/console_control_win32.hpp"
#include "runner/interpreter_win32.hpp"
#include "runner/process.hpp"
#include "text/win32_text.hpp"

namespace ardentis::process {
namespace {

using text::to_utf8;
using text::to_wide;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// After Ctrl-C the script gets this long to log its interruption and end, as on POSIX.
constexpr auto kCancelGrace = std::chrono::seconds(5);

// FOLDERID_LocalAppData, spelled out: MinGW's import library for it needs a GUID definition unit.
constexpr GUID kLocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle)
        : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    void reset() {
        if (m_handle != nullptr) {
            ::CloseHandle(m_handle);
            m_handle = nullptr;
        }
    }

  private:
    HANDLE m_handle = nullptr;
};

Failure os_failure(FailureKind kind, DWORD error) {
    return Failure{kind, describe_os_error(static_cast<int>(error))};
}

// Appends one argument the way the MSVCRT (and CommandLineToArgvW) splits it back: blanks and
// quotes need a quoted argument, and inside it backslashes double only where a quote follows,
// including the closing quote.
void append_quoted(std::wstring& command_line, std::wstring_view argument) {
    if (!command_line.empty()) {
        command_line += L' ';
    }
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        command_line += argument;
        return;
    }
    command_line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            command_line.append(backslashes * 2 + 1, L'\\');
        } else {
            command_line.append(backslashes, L'\\');
        }
        backslashes = 0;
        command_line += c;
    }
    command_line.append(backslashes * 2, L'\\');
    command_line += L'"';
}

// The child's end of a captured stream is a plain synchronous handle; ours is overlapped, so
// that both streams and the deadline can be waited for at once on one thread. Anonymous pipes
// cannot be overlapped, hence a uniquely named pipe with one instance.
struct Pipe {
    UniqueHandle ours;
    UniqueHandle childs;
};

std::expected<Pipe, DWORD> make_output_pipe() {
    static std::atomic<unsigned long> serial{0};
    constexpr DWORD kBufferSize = 64 * 1024;
    wchar_t name[96];
    std::swprintf(name, std::size(name), L"\\\\.\\pipe\\ardentis-runner-%lu-%lu",
                  ::GetCurrentProcessId(), serial.fetch_add(1));
    UniqueHandle ours(::CreateNamedPipeW(
        name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kBufferSize, kBufferSize, 0, nullptr));
    if (!ours) {
        return std::unexpected(::GetLastError());
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle childs(::CreateFileW(name, GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!childs) {
        return std::unexpected(::GetLastError());
    }
    return Pipe{std::move(ours), std::move(childs)};
}

// One captured stream, read with overlapped I/O. A read still in flight when the stream is
// dropped is cancelled and waited for, since the system writes into its buffer and OVERLAPPED.
class Reader {
  public:
    Reader(UniqueHandle pipe, UniqueHandle event, std::string& sink)
        : m_pipe(std::move(pipe)), m_event(std::move(event)), m_sink(sink) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        if (m_pending) {
            DWORD ignored = 0;
            ::CancelIoEx(m_pipe.get(), &m_overlapped);
            ::GetOverlappedResult(m_pipe.get(), &m_overlapped, &ignored, TRUE);
        }
    }

    bool open() const { return m_open; }
    bool pending() const { return m_pending; }
    HANDLE event() const { return m_event.get(); }

    // Starts the next read; 0 or the system error.
    DWORD start() {
        m_overlapped = OVERLAPPED{};
        m_overlapped.hEvent = m_event.get();
        if (::ReadFile(m_pipe.get(), m_buffer->data(), static_cast<DWORD>(m_buffer->size()),
                       nullptr, &m_overlapped) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            m_pending = true;
            return 0;
        }
        return end_or_error(::GetLastError());
    }

    // Collects a completed read; 0 or the system error. `limit` bounds the stream's length.
    DWORD finish(std::size_t limit, bool& too_large) {
        DWORD got = 0;
        const BOOL done = ::GetOverlappedResult(m_pipe.get(), &m_overlapped, &got, FALSE);
        m_pending = false;
        if (!done) {
            return end_or_error(::GetLastError());
        }
        if (m_sink.size() + got > limit) {
            too_large = true;
            return 0;
        }
        m_sink.append(m_buffer->data(), got);
        return 0;
    }

  private:
    DWORD end_or_error(DWORD error) {
        // The last writer has closed its end: the stream is complete.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
            error == ERROR_HANDLE_EOF) {
            m_open = false;
            return 0;
        }
        return error;
    }

    UniqueHandle m_pipe;
    UniqueHandle m_event;
    std::string& m_sink;
    std::unique_ptr<std::array<char, 65536>> m_buffer = std::make_unique<std::array<char, 65536>>();
    OVERLAPPED m_overlapped{};
    bool m_open = true;
    bool m_pending = false;
};

// A job whose processes all end when its last handle closes: should this process be killed (Task
// Manager, a deployment tool's own time limit), the service script and any installer it started
// go with it instead of running on unseen.
UniqueHandle make_kill_on_close_job() {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        return job;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

// Lifts the kill-on-close limit, so that closing the job's handle ends nothing.
void keep_on_close(HANDLE job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

// The started child and its job. Until release(), leaving the scope (timeout, a failed read,
// an exception) kills everything in the job and waits for the child, so no script is left
// running and no handle is left open once the caller has its answer.
class ChildTree {
  public:
    ChildTree(UniqueHandle process, UniqueHandle job, bool own_group)
        : m_process(std::move(process)), m_job(std::move(job)), m_own_group(own_group) {}
    ChildTree(const ChildTree&) = delete;
    ChildTree& operator=(const ChildTree&) = delete;
    ~ChildTree() {
        if (!m_armed) {
            return;
        }
        terminate();
        ::WaitForSingleObject(m_process.get(), 10'000);
    }

    HANDLE process() const { return m_process.get(); }
    // Ends everything the child started, or the child alone where it is in no job of ours.
    void terminate() const {
        m_terminated.store(true);
        if (m_job) {
            ::TerminateJobObject(m_job.get(), 1);
        } else {
            ::TerminateProcess(m_process.get(), 1);
        }
    }
    // Asks the child to stop: a break in its own process group on our console, which the
    // script handles as Ctrl-C (SIGBREAK). False where it shares no console with us; then only
    // terminate() can stop it.
    bool interrupt() const {
        return m_own_group &&
               ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, ::GetProcessId(m_process.get())) != 0;
    }
    // The child ended on its own: whatever it started may outlive the call, as on POSIX. An
    // installer that left a process of its own running (a reboot helper, the product's first
    // start) is not killed when the job's handle closes.
    void release() {
        m_armed = false;
        if (m_job) {
            keep_on_close(m_job.get());
        }
    }

  private:
    UniqueHandle m_process;
    UniqueHandle m_job;
    bool m_own_group;
    bool m_armed = true;
    // Set by terminate(), which a console event may call from its own thread.
    mutable std::atomic<bool> m_terminated{false};

  public:
    // Whether the child was ended by us rather than by itself.
    bool terminated() const { return m_terminated.load(); }
};

// A console control event arrives on a thread of its own, so the run in progress is published
// under a lock; its handles stay open while published. The event wakes the run's wait, which
// then gives the child its grace.
std::atomic<bool> g_cancelled{false};
std::mutex g_active_mutex;
const ChildTree* g_active = nullptr;
const HANDLE g_cancel_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

void stop_child(const ChildTree& child) {
    if (!child.interrupt()) {
        child.terminate();
    }
}

BOOL WINAPI on_console_control(DWORD event) {
    return handle_console_control(event) ? TRUE : FALSE;
}

// Whether this process has a console (a window of its own or a hidden one) that children can
// share: then a child in a process group of its own on it can be sent a break. Without one (the
// desktop program) a console child would open a console window, so it gets a hidden one of its
// own instead, where nobody can press Ctrl-C.
bool has_console() {
    DWORD attached = 0;
    return ::GetConsoleWindow() != nullptr || ::GetConsoleProcessList(&attached, 1) > 0;
}

class ActiveChild {
  public:
    explicit ActiveChild(const ChildTree& child) {
        const std::lock_guard lock(g_active_mutex);
        g_active = &child;
        if (g_cancelled.load()) {
            stop_child(child);
        }
    }
    ActiveChild(const ActiveChild&) = delete;
    ActiveChild& operator=(const ActiveChild&) = delete;
    ~ActiveChild() {
        const std::lock_guard lock(g_active_mutex);
        g_active = nullptr;
    }
};

DWORD remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // INFINITE is 0xFFFFFFFF; stay below it so a long bound never turns into no bound.
    return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

class AttributeList {
  public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        m_storage = std::make_unique<char[]>(size);
        m_list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.get());
        if (!::InitializeProcThreadAttributeList(m_list, count, 0, &size)) {
            m_error = ::GetLastError();
            m_list = nullptr;
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (m_list != nullptr) {
            ::DeleteProcThreadAttributeList(m_list);
        }
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_list; }
    DWORD error() const { return m_error; }

  private:
    std::unique_ptr<char[]> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
    DWORD m_error = 0;
};

bool is_file(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Calls `get(buffer, size)` (a Win32 "fill this buffer" function) with a growing buffer.
template <typename Get>
std::optional<std::wstring> read_growing(Get get) {
    std::wstring buffer(MAX_PATH, L'\0');
    while (buffer.size() <= 64 * 1024) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = get(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < buffer.size() && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(std::max<std::size_t>(buffer.size() * 2, length + 1));
    }
    return std::nullopt;
}

// Names compare as Windows compares them: ordinal, without regard to case.
int compare_names(std::wstring_view a, std::wstring_view b) {
    const int order = ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                             static_cast<int>(b.size()), TRUE);
    return order - CSTR_EQUAL;
}

std::wstring_view name_of(std::wstring_view entry) {
    // The drive entries ("=C:=C:\dir") start with '='; their name runs to the second one.
    return entry.substr(0, entry.find(L'=', 1));
}

// This process's environment block with `changes` applied, sorted by name as Windows expects
// of a block handed to CreateProcessW; empty when there is nothing to change, so the child simply
// inherits.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& changes) {
    if (changes.empty()) {
        return {};
    }
    std::vector<std::wstring> changed;
    for (const auto& [name, value] : changes) {
        changed.push_back(to_wide(name) + L"=" + to_wide(value));
    }
    std::vector<std::wstring> entries;
    struct Strings {
        wchar_t* block = ::GetEnvironmentStringsW();
        ~Strings() {
            if (block != nullptr) {
                ::FreeEnvironmentStringsW(block);
            }
        }
    } inherited;
    for (const wchar_t* entry = inherited.block; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        const bool replaced = std::ranges::any_of(changed, [&](const std::wstring& change) {
            return compare_names(name_of(change), name_of(text)) == 0;
        });
        if (!replaced) {
            entries.emplace_back(text);
        }
    }
    entries.insert(entries.end(), changed.begin(), changed.end());
    std::ranges::stable_sort(entries, [](const std::wstring& a, const std::wstring& b) {
        return compare_names(name_of(a), name_of(b)) < 0;
    });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// Absolute PATH entries in order. An empty or relative entry would mean the current directory,
// which is never searched: a planted python.exe there must not run.
std::vector<fs::path> path_directories() {
    std::vector<fs::path> directories;
    auto path = read_growing([](wchar_t* buffer, DWORD size) {
        return ::GetEnvironmentVariableW(L"PATH", buffer, size);
    });
    if (!path) {
        return directories;
    }
    std::wstring_view entries(*path);
    while (!entries.empty()) {
        const std::size_t semicolon = entries.find(L';');
        std::wstring_view entry = entries.substr(0, semicolon);
        entries = semicolon == std::wstring_view::npos ? std::wstring_view{}
                                                       : entries.substr(semicolon + 1);
        // Entries with blanks are often written in quotes.
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
            entry = entry.substr(1, entry.size() - 2);
        }
        const fs::path directory(entry);
        if (!entry.empty() && directory.is_absolute()) {
            directories.push_back(directory);
        }
    }
    return directories;
}

std::optional<fs::path> windows_directory() {
    auto windows = read_growing(
        [](wchar_t* buffer, DWORD size) { return ::GetWindowsDirectoryW(buffer, size); });
    return windows ? std::optional<fs::path>(*windows) : std::nullopt;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return compare_names(a, b) == 0;
}

// The Microsoft Store puts python.exe and python3.exe "app execution aliases" on every user's
// PATH (%LOCALAPPDATA%\Microsoft\WindowsApps): without the Store's Python they open the Store.
bool is_store_alias(const fs::path& directory, const fs::path& candidate) {
    fs::path last = directory.filename();
    if (last.empty()) {  // written with a trailing separator
        last = directory.parent_path().filename();
    }
    if (same_name(last.native(), L"WindowsApps")) {
        return true;
    }
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(candidate.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           found.dwReserved0 == static_cast<DWORD>(IO_REPARSE_TAG_APPEXECLINK);
}

// The Python install manager's (or the Store Python's) app execution aliases in this user's
// WindowsApps folder, python.exe before python3.exe. An alias of another package there (the
// App Installer's placeholder, which opens the Store) is none.
std::vector<fs::path> install_manager_aliases() {
    std::vector<fs::path> found;
    PWSTR local = nullptr;
    if (::SHGetKnownFolderPath(kLocalAppData, 0, nullptr, &local) != S_OK) {
        ::CoTaskMemFree(local);
        return found;
    }
    const fs::path folder = fs::path(local) / L"Microsoft" / L"WindowsApps";
    ::CoTaskMemFree(local);
    for (const wchar_t* name : {L"python.exe", L"python3.exe"}) {
        fs::path alias = folder / name;
        if (auto package = win32::read_alias_package(alias);
            package && win32::is_python_package(*package)) {
            found.push_back(std::move(alias));
        }
    }
    return found;
}

class UniqueKey {
  public:
    UniqueKey() = default;
    UniqueKey(UniqueKey&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}
    UniqueKey& operator=(UniqueKey&& other) noexcept {
        std::swap(m_key, other.m_key);
        return *this;
    }
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    ~UniqueKey() {
        if (m_key != nullptr) {
            ::RegCloseKey(m_key);
        }
    }

    static UniqueKey open(HKEY parent, const std::wstring& name, REGSAM view) {
        UniqueKey key;
        if (::RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | view, &key.m_key) !=
            ERROR_SUCCESS) {
            key.m_key = nullptr;
        }
        return key;
    }

    HKEY get() const { return m_key; }
    explicit operator bool() const { return m_key != nullptr; }

    std::vector<std::wstring> subkeys() const {
        std::vector<std::wstring> names;
        for (DWORD index = 0;; ++index) {
            wchar_t name[256];  // the longest key name the registry allows is 255
            DWORD length = std::size(name);
            if (::RegEnumKeyExW(m_key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                return names;
            }
            names.emplace_back(name, length);
        }
    }

    // A string value (the key's default value for an empty name); none when absent or empty.
    std::optional<std::wstring> text(const wchar_t* name) const {
        DWORD bytes = 0;
        if (::RegGetValueW(m_key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
                ERROR_SUCCESS ||
            bytes < sizeof(wchar_t)) {
            return std::nullopt;
        }
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (::RegGetValueW(m_key, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        value.resize(std::wcslen(value.c_str()));
        return value.empty() ? std::nullopt : std::optional<std::wstring>(value);
    }

  private:
    HKEY m_key = nullptr;
};

// "3.12", "3.12-32", "3.13t" and the like: the leading "major.minor".
std::optional<std::pair<unsigned, unsigned>> major_minor(std::wstring_view text) {
    unsigned parts[2] = {0, 0};
    std::size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= L'0' && text[at] <= L'9' && at - start < 6) {
            parts[i] = parts[i] * 10 + static_cast<unsigned>(text[at] - L'0');
            ++at;
        }
        if (at == start || (i == 0 && (at == text.size() || text[at++] != L'.'))) {
            return std::nullopt;
        }
    }
    return std::pair{parts[0], parts[1]};
}

struct Registered {
    int hive_rank;  // 0: the user's own (HKCU)
    std::pair<unsigned, unsigned> version;
    int view_rank;  // 0: the 64-bit view
    bool core;      // the python.org distribution
    std::wstring company;
    std::wstring tag;
    fs::path program;
};

// Python 3 installations registered (PEP 514), the user's own (HKCU) first when `with_user`,
// then the machine's (HKLM), each newest first. HKEY_CURRENT_USER is writable by any process of
// the user, so an elevated caller leaves it out. An entry whose interpreter is missing is passed
// over.
std::vector<Registered> registered_pythons(bool with_user) {
    std::vector<Registered> found;
    // HKCU\Software is one key for both views (PEP 514), so it is read once.
    struct Place {
        HKEY hive;
        REGSAM view;
        int hive_rank;
        int view_rank;
    };
    std::vector<Place> places;
    if (with_user) {
        places.push_back({HKEY_CURRENT_USER, KEY_WOW64_64KEY, 0, 0});
    }
    places.push_back({HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, 1, 0});
    places.push_back({HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, 1, 1});
    for (const Place& place : places) {
        const int rank = place.view_rank;
        const UniqueKey root = UniqueKey::open(place.hive, L"Software\\Python", place.view);
        if (!root) {
            continue;
        }
        for (const std::wstring& company : root.subkeys()) {
            // Reserved for the launcher's own settings; no interpreter lives there.
            if (same_name(company, L"PyLauncher")) {
                continue;
            }
            const bool core = same_name(company, L"PythonCore");
            const UniqueKey company_key = UniqueKey::open(root.get(), company, place.view);
            if (!company_key) {
                continue;
            }
            for (const std::wstring& tag : company_key.subkeys()) {
                const UniqueKey tag_key = UniqueKey::open(company_key.get(), tag, place.view);
                if (!tag_key) {
                    continue;
                }
                // SysVersion is optional for PythonCore, whose tags are the version itself.
                std::optional<std::pair<unsigned, unsigned>> version;
                if (auto sys_version = tag_key.text(L"SysVersion")) {
                    version = major_minor(*sys_version);
                } else if (core) {
                    version = major_minor(tag);
                }
                if (!version || version->first != 3) {
                    continue;
                }
                const UniqueKey install =
                    UniqueKey::open(tag_key.get(), L"InstallPath", place.view);
                if (!install) {
                    continue;
                }
                std::optional<fs::path> program;
                if (auto executable = install.text(L"ExecutablePath")) {
                    program = fs::path(*executable);
                } else if (auto directory = install.text(nullptr)) {
                    program = fs::path(*directory) / L"python.exe";
                }
                if (program && program->is_absolute() && is_file(*program)) {
                    found.push_back(
                        {place.hive_rank, *version, rank, core, company, tag, std::move(*program)});
                }
            }
        }
    }
    std::ranges::sort(found, [](const Registered& a, const Registered& b) {
        if (a.hive_rank != b.hive_rank) {
            return a.hive_rank < b.hive_rank;
        }
        if (a.version != b.version) {
            return a.version > b.version;
        }
        return std::tie(a.view_rank, b.core, a.company, a.tag) <
               std::tie(b.view_rank, a.core, b.company, b.tag);
    });
    return found;
}

}  // namespace

std::string describe_os_error(int code) {
    return text::describe_os_error(code);
}

bool handle_console_control(unsigned long event) {
    // Sent to the console processes of services whenever any user logs off: run as SYSTEM by a
    // deployment tool, a remediation must go on.
    if (event == CTRL_LOGOFF_EVENT) {
        return false;
    }
    g_cancelled.store(true);
    if (g_cancel_event != nullptr) {
        ::SetEvent(g_cancel_event);
    }
    const std::lock_guard lock(g_active_mutex);
    if (g_active != nullptr) {
        stop_child(*g_active);
    }
    // Handled: the tool itself goes on to report the cancel (a closed console still ends it).
    return true;
}

void cancel_on_interrupt() {
    ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

bool cancel_requested() {
    return g_cancelled.load();
}

std::expected<Finished, Failure> run_captured(const SpawnRequest& request, const Bounds& bounds) {
    if (g_cancelled.load()) {
        return std::unexpected(Failure{FailureKind::cancelled, {}});
    }
    Clock::time_point deadline = Clock::now() + bounds.timeout;
    // After a cancel the child has a short grace to end; past it, the bound ends the job.
    bool grace_started = false;
    const auto note_cancel = [&] {
        if (!grace_started && g_cancelled.load()) {
            grace_started = true;
            deadline = std::min(deadline, Clock::now() + kCancelGrace);
        }
    };

    std::wstring command_line;
    append_quoted(command_line, request.program.native());
    for (const std::string& argument : request.arguments) {
        append_quoted(command_line, to_wide(argument));
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_device) {
        return std::unexpected(os_failure(FailureKind::start_failed, ::GetLastError()));
    }
    auto out = make_output_pipe();
    if (!out) {
        return std::unexpected(os_failure(FailureKind::start_failed, out.error()));
    }
    auto err = make_output_pipe();
    if (!err) {
        return std::unexpected(os_failure(FailureKind::start_failed, err.error()));
    }

    // Only these three handles reach the child, whatever else in this process is inheritable
    // (another command's pipes on another thread, for one).
    std::array<HANDLE, 3> inherited{null_device.get(), out->childs.get(), err->childs.get()};
    AttributeList attributes(1);
    if (attributes.get() == nullptr) {
        return std::unexpected(os_failure(FailureKind::start_failed, attributes.error()));
    }
    if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited.data(), sizeof inherited, nullptr, nullptr)) {
        return std::unexpected(os_failure(FailureKind::start_failed, ::GetLastError()));
    }

    UniqueHandle job = make_kill_on_close_job();
    if (!job) {
        return std::unexpected(os_failure(FailureKind::start_failed, ::GetLastError()));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = out->childs.get();
    startup.StartupInfo.hStdError = err->childs.get();
    startup.lpAttributeList = attributes.get();

    // Suspended until it is in the job, so that nothing it starts can escape the job. On our
    // console, in a process group of its own: the console's Ctrl-C does not reach it (the break
    // we send instead does), and it opens no console window of its own.
    const bool own_group = has_console();
    const DWORD flags = (own_group ? CREATE_NEW_PROCESS_GROUP : CREATE_NO_WINDOW) |
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_SUSPENDED;
    const wchar_t* directory =
        request.working_directory.empty() ? nullptr : request.working_directory.c_str();
    std::wstring environment = environment_block(request.environment);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(request.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          flags, environment.empty() ? nullptr : environment.data(), directory,
                          &startup.StartupInfo, &started)) {
        return std::unexpected(os_failure(FailureKind::start_failed, ::GetLastError()));
    }
    UniqueHandle thread(started.hThread);
    UniqueHandle process(started.hProcess);
    // Ours are closed so that the pipes end when the child (and whatever it started) is done.
    null_device.reset();
    out->childs.reset();
    err->childs.reset();

    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        // Where jobs cannot nest (before Windows 8, with the caller already in a job), the bound
        // can still end the child itself.
        job.reset();
    }
    ChildTree child(std::move(process), std::move(job), own_group);
    const ActiveChild active(child);
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        return std::unexpected(os_failure(FailureKind::start_failed, ::GetLastError()));
    }
    thread.reset();

    Finished finished;
    std::array<std::unique_ptr<Reader>, 2> readers;
    std::array<std::pair<Pipe*, std::string*>, 2> sources{
        std::pair{&*out, &finished.standard_output}, std::pair{&*err, &finished.standard_error}};
    for (std::size_t i = 0; i < readers.size(); ++i) {
        UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event) {
            return std::unexpected(os_failure(FailureKind::wait_failed, ::GetLastError()));
        }
        readers[i] = std::make_unique<Reader>(std::move(sources[i].first->ours), std::move(event),
                                              *sources[i].second);
    }

    for (;;) {
        note_cancel();
        std::array<HANDLE, 3> waiting{};
        std::array<Reader*, 3> owners{};
        DWORD count = 0;
        for (auto& reader : readers) {
            if (reader->open() && !reader->pending()) {
                if (const DWORD error = reader->start()) {
                    return std::unexpected(os_failure(FailureKind::wait_failed, error));
                }
            }
            if (reader->pending()) {
                waiting[count] = reader->event();
                owners[count] = reader.get();
                ++count;
            }
        }
        if (count == 0) {
            break;
        }
        // A cancel wakes the wait once, to shorten the deadline to the grace.
        if (!grace_started && g_cancel_event != nullptr) {
            waiting[count++] = g_cancel_event;
        }
        const DWORD woken =
            ::WaitForMultipleObjects(count, waiting.data(), FALSE, remaining_ms(deadline));
        if (woken < WAIT_OBJECT_0 + count && owners[woken - WAIT_OBJECT_0] == nullptr) {
            continue;
        }
        if (woken == WAIT_TIMEOUT) {
            return std::unexpected(
                Failure{g_cancelled.load() ? FailureKind::cancelled : FailureKind::timed_out, {}});
        }
        if (woken >= WAIT_OBJECT_0 + count) {
            return std::unexpected(os_failure(FailureKind::wait_failed, ::GetLastError()));
        }
        bool too_large = false;
        if (const DWORD error =
                owners[woken - WAIT_OBJECT_0]->finish(bounds.max_output_bytes, too_large)) {
            return std::unexpected(os_failure(FailureKind::wait_failed, error));
        }
        if (too_large) {
            return std::unexpected(Failure{FailureKind::output_too_large, {}});
        }
    }

    // Both streams are complete; the child may still be running, held to the same deadline.
    for (bool ended = false; !ended;) {
        note_cancel();
        const std::array<HANDLE, 2> waiting{child.process(), g_cancel_event};
        const DWORD count = !grace_started && g_cancel_event != nullptr ? 2 : 1;
        switch (::WaitForMultipleObjects(count, waiting.data(), FALSE, remaining_ms(deadline))) {
            case WAIT_OBJECT_0:
                ended = true;
                break;
            case WAIT_OBJECT_0 + 1:
                break;
            case WAIT_TIMEOUT:
                return std::unexpected(Failure{
                    g_cancelled.load() ? FailureKind::cancelled : FailureKind::timed_out, {}});
            default:
                return std::unexpected(os_failure(FailureKind::wait_failed, ::GetLastError()));
        }
    }
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(child.process(), &exit_code)) {
        return std::unexpected(os_failure(FailureKind::wait_failed, ::GetLastError()));
    }
    child.release();
    // Ended by us after a cancel (where no break could reach it): it had no say, so what it
    // printed is no answer.
    if (child.terminated()) {
        return std::unexpected(Failure{FailureKind::cancelled, {}});
    }
    finished.cancelled = g_cancelled.load();
    // All 32 bits: a crash status such as 0xC0000005 stays non-zero and recognisable.
    finished.exit_code = static_cast<int>(exit_code);
    return finished;
}

std::optional<fs::path> find_program(std::string_view bare_name,
                                     const std::optional<fs::path>& executable_directory) {
    const std::wstring file_name = to_wide(bare_name) + L".exe";
    std::vector<fs::path> directories;
    if (executable_directory && !executable_directory->empty()) {
        directories.push_back(*executable_directory);
    }
    if (auto system = read_growing(
            [](wchar_t* buffer, DWORD size) { return ::GetSystemDirectoryW(buffer, size); })) {
        directories.emplace_back(*system);
    }
    if (auto windows = windows_directory()) {
        directories.push_back(std::move(*windows));
    }
    for (fs::path& directory : path_directories()) {
        directories.push_back(std::move(directory));
    }
    for (const fs::path& directory : directories) {
        if (fs::path candidate = directory / file_name; is_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

Privilege current_privilege() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return Privilege::standard;
    }
    const UniqueHandle owned(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
        elevation.TokenIsElevated != 0) {
        return Privilege::elevated;
    }
    // SYSTEM (a deployment tool's run) has every right whatever its elevation reads.
    std::array<std::byte, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
    if (::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()),
                              &size) &&
        ::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid)) {
        return Privilege::elevated;
    }
    return Privilege::standard;
}

std::expected<Interpreter, NoInterpreter> find_python(
    const std::optional<fs::path>& executable_directory, Privilege privilege) {
    const bool elevated = privilege == Privilege::elevated;
    // Candidates in order; the first that is no 32-bit image runs.
    std::vector<Interpreter> candidates;
    if (executable_directory && !executable_directory->empty()) {
        if (fs::path bundled = *executable_directory / L"python.exe"; is_file(bundled)) {
            candidates.push_back({std::move(bundled), {}});
        }
    }
    for (Registered& registered : registered_pythons(!elevated)) {
        candidates.push_back({std::move(registered.program), {}});
    }
    if (!elevated) {
        for (fs::path& alias : install_manager_aliases()) {
            candidates.push_back({std::move(alias), {}});
        }
        if (auto windows = windows_directory()) {
            // The launcher picks among what is registered; "-64" leaves out 32-bit runtimes.
            if (fs::path launcher = *windows / L"py.exe"; is_file(launcher)) {
                candidates.push_back({std::move(launcher), {"-3-64"}});
            }
        }
        const std::vector<fs::path> directories = path_directories();
        for (const wchar_t* name : {L"python.exe", L"python3.exe"}) {
            for (const fs::path& directory : directories) {
                if (fs::path candidate = directory / name;
                    is_file(candidate) && !is_store_alias(directory, candidate)) {
                    candidates.push_back({std::move(candidate), {}});
                }
            }
        }
    }
    std::optional<fs::path> first_32_bit;
    for (Interpreter& candidate : candidates) {
        if (candidate.leading_arguments.empty() && win32::is_32_bit_image(candidate.program)) {
            if (!first_32_bit) {
                first_32_bit = candidate.program;
            }
            continue;
        }
        return std::move(candidate);
    }
    return std::unexpected(NoInterpreter{std::move(first_32_bit)});
}

std::optional<fs::path> executable_path() {
    // GetModuleFileNameW truncates silently (returning the full size) when the buffer is short.
    auto path = read_growing(
        [](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); });
    if (!path) {
        return std::nullopt;
    }
    return fs::path(*path);
}

}  // namespace ardentis::process

namespace ardentis::process::win32 {

std::wstring quote_arguments(const std::vector<std::string>& arguments) {
    std::wstring command_line;
    for (const std::string& argument : arguments) {
        append_quoted(command_line, to_wide(argument));
    }
    return command_line;
}

}  // namespace ardentis::process::win32
