// The consent step on Windows. Why the answer cannot be forged or swapped by a standard user:
// - it is a file in %ProgramData%\Ardentis\answers, a folder whose access list lets only SYSTEM
//   and Administrators create, change, rename or delete anything in it (Users may read its
//   access list, not list its names); the evidence folder above it is held to the same rule;
// - the file is created new (never opened if present) by the elevated tool, owned by
//   Administrators, readable by Users, writable by no one else; the window opens it without
//   following links, refuses a hard-linked one, and checks the folder's and the file's owner and
//   access list before it reads a byte: a standard user can create no file whose owner is
//   Administrators;
// - its name is 128 random bits the window chose and its content names the same id, so no
//   older answer (of this or another window) can stand in for it.
#include "elevation/elevation.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

#include "elevation/answer_file_win32.hpp"
#include "runner/command_line_win32.hpp"
#include "runner/process.hpp"
#include "win32/admin_folder.hpp"
#include "win32/handle.hpp"
#include "win32/text.hpp"

namespace ardentis {
namespace {

namespace fs = std::filesystem;

// Answers are read by the window as soon as the tool ends; what is older than this is left
// from a window that is gone, and swept by the next elevated run.
constexpr ULONGLONG kStaleAfter = 60ULL * 60 * 10'000'000;  // one hour in 100 ns
// The window's reading bound, as the runner's for a script's output.
constexpr LONGLONG kMaxAnswerBytes = RunnerLimits{}.max_output_bytes;

std::string os_error(DWORD code) {
    return process::describe_os_error(static_cast<int>(code));
}

std::string new_answer_id() {
    std::array<unsigned char, 16> bytes{};
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data(), bytes.size(),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        // Without randomness there is no name to trust; the elevated side refuses an empty id.
        return {};
    }
    std::string id;
    for (const unsigned char byte : bytes) {
        constexpr char kDigits[] = "0123456789abcdef";
        id += kDigits[byte >> 4];
        id += kDigits[byte & 0xF];
    }
    return id;
}

}  // namespace

namespace win32 {

HWND consent_owner_window() {
    struct Search {
        DWORD process = ::GetCurrentProcessId();
        HWND found = nullptr;
    } search;
    // The one in front, when it is ours; else the first of our shown, unowned top-level windows.
    const HWND foreground = ::GetForegroundWindow();
    DWORD owner = 0;
    if (foreground != nullptr && ::GetWindowThreadProcessId(foreground, &owner) != 0 &&
        owner == search.process) {
        return foreground;
    }
    ::EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto& search = *reinterpret_cast<Search*>(context);
            DWORD process = 0;
            ::GetWindowThreadProcessId(window, &process);
            if (process == search.process && ::IsWindowVisible(window) &&
                ::GetWindow(window, GW_OWNER) == nullptr) {
                search.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace win32

namespace {

std::expected<int, LaunchFailure> launch_elevated(const ElevatedLaunch& launch) {
    // ShellExecuteExW may hand the verb to shell extensions, which need COM on this thread.
    const HRESULT com =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    struct ComScope {
        bool initialised;
        ~ComScope() {
            if (initialised) {
                ::CoUninitialize();
            }
        }
    } scope{SUCCEEDED(com)};

    const std::wstring parameters = process::quote_arguments(launch.arguments);
    const std::wstring directory = launch.program.parent_path().native();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask =
        SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE;
    // The prompt's owner: without one it opens behind the window, flashing in the taskbar.
    info.hwnd = win32::consent_owner_window();
    info.lpVerb = L"runas";
    info.lpFile = launch.program.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = directory.c_str();
    // A console program: without this its console would flash up beside the window.
    info.nShow = SW_HIDE;
    if (!::ShellExecuteExW(&info)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_CANCELLED) {
            return std::unexpected(LaunchFailure{LaunchFailureKind::declined, {}});
        }
        return std::unexpected(LaunchFailure{LaunchFailureKind::failed, os_error(error)});
    }
    const win32::UniqueHandle process(info.hProcess);
    if (!process) {
        return std::unexpected(LaunchFailure{LaunchFailureKind::failed, "未得到管理员进程"});
    }
    const auto bound = std::clamp<long long>(launch.timeout.count(), 0, INFINITE - 1);
    switch (::WaitForSingleObject(process.get(), static_cast<DWORD>(bound))) {
        case WAIT_OBJECT_0:
            break;
        case WAIT_TIMEOUT:
            // Left running: the tool holds its script to its own bound and logs what happened;
            // ending it here could cut a remediation short mid-change.
            return std::unexpected(LaunchFailure{LaunchFailureKind::timed_out, {}});
        default:
            return std::unexpected(
                LaunchFailure{LaunchFailureKind::failed, os_error(::GetLastError())});
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
        return std::unexpected(
            LaunchFailure{LaunchFailureKind::failed, os_error(::GetLastError())});
    }
    return static_cast<int>(code);
}

fs::path answers_folder(const win32::AnswerPlace& place) {
    return place.evidence / L"answers";
}

}  // namespace

namespace win32 {

std::optional<AnswerPlace> system_answer_place() {
    auto evidence = win32::evidence_folder();
    if (!evidence) {
        return std::nullopt;
    }
    return AnswerPlace{std::move(*evidence), win32::system_judge()};
}

fs::path answer_path(const AnswerPlace& place, const std::string& id) {
    return answers_folder(place) / (win32::to_wide(id) + L".json");
}

std::expected<std::optional<std::string>, std::string> read_answer(const AnswerPlace& place,
                                                                   const std::string& id) {
    if (!is_answer_id(id)) {
        return std::optional<std::string>();
    }
    const fs::path path = answer_path(place, id);
    win32::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                                           FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::optional<std::string>();
        }
        return std::unexpected("无法打开 " + win32::to_utf8(path.native()) + ": " +
                               os_error(error));
    }
    if (auto folder_ok = win32::check_trusted_folder(answers_folder(place), place.judge);
        !folder_ok) {
        return std::unexpected(folder_ok.error());
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information)) {
        return std::unexpected(os_error(::GetLastError()));
    }
    if ((information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        information.nNumberOfLinks != 1) {
        return std::unexpected(win32::to_utf8(path.native()) + " 不是普通文件");
    }
    if (auto reason = place.judge(file.get())) {
        return std::unexpected(win32::to_utf8(path.native()) + " " + *reason);
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxAnswerBytes) {
        return std::unexpected(win32::to_utf8(path.native()) + " 过大");
    }
    std::string content(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        DWORD got = 0;
        const auto chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1 << 20));
        if (!::ReadFile(file.get(), content.data() + done, chunk, &got, nullptr) || got == 0) {
            return std::unexpected(os_error(::GetLastError()));
        }
        done += got;
    }
    return std::optional<std::string>(std::move(content));
}

}  // namespace win32

namespace {

// Answers a window has long read (or never will): each is small, but nothing else removes them.
void sweep_stale_answers(const fs::path& folder) {
    WIN32_FIND_DATAW found{};
    const win32::UniqueSearch search(::FindFirstFileW((folder / L"*.json").c_str(), &found));
    if (!search) {
        return;
    }
    FILETIME now_time{};
    ::GetSystemTimeAsFileTime(&now_time);
    const ULONGLONG now = (ULONGLONG{now_time.dwHighDateTime} << 32) | now_time.dwLowDateTime;
    do {
        const ULONGLONG written = (ULONGLONG{found.ftLastWriteTime.dwHighDateTime} << 32) |
                                  found.ftLastWriteTime.dwLowDateTime;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            written + kStaleAfter < now) {
            ::DeleteFileW((folder / found.cFileName).c_str());
        }
    } while (::FindNextFileW(search.get(), &found));
}

}  // namespace

std::optional<Elevation> platform_elevation() {
    return Elevation{
        [] { return process::current_privilege() == process::Privilege::elevated; },
        launch_elevated,
        new_answer_id,
        [](const std::string& id) -> std::expected<std::optional<std::string>, std::string> {
            const auto place = win32::system_answer_place();
            if (!place) {
                return std::optional<std::string>();
            }
            return win32::read_answer(*place, id);
        },
    };
}

std::expected<void, std::string> prepare_answer_place() {
    const auto place = win32::system_answer_place();
    if (!place) {
        return std::unexpected(std::string("无法确定 ProgramData 目录"));
    }
    return win32::prepare_answer_place(*place);
}

std::expected<void, std::string> leave_answer(const std::string& id, const std::string& document) {
    const auto place = win32::system_answer_place();
    if (!place) {
        return std::unexpected(std::string("无法确定 ProgramData 目录"));
    }
    return win32::leave_answer(*place, id, document);
}

namespace win32 {

std::expected<void, std::string> prepare_answer_place(const AnswerPlace& place) {
    if (auto made = win32::make_trusted_folder(place.evidence, win32::kEvidenceSddl, place.judge);
        !made) {
        return std::unexpected("操作日志目录权限不安全：" + made.error());
    }
    if (auto made = win32::make_trusted_folder(answers_folder(place), kAnswersSddl, place.judge);
        !made) {
        return std::unexpected("结果目录权限不安全：" + made.error());
    }
    return {};
}

std::expected<void, std::string> leave_answer(const AnswerPlace& place, const std::string& id,
                                              const std::string& document) {
    if (!is_answer_id(id)) {
        return std::unexpected("结果标识无效: " + id);
    }
    // Checked again: the tool's run may have taken minutes.
    if (auto ready = prepare_answer_place(place); !ready) {
        return ready;
    }
    const fs::path folder = answers_folder(place);
    sweep_stale_answers(folder);

    win32::LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAnswerSddl, SDDL_REVISION_1,
                                                                descriptor.out(), nullptr)) {
        return std::unexpected(os_error(::GetLastError()));
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    const fs::path path = answer_path(place, id);
    // New, never an existing file: whatever is already there under this name is no answer of
    // ours.
    win32::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD create_error = ::GetLastError();
    descriptor.reset();
    if (!file) {
        return std::unexpected("无法写入 " + win32::to_utf8(path.native()) + ": " +
                               os_error(create_error));
    }
    std::string_view rest = document;
    while (!rest.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
        if (!::WriteFile(file.get(), rest.data(), chunk, &written, nullptr) || written == 0) {
            return std::unexpected("无法写入 " + win32::to_utf8(path.native()) + ": " +
                                   os_error(::GetLastError()));
        }
        rest.remove_prefix(written);
    }
    return {};
}

}  // namespace win32

}  // namespace ardentis
