#pragma once

// Test helpers that need nothing from the operating system, so the Linux and
// the Windows tests share them.

#include <filesystem>
#include <system_error>
#include <utility>

namespace ardentis::testing {

// A directory tree owned by the object: removed with everything in it when the
// object goes. How the directory is made differs per platform, so that is left
// to the derived class.
class OwnedDir {
  public:
    OwnedDir(const OwnedDir&) = delete;
    OwnedDir& operator=(const OwnedDir&) = delete;
    ~OwnedDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return m_path / relative;
    }

  protected:
    explicit OwnedDir(std::filesystem::path path) : m_path(std::move(path)) {}

  private:
    std::filesystem::path m_path;
};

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
