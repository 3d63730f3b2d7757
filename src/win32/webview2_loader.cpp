/*
 * Loads the WebView2 loader DLL and looks up its exports by name at each call. The WebView2Loader
 * owns the module, so a function from environment_factory may be called only while that object
 * lives.
 */
#include "win32/webview2_loader.hpp"

#include "win32/co_task_string.hpp"

#include <utility>

namespace ardentis::win32 {

namespace {

using AvailableVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

}  // namespace

std::expected<WebView2Loader, DWORD> WebView2Loader::load(const std::filesystem::path& folder) {
    // The DLL's own dependencies are sought only in its folder and System32; the first flag needs
    // `folder` to be absolute.
    auto library = load_library(folder / L"WebView2Loader.dll",
                                LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) {
        return std::unexpected(library.error());
    }
    return WebView2Loader(std::move(*library));
}

std::expected<CreateWebView2Environment, DWORD> WebView2Loader::environment_factory() const {
    const auto create = find_function<CreateWebView2Environment>(
        m_library.get(), "CreateCoreWebView2EnvironmentWithOptions");
    if (create == nullptr) {
        return std::unexpected(::GetLastError());
    }
    return create;
}

std::expected<WebView2Runtime, DWORD> WebView2Loader::available_runtime() const {
    const auto available = find_function<AvailableVersion>(
        m_library.get(), "GetAvailableCoreWebView2BrowserVersionString");
    if (available == nullptr) {
        return std::unexpected(::GetLastError());
    }
    CoTaskString version;
    WebView2Runtime runtime;
    runtime.result = available(nullptr, version.out());
    // A failed HRESULT still goes back as a value, with the version empty; the error side means
    // the export is missing.
    if (SUCCEEDED(runtime.result)) {
        runtime.version = version.view();
    }
    return runtime;
}

}  // namespace ardentis::win32
