/*
 * Converts between UTF-8 and UTF-16 with paired Win32 calls, the first measuring the result and
 * the second filling a string of that size. Error wording is fetched as UTF-16, stripped of its
 * line ending and passed through to_utf8 before the number is added.
 */
#include "text/win32_text.hpp"

#include <windows.h>

namespace ardentis::text {

std::wstring to_wide(std::string_view text) {
    // The API treats a zero length as an error, so empty text never reaches it.
    if (text.empty()) {
        return {};
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                          size, nullptr, nullptr);
    return narrow;
}

std::string system_message(unsigned long code) {
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in message, hence the
    // cast; LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
    // arguments are supplied.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text;
    if (length != 0 && message != nullptr) {
        text.assign(message, length);
        // System messages end in a line break.
        while (!text.empty() &&
               (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
            text.pop_back();
        }
    }
    if (message != nullptr) {
        ::LocalFree(message);
    }
    return to_utf8(text);
}

std::string describe_os_error(long long code) {
    // The cast keeps the low 32 bits, so an HRESULT held as -2147024891 is looked up as
    // 0x80070005, while the text shows the signed number.
    const std::string message = system_message(static_cast<unsigned long>(code));
    return (message.empty() ? "unknown error" : message) + " (os error " + std::to_string(code) +
           ")";
}

}  // namespace ardentis::text
