#include "main/context_thread.hpp"
#include "win32/error.hpp"

#include <windows.h>

#include <string>

namespace ardentis {
std::expected<void, std::string> run_on_thread(std::size_t stack_size,
                                               const std::function<void()>& work) {
    // A reservation, not a commitment: the 8 MiB are address space until the thread uses them.
    HANDLE thread = ::CreateThread(
        nullptr, stack_size,
        [](void* data) -> DWORD {
            (*static_cast<const std::function<void()>*>(data))();
            return 0;
        },
        const_cast<std::function<void()>*>(&work), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        return std::unexpected(win32::describe_os_error(::GetLastError()));
    }
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return {};
}

}  // namespace ardentis
