#include "main/context_thread.hpp"

#include <windows.h>

#include <string>

namespace ardentis {
namespace {

std::string describe_os_error(DWORD code) {
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text = L"unknown error";
    if (length != 0 && message != nullptr) {
        text.assign(message, length);
        while (!text.empty() &&
               (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
            text.pop_back();
        }
    }
    if (message != nullptr) {
        ::LocalFree(message);
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                          size, nullptr, nullptr);
    return narrow + " (os error " + std::to_string(code) + ")";
}

}  // namespace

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
        return std::unexpected(describe_os_error(::GetLastError()));
    }
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return {};
}

}  // namespace ardentis
