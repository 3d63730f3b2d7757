/*
 * Refuses automation and leaves the context and the view untouched.
 */
#include "shell/automation.hpp"

namespace ardentis {

bool automation_build() {
    return false;
}

void allow_automation(WebKitWebContext*, WebKitWebView*, const PackageInfo&) {}

}  // namespace ardentis
