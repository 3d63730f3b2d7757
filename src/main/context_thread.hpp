#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace ardentis {

// The application context is built on a thread of its own whose stack is this large; the main
// thread's stack may be far smaller on some systems.
inline constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it to end.
// The error is the system's description of why the thread could not be created.
// One implementation per platform.
std::expected<void, std::string> run_on_thread(std::size_t stack_size,
                                               const std::function<void()>& work);

}  // namespace ardentis
