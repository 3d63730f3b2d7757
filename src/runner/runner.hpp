#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/process.hpp"

namespace ardentis {

// A hung or runaway script would otherwise hold the command (and the page's progress dialog)
// forever, or fill memory.
struct RunnerLimits {
    std::chrono::milliseconds timeout{std::chrono::minutes{15}};
    std::size_t max_output_bytes{64 * 1024 * 1024};  // per stream
};

// Runs `python <main.py> <command> <extra_args...>` for the service script beside the program
// and gives back the one JSON value it printed, or the error text for the user: valid UTF-8, the
// script's own reason as it wrote it, whole. Whoever shows it makes it safe to show (the
// dispatcher does, for every command). An argument containing NUL is refused.
std::expected<nlohmann::json, std::string> run_service_script(
    std::string_view command, const std::vector<std::string>& extra_args,
    const RunnerLimits& limits = {});

// Where the script and the interpreter are looked for: beside the running executable.
// run_service_script reads its path from the process on every call; tests hand in their own.
struct ServiceLocations {
    std::optional<std::filesystem::path> executable_path;
    // Whose rights the script runs with, which decides where the interpreter may come from;
    // none: this process's own.
    std::optional<process::Privilege> privilege = std::nullopt;
    // Who besides the system's own accounts could change a folder or file, for the check before
    // an elevated run; none: the platform's reading (process::changeable_by_others).
    std::function<std::optional<std::string>(const std::filesystem::path&)> trust_judge = {};
};

std::expected<nlohmann::json, std::string> run_service_script_from(
    const ServiceLocations& locations, std::string_view command,
    const std::vector<std::string>& extra_args, const RunnerLimits& limits = {});

// What the interpreter is given before the script's path, on every platform (a byte-code folder
// may follow). Anything else that starts the interpreter as the service runs (doctor's probe of
// it) passes the same.
inline constexpr std::array<std::string_view, 4> kInterpreterOptions = {"-I", "-S", "-X", "utf8"};

// The same options as a command line shows them ("-I -S -X utf8"), for texts that name them.
inline std::string interpreter_options_text() {
    std::string text;
    for (const std::string_view option : kInterpreterOptions) {
        text += text.empty() ? "" : " ";
        text += option;
    }
    return text;
}

// Text of the runner's own failures, for callers and tests that need to recognise them.
inline constexpr std::string_view kScriptNotFound =
    "未找到 Python 服务脚本，请检查 python_service 资源是否已打包。";
inline constexpr std::string_view kNoWorkingDirectory = "无法确定 Python 服务工作目录";
inline constexpr std::string_view kStartFailedPrefix = "执行 Python 服务失败: ";
inline constexpr std::string_view kParseFailedPrefix = "解析 Python 响应失败: ";
inline constexpr std::string_view kTimedOut = "Python 服务执行超时";
inline constexpr std::string_view kOutputTooLarge = "Python 服务输出过大";
inline constexpr std::string_view kCancelled = "已取消";
// An elevated run refuses a program folder, or an interpreter, that someone other than the
// administrators could change: whatever is there runs with administrator rights. Each prefix is
// followed by what was found, "。" and what to do.
inline constexpr std::string_view kUntrustedInstallPrefix =
    "安装目录可被非管理员修改，不能以管理员权限运行：";
inline constexpr std::string_view kUntrustedInstallFix =
    "请重新安装到 C:\\Program Files\\Ardentis，或由管理员将该目录的所有者设为 "
    "Administrators，并只允许 SYSTEM 和 Administrators 修改。";
inline constexpr std::string_view kUntrustedInterpreterPrefix =
    "Python 解释器可被非管理员修改，不能以管理员权限运行：";
inline constexpr std::string_view kUntrustedInterpreterFix =
    "请为所有用户把 Python 3 安装到 C:\\Program Files 下，或把 python.exe 放入 Ardentis "
    "的安装目录，或由管理员将该目录改为只允许 SYSTEM 和 Administrators 修改。";
// Only 32-bit interpreters were found; followed by the first one's path.
inline constexpr std::string_view kNeeds64BitPrefix = "需要 64 位 Python 3：";

// For a console tool: from now on Ctrl-C or a termination request (SIGINT/SIGTERM on POSIX, a
// console control event on Windows) stops the script in progress and everything it started,
// and makes any later call fail with kCancelled. The script gets the same signal first on
// POSIX, so it can record what happened; on Windows its job is ended. The call in progress
// answers with what the script said when it ended by itself (a remediation it carried through
// to its logged success, say), else it fails with kCancelled.
void cancel_service_scripts_on_interrupt();

// Whether such a cancel has come: a tool stops starting further work.
bool service_scripts_cancelled();

// A failing script that printed nothing: followed by （退出码 N） or, on POSIX, （信号 N）.
inline constexpr std::string_view kExitedAbnormally = "Python 服务异常退出";

// The environment variable through which the script learns the runner's time limit, in
// milliseconds as decimal digits.
inline constexpr std::string_view kTimeLimitVariable = "ARDENTIS_TIME_LIMIT_MS";

}  // namespace ardentis
