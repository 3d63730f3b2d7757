#include "main/program.hpp"
#include "text/win32_text.hpp"

#include <windows.h>

#include <string>

namespace ardentis {
namespace {

constexpr wchar_t event_source[] = L"Ardentis";

}  // namespace

void report_startup_failure(const std::string& line) {
    // The bytes as they are (UTF-8), as on every platform; the CRT's text mode is bypassed so
    // no code page conversion or line-ending change touches them.
    const std::string bytes = line + "\n";
    if (HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
        error != nullptr && error != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    // Started from the Start menu, a GUI program's standard error goes nowhere; the Application
    // event log is where an administrator looks for why it did not open.
    if (HANDLE log = ::RegisterEventSourceW(nullptr, event_source); log != nullptr) {
        const std::wstring text = text::to_wide(line);
        const wchar_t* strings[] = {text.c_str()};
        ::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
        ::DeregisterEventSource(log);
    }
}

}  // namespace ardentis
