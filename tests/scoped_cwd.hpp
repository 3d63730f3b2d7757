#pragma once

// Portable, so the Linux and the Windows tests share it.

#include <filesystem>
#include <system_error>

namespace ardentis::testing {

// Changes the current directory for the life of the object.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& directory)
        : m_old(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;
    ~ScopedCwd() {
        std::error_code ignored;
        std::filesystem::current_path(m_old, ignored);
    }

  private:
    std::filesystem::path m_old;
};

}  // namespace ardentis::testing
