#pragma once

// Small helpers for tests that work on real files and processes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "portable_support.hpp"

namespace ardentis::testing {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir : public OwnedDir {
  public:
    TempDir() : OwnedDir(create()) {}

  private:
    static fs::path create() {
        std::string pattern = (fs::temp_directory_path() / "ardentis-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return pattern;
    }
};

inline void write_file(const fs::path& path, std::string_view content, bool executable = false) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    fs::permissions(path, executable
                              ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                              : fs::perms::owner_read | fs::perms::owner_write);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An interpreter stand-in named `python` (or `python3`) that runs Debian's
// interpreter and tells the script, through ARDENTIS_TEST_INTERPRETER, which
// stand-in was chosen.
inline void write_interpreter(const fs::path& directory, std::string_view label,
                              std::string_view name = "python") {
    write_file(directory / name,
               "#!/bin/sh\nARDENTIS_TEST_INTERPRETER='" + std::string(label) + "' exec " +
                   ARDENTIS_TEST_PYTHON + " \"$@\"\n",
               true);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

}  // namespace ardentis::testing
