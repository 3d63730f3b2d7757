#pragma once

// What the program tells an administrator where no WebView2 Runtime is installed: the window's
// start-up error and doctor's check give the same remedy. Text alone, without a Windows header,
// so that doctor's checks, built and tested on every platform, can give it too.

#include <string_view>

namespace ardentis::win32 {

inline constexpr std::string_view install_webview2_runtime =
    "请管理员安装“常青版” Microsoft Edge WebView2 Runtime（可在 Microsoft 官网的 Microsoft Edge "
    "WebView2 页面获取独立安装程序，也可用 Intune 等部署工具分发）";

}  // namespace ardentis::win32
