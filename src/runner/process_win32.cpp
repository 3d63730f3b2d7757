// Win32 process creation for the service runner: run_captured spawns the child, drains its two
// streams and reaps it. Text crosses this file as UTF-8 and is converted to and from UTF-16
// only at the system calls. Which program runs is interpreter_win32.cpp's to find.

#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <memory>
#include <mutex>
#include <utility>

#include "runner/command_line_win32.hpp"
#include "runner/console_control_win32.hpp"
#include "runner/pipe_win32.hpp"
#include "runner/process.hpp"
#include "runner/run_deadline.hpp"
#include "runner/system_win32.hpp"
#include "win32/admin_folder.hpp"
#include "win32/error.hpp"
#include "win32/handle.hpp"
#include "win32/text.hpp"

namespace ardentis::process {
namespace {

namespace fs = std::filesystem;
using win32::to_wide;
using win32::UniqueHandle;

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
    // The child is created suspended (see spawn) and runs from resume() on.
    ChildTree(UniqueHandle process, UniqueHandle thread, UniqueHandle job, bool own_group)
        : m_process(std::move(process)),
          m_thread(std::move(thread)),
          m_job(std::move(job)),
          m_own_group(own_group) {}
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
    // Lets the child's first thread run; false with the system error set when it cannot.
    bool resume() {
        const bool resumed = ::ResumeThread(m_thread.get()) != static_cast<DWORD>(-1);
        if (resumed) {
            m_thread.reset();
        }
        return resumed;
    }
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
    UniqueHandle m_thread;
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
// Set while no run is in progress.
const HANDLE g_idle_event = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);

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
        if (g_idle_event != nullptr) {
            ::ResetEvent(g_idle_event);
        }
        if (g_cancelled.load()) {
            stop_child(child);
        }
    }
    ActiveChild(const ActiveChild&) = delete;
    ActiveChild& operator=(const ActiveChild&) = delete;
    ~ActiveChild() {
        const std::lock_guard lock(g_active_mutex);
        g_active = nullptr;
        if (g_idle_event != nullptr) {
            ::SetEvent(g_idle_event);
        }
    }
};

// What a closed console leaves the tool after its run has ended, to answer and exit.
constexpr std::chrono::milliseconds kAfterRun{1000};

DWORD remaining_ms(const RunDeadline& deadline) {
    // INFINITE is 0xFFFFFFFF; stay below it so a long bound never turns into no bound.
    return static_cast<DWORD>(deadline.remaining_ms(INFINITE - 1));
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

// A child created suspended, in its job, with our ends of its two output streams.
struct Started {
    std::unique_ptr<ChildTree> child;
    UniqueHandle out;
    UniqueHandle err;
};

// Creates the child with standard input from the null device and both output streams on pipes;
// only these three handles reach it. It stays suspended until resumed: in its job before it can
// start anything that might escape it.
std::expected<Started, Failure> spawn(const SpawnRequest& request) {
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
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(request.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          flags, environment.empty() ? nullptr : environment.data(), directory,
                          &startup.StartupInfo, &created)) {
        return std::unexpected(os_failure(FailureKind::start_failed, ::GetLastError()));
    }
    UniqueHandle thread(created.hThread);
    UniqueHandle process(created.hProcess);
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        // Where jobs cannot nest (before Windows 8, with the caller already in a job), the bound
        // can still end the child itself.
        job.reset();
    }
    // Ours of the child's handles close on return, so that the pipes end when the child (and
    // whatever it started) is done.
    return Started{std::make_unique<ChildTree>(std::move(process), std::move(thread),
                                               std::move(job), own_group),
                   std::move(out->ours), std::move(err->ours)};
}

// Reads both streams to their end at once, each held to `limit` bytes, within the deadline.
std::expected<void, Failure> drain(std::array<UniqueHandle, 2> pipes, Finished& finished,
                                   std::size_t limit, RunDeadline& deadline) {
    std::array<std::unique_ptr<Reader>, 2> readers;
    const std::array<std::string*, 2> sinks{&finished.standard_output, &finished.standard_error};
    for (std::size_t i = 0; i < readers.size(); ++i) {
        UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event) {
            return std::unexpected(os_failure(FailureKind::wait_failed, ::GetLastError()));
        }
        readers[i] = std::make_unique<Reader>(std::move(pipes[i]), std::move(event), *sinks[i]);
    }

    for (;;) {
        deadline.note_cancel();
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
            return {};
        }
        // A cancel wakes the wait once, to shorten the deadline to the grace.
        if (!deadline.grace_started() && g_cancel_event != nullptr) {
            waiting[count++] = g_cancel_event;
        }
        const DWORD woken =
            ::WaitForMultipleObjects(count, waiting.data(), FALSE, remaining_ms(deadline));
        if (woken < WAIT_OBJECT_0 + count && owners[woken - WAIT_OBJECT_0] == nullptr) {
            continue;
        }
        if (woken == WAIT_TIMEOUT) {
            return std::unexpected(RunDeadline::expired());
        }
        if (woken >= WAIT_OBJECT_0 + count) {
            return std::unexpected(os_failure(FailureKind::wait_failed, ::GetLastError()));
        }
        bool too_large = false;
        if (const DWORD error = owners[woken - WAIT_OBJECT_0]->finish(limit, too_large)) {
            return std::unexpected(os_failure(FailureKind::wait_failed, error));
        }
        if (too_large) {
            return std::unexpected(Failure{FailureKind::output_too_large, {}});
        }
    }
}

// Waits for the child, whose streams are complete but which may still be running, within the
// same deadline; its exit code.
std::expected<DWORD, Failure> reap(const ChildTree& child, RunDeadline& deadline) {
    for (bool ended = false; !ended;) {
        deadline.note_cancel();
        const std::array<HANDLE, 2> waiting{child.process(), g_cancel_event};
        const DWORD count = !deadline.grace_started() && g_cancel_event != nullptr ? 2 : 1;
        switch (::WaitForMultipleObjects(count, waiting.data(), FALSE, remaining_ms(deadline))) {
            case WAIT_OBJECT_0:
                ended = true;
                break;
            case WAIT_OBJECT_0 + 1:
                break;
            case WAIT_TIMEOUT:
                return std::unexpected(RunDeadline::expired());
            default:
                return std::unexpected(os_failure(FailureKind::wait_failed, ::GetLastError()));
        }
    }
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(child.process(), &exit_code)) {
        return std::unexpected(os_failure(FailureKind::wait_failed, ::GetLastError()));
    }
    return exit_code;
}

}  // namespace

std::string describe_os_error(int code) {
    return win32::describe_os_error(code);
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
    {
        const std::lock_guard lock(g_active_mutex);
        if (g_active != nullptr) {
            stop_child(*g_active);
        }
    }
    // Ctrl-C and Ctrl-Break: handled, and the tool goes on to report the cancel.
    if (event != CTRL_CLOSE_EVENT && event != CTRL_SHUTDOWN_EVENT) {
        return true;
    }
    // A closed console, "End task" or a shutdown: the system ends this process as soon as the
    // handler returns, and with it, through the job, the script, whatever it was in the middle
    // of. So the handler returns only once the run has ended (the script's grace, and the moment
    // its end takes), and then leaves the tool a moment to write its answer and exit by itself.
    const auto deadline = std::chrono::steady_clock::now() + kCancelGrace + kAfterRun;
    const auto left = [&] {
        return static_cast<DWORD>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                            std::chrono::steady_clock::now())
                   .count()));
    };
    if (g_idle_event != nullptr) {
        ::WaitForSingleObject(g_idle_event, left());
    }
    ::Sleep(std::min<DWORD>(left(), static_cast<DWORD>(kAfterRun.count())));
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
    RunDeadline deadline(bounds.timeout);
    auto started = spawn(request);
    if (!started) {
        return std::unexpected(started.error());
    }
    ChildTree& child = *started->child;
    const ActiveChild active(child);
    if (!child.resume()) {
        return std::unexpected(os_failure(FailureKind::start_failed, ::GetLastError()));
    }
    Finished finished;
    if (auto drained = drain({std::move(started->out), std::move(started->err)}, finished,
                             bounds.max_output_bytes, deadline);
        !drained) {
        return std::unexpected(drained.error());
    }
    const auto exit_code = reap(child, deadline);
    if (!exit_code) {
        return std::unexpected(exit_code.error());
    }
    child.release();
    // Ended by us after a cancel (where no break could reach it): it had no say, so what it
    // printed is no answer.
    if (child.terminated()) {
        return std::unexpected(Failure{FailureKind::cancelled, {}});
    }
    finished.cancelled = g_cancelled.load();
    // All 32 bits: a crash status such as 0xC0000005 stays non-zero and recognisable.
    finished.exit_code = static_cast<int>(*exit_code);
    return finished;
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

std::optional<fs::path> executable_path() {
    // GetModuleFileNameW truncates silently (returning the full size) when the buffer is short.
    auto path = read_growing(
        [](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); });
    if (!path) {
        return std::nullopt;
    }
    return fs::path(*path);
}

std::optional<std::string> changeable_by_others(const std::filesystem::path& path) {
    // Asked once: whether this system keeps access lists that say anything. Windows always
    // does for its own folder; Wine reads back a default list owned by the user for every file.
    static const bool meaningful = [] {
        std::wstring system(MAX_PATH, L'\0');
        system.resize(::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size())));
        return !system.empty() && win32::check_trusted_entry(system, win32::system_judge());
    }();
    if (!meaningful) {
        return std::nullopt;
    }
    auto checked = win32::check_trusted_entry(path, win32::system_judge());
    if (!checked) {
        return checked.error();
    }
    return std::nullopt;
}

std::wstring quote_arguments(const std::vector<std::string>& arguments) {
    std::wstring command_line;
    for (const std::string& argument : arguments) {
        append_quoted(command_line, to_wide(argument));
    }
    return command_line;
}

namespace {

// "D:P(A;;GA;;;<this process's account>)": the account the tool runs as (the user, an
// administrator, SYSTEM) and nobody else may open the pipe or create an instance of it. Empty
// when the token cannot be read.
std::wstring owner_only_sddl() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    const UniqueHandle owned(token);
    std::array<std::byte, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()),
                               &size)) {
        return {};
    }
    win32::LocalMemory<LPWSTR> sid;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid,
                                  sid.out())) {
        return {};
    }
    return std::wstring(L"D:P(A;;GA;;;") + sid.get() + L")";
}

}  // namespace

std::wstring random_pipe_name() {
    std::array<unsigned char, 16> bytes{};
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data(), bytes.size(),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return {};
    }
    std::wstring name = L"\\\\.\\pipe\\ardentis-runner-";
    for (const unsigned char byte : bytes) {
        constexpr wchar_t kDigits[] = L"0123456789abcdef";
        name += kDigits[byte >> 4];
        name += kDigits[byte & 0xF];
    }
    return name;
}

// The child's end of a captured stream is a plain synchronous handle; ours is overlapped, so
// that both streams and the deadline can be waited for at once on one thread. Anonymous pipes
// cannot be overlapped, hence a named pipe with one instance. A name anyone could guess would let
// any local user create the pipe first and so keep every script (also SYSTEM's) from starting,
// or stand in for it: the name is random, the first instance must be ours, and only our account
// may open it.
std::expected<OutputPipe, DWORD> make_output_pipe(const std::function<std::wstring()>& next_name) {
    constexpr DWORD kBufferSize = 64 * 1024;
    constexpr int kAttempts = 8;
    const std::wstring sddl = owner_only_sddl();
    win32::LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (sddl.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            sddl.c_str(), SDDL_REVISION_1, descriptor.out(), nullptr)) {
        return std::unexpected(::GetLastError() != 0 ? ::GetLastError() : ERROR_ACCESS_DENIED);
    }
    SECURITY_ATTRIBUTES owner_only{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    DWORD error = ERROR_ACCESS_DENIED;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::wstring name = next_name();
        if (name.empty()) {
            return std::unexpected(ERROR_GEN_FAILURE);
        }
        UniqueHandle ours(::CreateNamedPipeW(
            name.c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
            kBufferSize, kBufferSize, 0, &owner_only));
        if (!ours) {
            error = ::GetLastError();
            // Someone holds the name already (FILE_FLAG_FIRST_PIPE_INSTANCE gives access denied,
            // a pipe with all its instances in use "busy"): take the next.
            if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
                continue;
            }
            return std::unexpected(error);
        }
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        UniqueHandle childs(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!childs) {
            return std::unexpected(::GetLastError());
        }
        return OutputPipe{std::move(ours), std::move(childs)};
    }
    return std::unexpected(error);
}

}  // namespace ardentis::process
