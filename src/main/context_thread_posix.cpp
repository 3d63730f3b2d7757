/*
 * Runs a callable on a POSIX thread whose stack size the caller picks, and blocks until it ends,
 * so the callable may refer to the caller's locals.
 */
#include "main/context_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace ardentis {

std::expected<void, std::string> run_on_thread(std::size_t stack_size,
                                               const std::function<void()>& work) {
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) {
        return std::unexpected(std::string(std::strerror(error)) + " (os error " +
                               std::to_string(error) + ")");
    }
    pthread_t thread;
    // A size the system refuses skips creation and is reported by the shared check below.
    int error = pthread_attr_setstacksize(&attributes, stack_size);
    if (error == 0) {
        error = pthread_create(
            &thread, &attributes,
            [](void* data) -> void* {
                (*static_cast<const std::function<void()>*>(data))();
                return nullptr;
            },
            const_cast<std::function<void()>*>(&work));
    }
    // Destroyed before the check so that both outcomes release it; a thread already created does
    // not depend on it.
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return std::unexpected(std::string(std::strerror(error)) + " (os error " +
                               std::to_string(error) + ")");
    }
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace ardentis
