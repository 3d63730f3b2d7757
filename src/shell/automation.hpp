#pragma once

#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

namespace ardentis {

// Whether this build lets WebKit's WebDriver drive the main window. Only a test build says yes;
// CMake picks automation_webdriver.cpp or automation_off.cpp.
bool automation_build();

// Lets an automation session take `view`, which must have been constructed with
// "is-controlled-by-automation" set to automation_build().
void allow_automation(WebKitWebContext* context, WebKitWebView* view, const PackageInfo& package);

}  // namespace ardentis
