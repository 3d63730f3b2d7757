#include "main/program.hpp"
#include "win32/text.hpp"

#include <windows.h>

#include <ardentis_messages.h>

#include <string>

namespace ardentis {
namespace {

constexpr wchar_t event_source[] = L"Ardentis";

// Started from the Start menu or Explorer, a GUI program has no console and its standard error is
// no file or pipe: a line written there reaches no one.
bool standard_error_is_seen(HANDLE error) {
    if (::GetConsoleWindow() != nullptr) {
        return true;
    }
    if (error == nullptr || error == INVALID_HANDLE_VALUE) {
        return false;
    }
    return ::GetFileType(error) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void report_startup_failure(const std::string& line) {
    // The bytes as they are (UTF-8), as on every platform; the CRT's text mode is bypassed so
    // no code page conversion or line-ending change touches them.
    const std::string bytes = line + "\n";
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    const std::wstring text = win32::to_wide(line);
    // The Application event log is where an administrator looks for why it did not open; the
    // message table in this program (registered by the installer) shows the text as it is.
    if (HANDLE log = ::RegisterEventSourceW(nullptr, event_source); log != nullptr) {
        const wchar_t* strings[] = {text.c_str()};
        ::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, ARDENTIS_EVENT_TEXT, nullptr, 1, 0, strings,
                       nullptr);
        ::DeregisterEventSource(log);
    }
    // Whoever double-clicked sees nothing of the above: a failure nobody can see would be a
    // failure reported as nothing, so the same text is shown to them.
    if (!standard_error_is_seen(error)) {
        ::MessageBoxW(nullptr, text.c_str(), L"Ardentis", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }
}

}  // namespace ardentis
