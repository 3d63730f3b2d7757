#include "runner/runner.hpp"

#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

#include "records/bounded_json.hpp"
#include "runner/process.hpp"
#include "text/utf8.hpp"

namespace ardentis {
namespace {

namespace fs = std::filesystem;

// Built afresh on every call, so a script added or removed between two commands is found or
// missed by the next one. Only the executable's own directory is searched, never the current
// one: remediations run with administrator rights, and whoever can write to the directory a
// console happens to be in must not decide which script they run.
std::vector<fs::path> script_candidates(const ServiceLocations& locations) {
    std::vector<fs::path> candidates;
    if (locations.executable_path && locations.executable_path->has_parent_path()) {
        const fs::path directory = locations.executable_path->parent_path();
        candidates.push_back(directory / "python_service" / "main.py");
        candidates.push_back(directory / "resources" / "python_service" / "main.py");
        candidates.push_back(directory / ".." / "Resources" / "python_service" / "main.py");
    }
    return candidates;
}

// Any entry whose metadata can be read counts, a directory too; links are followed.
bool entry_exists(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

std::string to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string with_prefix(std::string_view prefix, std::string_view reason) {
    std::string text(prefix);
    text.append(reason);
    return text;
}

// A script that says nothing still failed for a reason the user must see: how it ended.
std::string silent_exit_text(const process::Finished& run) {
    const std::string what(kExitedAbnormally);
    if (run.signal) {
        return what + "（信号 " + std::to_string(*run.signal) + "）";
    }
    // Windows crash codes (0xC0000005) read as NTSTATUS values, ordinary codes as numbers.
    const auto code = static_cast<unsigned int>(run.exit_code);
    if (code > 0xFFFFu) {
        std::array<char, 16> hex{};
        std::snprintf(hex.data(), hex.size(), "0x%08X", code);
        return what + "（退出码 " + hex.data() + "）";
    }
    return what + "（退出码 " + std::to_string(run.exit_code) + "）";
}

std::string failure_text(const process::Finished& run) {
    const std::string error = text::decode_utf8_lossy(run.standard_error);
    if (const auto trimmed = text::trim_unicode_white_space(error); !trimmed.empty()) {
        return std::string(trimmed);
    }
    const std::string output = text::decode_utf8_lossy(run.standard_output);
    if (const auto trimmed = text::trim_unicode_white_space(output); !trimmed.empty()) {
        return std::string(trimmed);
    }
    return silent_exit_text(run);
}

}  // namespace

std::expected<nlohmann::json, std::string> run_service_script_from(
    const ServiceLocations& locations, std::string_view command,
    const std::vector<std::string>& extra_args, const RunnerLimits& limits) {
    // The child would get the argument cut at the NUL: "360\0anything" would install 360.
    for (const std::string& argument : extra_args) {
        if (argument.find('\0') != std::string::npos) {
            return std::unexpected(with_prefix(kStartFailedPrefix, "argument contains NUL"));
        }
    }
    std::optional<fs::path> script;
    for (fs::path& candidate : script_candidates(locations)) {
        if (entry_exists(candidate)) {
            script = std::move(candidate);
            break;
        }
    }
    if (!script) {
        return std::unexpected(std::string(kScriptNotFound));
    }
    if (!script->has_parent_path() || !script->parent_path().has_parent_path()) {
        return std::unexpected(std::string(kNoWorkingDirectory));
    }
    const fs::path working_directory = script->parent_path().parent_path();

    std::optional<fs::path> executable_directory;
    if (locations.executable_path && locations.executable_path->has_parent_path()) {
        executable_directory = locations.executable_path->parent_path();
    }
    const process::Privilege privilege = locations.privilege.value_or(process::current_privilege());
    auto interpreter = process::find_python(executable_directory, privilege);
    if (!interpreter) {
        if (const auto& only = interpreter.error().only_32_bit) {
            return std::unexpected(with_prefix(kNeeds64BitPrefix, to_utf8(*only) + " 为 32 位"));
        }
        return std::unexpected(with_prefix(kStartFailedPrefix, "program not found"));
    }

    // What runs with administrator rights must be the administrators' own: the program's
    // folder and its script's (a non-default install folder may inherit "Users: modify"), and
    // the interpreter and its folder (an all-users registration may point into a folder any
    // user can write, such as C:\ProgramData or C:\Python3x). Nothing is started otherwise.
    if (privilege == process::Privilege::elevated) {
        const auto& judge =
            locations.trust_judge ? locations.trust_judge : process::changeable_by_others;
        std::vector<fs::path> install;
        if (executable_directory) {
            install.push_back(*executable_directory);
        }
        install.push_back(script->parent_path());
        for (const fs::path& place : install) {
            if (auto reason = judge(place)) {
                return std::unexpected(std::string(kUntrustedInstallPrefix) + *reason + "。" +
                                       std::string(kUntrustedInstallFix));
            }
        }
        for (const fs::path& place : {interpreter->program.parent_path(), interpreter->program}) {
            if (auto reason = judge(place)) {
                return std::unexpected(std::string(kUntrustedInterpreterPrefix) + *reason + "。" +
                                       std::string(kUntrustedInterpreterFix));
            }
        }
    }

    process::SpawnRequest request{std::move(interpreter->program),
                                  std::move(interpreter->leading_arguments),
                                  working_directory,
                                  {}};
    request.arguments.reserve(request.arguments.size() + kInterpreterOptions.size() +
                              extra_args.size() + 4);
    // -I, isolated: PYTHONPATH, PYTHONHOME and the other PYTHON* variables, the user's
    // site-packages and the script's directory on sys.path are all ignored. An unprivileged
    // process of the same user can set any of them, and the script runs as administrator.
    // main.py puts its own package on the path itself.
    // -S, no site module: the service uses the standard library alone, so site has nothing to
    // add but its start (a good part of a read's) and whatever .pth files the installation's
    // site-packages hold, which an elevated run would otherwise execute.
    // -X utf8: standard streams and files in UTF-8 from the first line on, whatever the system's
    // code page: a traceback from before main.py sets its streams up still reaches the reader
    // whole.
    request.arguments.insert(request.arguments.end(), kInterpreterOptions.begin(),
                             kInterpreterOptions.end());
    if (auto cache = process::byte_code_folder(privilege)) {
        request.arguments.emplace_back("-X");
        request.arguments.push_back("pycache_prefix=" + to_utf8(*cache));
    }
    request.arguments.push_back(to_utf8(*script));
    request.arguments.emplace_back(command);
    request.arguments.insert(request.arguments.end(), extra_args.begin(), extra_args.end());
    // The script stops its own work a little before this bound and logs why; the bound below
    // stays as the last resort for a script that cannot.
    request.environment.emplace_back(std::string(kTimeLimitVariable),
                                     std::to_string(limits.timeout.count()));

    auto run = process::run_captured(request, {limits.timeout, limits.max_output_bytes});
    if (!run) {
        switch (run.error().kind) {
            case process::FailureKind::timed_out:
                return std::unexpected(std::string(kTimedOut));
            case process::FailureKind::output_too_large:
                return std::unexpected(std::string(kOutputTooLarge));
            case process::FailureKind::cancelled:
                return std::unexpected(std::string(kCancelled));
            case process::FailureKind::start_failed:
            case process::FailureKind::wait_failed:
                break;
        }
        return std::unexpected(with_prefix(kStartFailedPrefix, run.error().description));
    }

    if (run->exit_code != 0) {
        // After a cancel, a script that says why it stopped (the failure or the cancel it
        // logged) is heard; one stopped without a word was simply cancelled. A script that
        // finished its work answers with it, below, as on any other day.
        if (run->cancelled && (run->signal || text::trim_unicode_white_space(
                                                  text::decode_utf8_lossy(run->standard_error))
                                                  .empty())) {
            return std::unexpected(std::string(kCancelled));
        }
        return std::unexpected(failure_text(*run));
    }
    auto value = parse_json(run->standard_output);
    if (!value) {
        return std::unexpected(with_prefix(kParseFailedPrefix, value.error()));
    }
    return value;
}

void cancel_service_scripts_on_interrupt() {
    process::cancel_on_interrupt();
}

bool service_scripts_cancelled() {
    return process::cancel_requested();
}

std::expected<nlohmann::json, std::string> run_service_script(
    std::string_view command, const std::vector<std::string>& extra_args,
    const RunnerLimits& limits) {
    return run_service_script_from({process::executable_path()}, command, extra_args, limits);
}

}  // namespace ardentis
