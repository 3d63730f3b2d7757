#pragma once

// Windows only: a DLL this program loads itself, freed once by its owner, and the functions it is
// asked for.

#include <windows.h>

#include <expected>
#include <filesystem>
#include <utility>

namespace ardentis::win32 {

class UniqueLibrary {
  public:
    UniqueLibrary() = default;
    explicit UniqueLibrary(HMODULE module) : m_module(module) {}
    UniqueLibrary(UniqueLibrary&& other) noexcept
        : m_module(std::exchange(other.m_module, nullptr)) {}
    UniqueLibrary& operator=(UniqueLibrary&& other) noexcept {
        if (this != &other) {
            reset();
            m_module = std::exchange(other.m_module, nullptr);
        }
        return *this;
    }
    UniqueLibrary(const UniqueLibrary&) = delete;
    UniqueLibrary& operator=(const UniqueLibrary&) = delete;
    ~UniqueLibrary() { reset(); }

    HMODULE get() const { return m_module; }
    explicit operator bool() const { return m_module != nullptr; }
    void reset() {
        if (m_module != nullptr) {
            ::FreeLibrary(m_module);
            m_module = nullptr;
        }
    }

  private:
    HMODULE m_module = nullptr;
};

// LoadLibraryExW with `flags`; the system error when it fails.
inline std::expected<UniqueLibrary, DWORD> load_library(const std::filesystem::path& path,
                                                        DWORD flags) {
    const HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, flags);
    if (module == nullptr) {
        return std::unexpected(::GetLastError());
    }
    return UniqueLibrary(module);
}

// The export `name` of `module` as the function type the caller knows it by; null when the
// module has none (GetLastError says why).
template <typename Function>
Function find_function(HMODULE module, const char* name) {
    // Through void*: GetProcAddress's FARPROC is no type the function has.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace ardentis::win32
