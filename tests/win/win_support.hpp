#pragma once

// Helpers for the Windows tests that work on real files, processes and the
// environment.

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "../portable_support.hpp"

namespace ardentis::testing {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test. The
// name holds blanks and Chinese, so every test also checks that paths survive
// the UTF-16 boundary.
class WinTempDir : public OwnedDir {
  public:
    WinTempDir() : OwnedDir(create()) {}

  private:
    static fs::path create() {
        static std::atomic<unsigned> serial{0};
        const fs::path path = fs::temp_directory_path() /
                              (L"ardentis 测试 " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(serial.fetch_add(1)));
        fs::remove_all(path);
        if (!fs::create_directories(path)) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        return path;
    }
};

// Sets (or, with nullopt, removes) an environment variable for the life of the
// object.
class ScopedEnvW {
  public:
    ScopedEnvW(const wchar_t* name, const std::optional<std::wstring>& value) : m_name(name) {
        std::wstring old(32768, L'\0');
        const DWORD length = ::GetEnvironmentVariableW(name, old.data(), 32768);
        if (length > 0 && length < 32768) {
            old.resize(length);
            m_old = old;
        }
        ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    ScopedEnvW(const ScopedEnvW&) = delete;
    ScopedEnvW& operator=(const ScopedEnvW&) = delete;
    ~ScopedEnvW() { ::SetEnvironmentVariableW(m_name, m_old ? m_old->c_str() : nullptr); }

  private:
    const wchar_t* m_name;
    std::optional<std::wstring> m_old;
};

// The interpreter stand-in, built beside the test programs.
inline fs::path standin_interpreter() {
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path() / L"python.exe";
}

inline std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace ardentis::testing
