#pragma once

#include <string>

// The system's own wording of an error number, as the texts this program shows and logs carry
// it.
namespace ardentis::win32 {

// FormatMessage's text for a Win32 error or HRESULT, in UTF-8 without its closing line break;
// empty when the system has none.
std::string system_message(unsigned long code);

// "{system_message} (os error {code})", with "unknown error" where the system has no text; the
// number as the caller holds it (a DWORD, or the runner's int).
std::string describe_os_error(long long code);

// "{system_message} (0x8007xxxx)": the text for a person, the number for a search; the number
// alone where the system has no text. For the HRESULTs of COM and WebView2.
std::string describe_hresult(long result);

}  // namespace ardentis::win32
