#pragma once

#include <string>
#include <string_view>

// UTF-8 ⇄ UTF-16 for the Win32 API.
namespace ardentis::win32 {

std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

}  // namespace ardentis::win32
