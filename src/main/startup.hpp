#pragma once

#include "main/app_context.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace ardentis {

inline constexpr int startup_failure_status = 101;

// The fatal start-up texts, each written as one line to standard error.
std::string thread_failure_text(const std::string& reason);
std::string context_failure_text(const std::string& reason);
std::string run_failure_text(std::string_view shell, const std::string& reason);

// Builds the application context on its own thread. The error is the complete fatal text.
std::expected<AppContext, std::string> build_context_on_thread(AssetTable assets,
                                                               std::size_t stack_size);

}  // namespace ardentis
