#pragma once

// Windows only: a string that the system or a COM object hands out for the caller to free with
// CoTaskMemFree (SHGetKnownFolderPath, WebView2's getters), freed once by its owner.

#include <windows.h>

#include <objbase.h>

#include <string_view>

namespace ardentis::win32 {

class CoTaskString {
  public:
    CoTaskString() = default;
    CoTaskString(const CoTaskString&) = delete;
    CoTaskString& operator=(const CoTaskString&) = delete;
    ~CoTaskString() { ::CoTaskMemFree(m_text); }

    // For the call that fills it in; what it held is freed first. A failed call may still leave
    // a string (or null) there: either is freed with this object.
    wchar_t** out() {
        ::CoTaskMemFree(m_text);
        m_text = nullptr;
        return &m_text;
    }
    // Empty where there is none.
    std::wstring_view view() const { return m_text != nullptr ? m_text : L""; }

  private:
    wchar_t* m_text = nullptr;
};

}  // namespace ardentis::win32
