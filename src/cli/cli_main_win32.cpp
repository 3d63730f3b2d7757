// Windows entry of ardentis-cli. The command line arrives as UTF-16 (wmain) and is handed on
// as UTF-8. Output goes out as the same bytes as on Linux (UTF-8, "\n" line ends) to a pipe or
// file, and as UTF-16 to a console, which would otherwise show UTF-8 in its own code page.
#include <windows.h>

#include <algorithm>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "runner/runner.hpp"
#include "win32/text.hpp"

namespace {

using ardentis::win32::to_utf8;
using ardentis::win32::to_wide;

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

// Holds what is written until the stream is flushed, then hands it to the handle whole. The
// tool flushes at the end of each line: a console gets whole characters, and an operator
// watching remediate-all sees each step as it starts rather than all of them at the end.
class HandleBuffer : public std::streambuf {
  public:
    explicit HandleBuffer(DWORD which) : m_which(which) {}

  protected:
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            m_pending.push_back(traits_type::to_char_type(ch));
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        m_pending.append(text, static_cast<std::size_t>(count));
        return count;
    }

    // A failed write fails the flush, which marks the stream bad: the tool checks that before
    // it reports success.
    int sync() override {
        const bool written = write_all(m_which, m_pending);
        m_pending.clear();
        return written ? 0 : -1;
    }

  private:
    DWORD m_which;
    std::string m_pending;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Ctrl-C or a closed console must stop the remediation too, not only this tool.
    ardentis::cancel_service_scripts_on_interrupt();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(to_utf8(argv[i]));
    }
    HandleBuffer out_buffer(STD_OUTPUT_HANDLE);
    HandleBuffer err_buffer(STD_ERROR_HANDLE);
    std::ostream out(&out_buffer);
    std::ostream err(&err_buffer);
    const int status = ardentis::run_cli(args, out, err);
    out.flush();
    err.flush();
    return status;
}
