/*
 * Words Win32 error numbers and HRESULTs for people: both describe functions take their text from
 * system_message and add the number, so an empty lookup still leaves something to search for.
 */
#include "win32/error.hpp"

#include <windows.h>

#include <cstdio>

#include "win32/handle.hpp"
#include "win32/text.hpp"

namespace ardentis::win32 {

std::string system_message(unsigned long code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the text's address.
    LocalMemory<wchar_t*> message;
    // No arguments are passed, so IGNORE_INSERTS leaves placeholders such as %1 in the text as
    // they stand.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(message.out()), 0,
        nullptr);
    std::wstring text;
    if (length != 0 && message) {
        text.assign(message.get(), length);
        // System messages end in a line break.
        while (!text.empty() &&
               (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
            text.pop_back();
        }
    }
    return to_utf8(text);
}

std::string describe_os_error(long long code) {
    const std::string message = system_message(static_cast<unsigned long>(code));
    // Prints the number uncast: -1 is looked up as 0xFFFFFFFF but shown as -1.
    return (message.empty() ? "unknown error" : message) + " (os error " + std::to_string(code) +
           ")";
}

std::string describe_hresult(long result) {
    // Room for 0x, eight digits and the terminator, 11 characters.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    const std::string message = system_message(static_cast<unsigned long>(result));
    return message.empty() ? std::string(code) : message + " (" + code + ")";
}

}  // namespace ardentis::win32
