#pragma once

// Windows only: WebView2Loader.dll, the SDK's loader, which ships beside the program and is taken
// from there by its full path: a DLL of that name anywhere else on the search path (the current
// directory included) must never stand in for it. The window makes its web view through it;
// the window before it and doctor ask it which runtime is installed. Nothing links against it.

#include "win32/library.hpp"
#include "win32/webview2_runtime.hpp"

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

// The SDK's interfaces, as WebView2.h declares them; only its users need their definitions.
struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace ardentis::win32 {

// CreateCoreWebView2EnvironmentWithOptions.
using CreateWebView2Environment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The loader's answer to which runtime is installed
// (GetAvailableCoreWebView2BrowserVersionString).
struct WebView2Runtime {
    HRESULT result = E_FAIL;
    // The version it named; empty where the call failed or named none.
    std::wstring version;
};

class WebView2Loader {
  public:
    // The loader in `folder`; the error is the system's.
    static std::expected<WebView2Loader, DWORD> load(const std::filesystem::path& folder);

    // The loader's function that makes an environment; the error is the system's where it has
    // none.
    std::expected<CreateWebView2Environment, DWORD> environment_factory() const;

    // What the loader finds installed; the error is the system's where it cannot be asked.
    std::expected<WebView2Runtime, DWORD> available_runtime() const;

  private:
    explicit WebView2Loader(UniqueLibrary library) : m_library(std::move(library)) {}

    UniqueLibrary m_library;
};

}  // namespace ardentis::win32
