#pragma once

// Windows only: a DLL this program loads itself, freed once by its owner, and the functions it is
// asked for.

#include <windows.h>

#include <expected>
#include <filesystem>

#include "win32/handle.hpp"

namespace ardentis::win32 {

struct LoadedLibrary {
    using Value = HMODULE;
    static constexpr HMODULE none = nullptr;
    static bool failed(HMODULE) { return false; }
    static void close(HMODULE module) { ::FreeLibrary(module); }
};
using UniqueLibrary = Unique<LoadedLibrary>;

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
