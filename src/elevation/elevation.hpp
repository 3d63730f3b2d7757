#pragma once

// Remediations from a window that runs as the user. The window never runs elevated (WebView2
// runs its browser as the interactive user), so a command that changes the machine runs as
//   ardentis-cli.exe COMMAND [ARGS_JSON] --answer ID
// from the program's own folder, started elevated (the consent prompt), and its answer comes
// back through a file only administrators can write, named by the random ID the window chose.
// Reads, an elevated window, and ardentis-cli itself (a deployment tool runs it as SYSTEM) run
// the script directly.
//
// The platform's part (the token, the launch, the answer file) sits behind `Elevation`:
// elevation_win32.cpp on Windows; elevation_posix.cpp has none, so everything runs directly.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "runner/runner.hpp"

namespace ardentis {

inline constexpr std::string_view kConsentDeclined = "已取消：未获得管理员授权";
inline constexpr std::string_view kConsentFailedPrefix = "请求管理员权限失败: ";
inline constexpr std::string_view kNoCommandLineTool =
    "未找到 ardentis-cli.exe，无法请求管理员权限，请检查安装是否完整。";
// Followed by （退出码 N）.
inline constexpr std::string_view kNoAnswer = "管理员进程未返回结果";
inline constexpr std::string_view kUntrustedAnswerPrefix = "管理员进程的结果不可信: ";

// The command-line tool's option naming where its answer goes (an answer id).
inline constexpr std::string_view kAnswerOption = "--answer";

// How much longer than its own bound the window waits for the elevated tool: the tool ends its
// script at that bound (a grace, then the job), and its answer comes after.
inline constexpr std::chrono::milliseconds kElevatedToolMargin{std::chrono::seconds{60}};

struct ElevatedLaunch {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // How long to wait for it. Past this the window stops waiting; it never ends the tool,
    // which holds its own bound and, elevated, is not the window's to end.
    std::chrono::milliseconds timeout;
};

enum class LaunchFailureKind {
    declined,   // the user said no at the consent prompt (ERROR_CANCELLED)
    timed_out,  // started, but not done within the bound
    failed,     // could not be started or waited for
};

struct LaunchFailure {
    LaunchFailureKind kind;
    std::string description;  // for `failed`: "{system message} (os error {n})"
};

struct Elevation {
    // Whether this process may change the machine itself: an elevated token, or SYSTEM.
    std::function<bool()> token_is_elevated;
    // Starts the program elevated, its consent prompt in front of this process's window, and
    // waits for it within the bound: its exit code.
    std::function<std::expected<int, LaunchFailure>(const ElevatedLaunch&)> launch;
    // A new answer id that nobody can guess.
    std::function<std::string()> new_answer_id;
    // The answer document left under the id: none when there is no such file, the failure
    // text when it is there but not provably written by an administrator.
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& id)>
        read_answer;
};

// Windows: this process's token, ShellExecuteExW "runas", answers under
// %ProgramData%\Ardentis\answers. POSIX: none.
std::optional<Elevation> platform_elevation();

// 32 lower-case hexadecimal digits: nothing else may name a file the elevated side writes.
bool is_answer_id(std::string_view id);

// What the elevated side leaves: {"id": ID, "answer": VALUE} for the command's answer (its JSON
// text), or {"id": ID, "error": TEXT}.
std::string answer_document(std::string_view id,
                            const std::expected<std::string, std::string>& answer);

// Makes sure the place the answer goes to is the administrators' own (Windows: the evidence and
// answers folders, created if missing), before the elevated tool runs anything: where the answer
// could not be trusted, nothing is changed. The reason otherwise (POSIX: always refused).
std::expected<void, std::string> prepare_answer_place();

// Leaves the document where the window that chose `id` reads it (Windows: a new file in the
// administrators-only answers folder; POSIX: refused, nothing waits there).
std::expected<void, std::string> leave_answer(const std::string& id, const std::string& document);

// The runner for a window: the four remediations, asked for from a token that is not elevated,
// run elevated through ardentis-cli.exe in `program_directory` and answer exactly what the
// direct run would have; everything else, and everything where `elevation` is none or the token
// is elevated, goes to `direct`.
ServiceRunner consenting_runner(ServiceRunner direct, std::optional<Elevation> elevation,
                                std::optional<std::filesystem::path> program_directory,
                                std::chrono::milliseconds timeout = RunnerLimits{}.timeout);

// consenting_runner over the service script, this platform's elevation and this program's
// folder: what the desktop program's dispatcher runs commands with.
ServiceRunner window_service_runner();

}  // namespace ardentis
