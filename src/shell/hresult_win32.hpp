#pragma once

// Windows only: a failed call of the WebView2 shell as its start-up error text.

#include "win32/error.hpp"

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>

namespace ardentis::win32_shell {

// "{what}: {system text} (0x8007xxxx)".
inline std::unexpected<std::string> failure(std::string_view what, HRESULT result) {
    return std::unexpected(std::string(what) + ": " + win32::describe_hresult(result));
}

}  // namespace ardentis::win32_shell
