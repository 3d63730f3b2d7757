// Windows entry of ardentis-cli. The command line arrives as UTF-16 (wmain) and is handed on
// as UTF-8. Output goes out as the same bytes as on Linux (UTF-8, "\n" line ends) to a pipe or
// file, and as UTF-16 to a console, which would otherwise show UTF-8 in its own code page.
#include <windows.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cli.hpp"
#include "runner/runner.hpp"
#include "text/win32_text.hpp"

namespace {

using ardentis::text::to_utf8;
using ardentis::text::to_wide;

bool write_all(DWORD which, std::string_view text) {
    const HANDLE handle = ::GetStdHandle(which);
    if (text.empty()) {
        return true;
    }
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const std::wstring wide = to_wide(text);
        DWORD written = 0;
        return ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written,
                               nullptr) != 0;
    }
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Ctrl-C or a closed console must stop the remediation too, not only this tool.
    ardentis::cancel_service_scripts_on_interrupt();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(to_utf8(argv[i]));
    }
    // One command, one answer: collect it and write it whole.
    std::ostringstream out;
    std::ostringstream err;
    int status = ardentis::run_cli(args, out, err);
    if (!write_all(STD_OUTPUT_HANDLE, out.view()) && status == 0) {
        // A caller that gets status 0 must also have got the answer.
        err << "写入标准输出失败\n";
        status = 1;
    }
    write_all(STD_ERROR_HANDLE, err.view());
    return status;
}
