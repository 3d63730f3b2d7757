/*
 * Builds the application context on a separate thread and turns a failure into the complete line
 * to report.
 */
#include "main/startup.hpp"

#include "main/context_thread.hpp"

#include <optional>

namespace ardentis {

std::string thread_failure_text(const std::string& reason) {
    return "unable to create thread with 8MiB stack: " + reason;
}

std::string context_failure_text(const std::string& reason) {
    return "the generated application context failed during creation: " + reason;
}

std::string run_failure_text(std::string_view shell, const std::string& reason) {
    return "运行 " + std::string(shell) + " 应用失败: " + reason;
}

std::expected<AppContext, std::string> build_context_on_thread(AssetTable assets,
                                                               std::size_t stack_size) {
    // Empty until the lambda assigns it on the other thread. A successful return from
    // `run_on_thread` comes after the join, so it is filled by then and needs no lock.
    std::optional<std::expected<AppContext, std::string>> built;
    auto started = run_on_thread(stack_size, [&] { built = build_app_context(assets); });
    if (!started) {
        return std::unexpected(thread_failure_text(started.error()));
    }
    if (!*built) {
        return std::unexpected(context_failure_text(built->error()));
    }
    return std::move(**built);
}

}  // namespace ardentis
