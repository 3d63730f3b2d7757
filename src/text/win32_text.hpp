#pragma once

#include <string>
#include <string_view>

// UTF-8 ⇄ UTF-16 for the Win32 API, and the system's own wording of an error number. Built only
// for Windows.
namespace ardentis::text {

std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

// FormatMessage's text for a Win32 error or HRESULT, in UTF-8 without its closing line break;
// empty when the system has none.
std::string system_message(unsigned long code);

// "{system_message} (os error {code})", with "unknown error" where the system has no text; the
// number as the caller holds it (a DWORD, or the runner's int).
std::string describe_os_error(long long code);

}  // namespace ardentis::text
