#pragma once

// Windows only: a string that the system or a COM object hands out for the caller to free with
// CoTaskMemFree (SHGetKnownFolderPath, WebView2's getters), freed once by its owner.

#include <windows.h>

#include <objbase.h>

#include <string_view>

#include "win32/handle.hpp"

namespace ardentis::win32 {

struct CoTaskAllocation {
    using Value = wchar_t*;
    static constexpr wchar_t* none = nullptr;
    static bool failed(wchar_t*) { return false; }
    static void close(wchar_t* text) { ::CoTaskMemFree(text); }
};

// Filled in through out(); a failed call may still leave a string there, freed all the same.
class CoTaskString : public Unique<CoTaskAllocation> {
  public:
    using Unique::Unique;
    // Empty where there is none.
    std::wstring_view view() const { return get() != nullptr ? get() : L""; }
};

}  // namespace ardentis::win32
