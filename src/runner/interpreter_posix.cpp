// The interpreter search on POSIX: the programs a command line names, and the Python
// interpreter the service script runs with. Process creation itself is process_posix.cpp's.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "runner/process.hpp"

namespace ardentis::process {

std::optional<std::filesystem::path> find_program(
    std::string_view bare_name, const std::optional<std::filesystem::path>& executable_directory) {
    const auto runnable = [](const std::filesystem::path& candidate) {
        struct stat info {};
        return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               ::access(candidate.c_str(), X_OK) == 0;
    };
    if (executable_directory && !executable_directory->empty()) {
        if (auto candidate = *executable_directory / bare_name; runnable(candidate)) {
            return candidate;
        }
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    std::string_view entries(path);
    while (!entries.empty()) {
        const std::size_t colon = entries.find(':');
        const std::string_view entry = entries.substr(0, colon);
        entries = colon == std::string_view::npos ? std::string_view{} : entries.substr(colon + 1);
        // An empty or relative entry would mean the current directory, which is never searched.
        if (entry.empty() || entry.front() != '/') {
            continue;
        }
        if (auto candidate = std::filesystem::path(entry) / bare_name; runnable(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::expected<Interpreter, NoInterpreter> find_python(
    const std::optional<std::filesystem::path>& executable_directory, Privilege /*privilege*/) {
    // Debian and many other systems ship only python3; "python" wins wherever it exists.
    for (const std::string_view name : {"python", "python3"}) {
        if (auto program = find_program(name, executable_directory)) {
            return Interpreter{std::move(*program), {}};
        }
    }
    return std::unexpected(NoInterpreter{});
}

std::optional<std::filesystem::path> byte_code_folder(Privilege /*privilege*/) {
    return std::nullopt;
}

}  // namespace ardentis::process
