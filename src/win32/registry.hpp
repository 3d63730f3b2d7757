#pragma once

// Windows only: registry keys opened for reading, each closed once by its owner.

#include <windows.h>

#include <cwchar>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "win32/handle.hpp"

namespace ardentis::win32 {

struct RegistryKey {
    using Value = HKEY;
    static constexpr HKEY none = nullptr;
    static bool failed(HKEY) { return false; }
    static void close(HKEY key) { ::RegCloseKey(key); }
};

// A key opened with KEY_READ in one view of the registry (`view`: KEY_WOW64_64KEY or
// KEY_WOW64_32KEY); empty where the key is missing or closed to this account.
class UniqueKey {
  public:
    UniqueKey() = default;

    static UniqueKey open(HKEY parent, const std::wstring& name, REGSAM view) {
        HKEY opened = nullptr;
        if (::RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | view, &opened) != ERROR_SUCCESS) {
            return {};
        }
        return UniqueKey(opened);
    }

    HKEY get() const { return m_key.get(); }
    explicit operator bool() const { return static_cast<bool>(m_key); }

    std::vector<std::wstring> subkeys() const {
        std::vector<std::wstring> names;
        for (DWORD index = 0;; ++index) {
            wchar_t name[256];  // the longest key name the registry allows is 255
            DWORD length = std::size(name);
            if (::RegEnumKeyExW(m_key.get(), index, name, &length, nullptr, nullptr, nullptr,
                                nullptr) != ERROR_SUCCESS) {
                return names;
            }
            names.emplace_back(name, length);
        }
    }

    // A string value (the key's default value for an empty name); none when absent or empty.
    std::optional<std::wstring> text(const wchar_t* name) const {
        DWORD bytes = 0;
        if (::RegGetValueW(m_key.get(), nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
                ERROR_SUCCESS ||
            bytes < sizeof(wchar_t)) {
            return std::nullopt;
        }
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (::RegGetValueW(m_key.get(), nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(),
                           &bytes) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        value.resize(std::wcslen(value.c_str()));
        return value.empty() ? std::nullopt : std::optional<std::wstring>(value);
    }

  private:
    explicit UniqueKey(HKEY key) : m_key(key) {}

    Unique<RegistryKey> m_key;
};

}  // namespace ardentis::win32
