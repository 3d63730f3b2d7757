/*
 * Allows automation on the web context and hands the existing main window to the driver. When a
 * session starts, the first handler describes the application to it and connects a second handler,
 * which answers the request for a view.
 */
#include "shell/automation.hpp"

namespace ardentis {

bool automation_build() {
    return true;
}

void allow_automation(WebKitWebContext* context, WebKitWebView* view, const PackageInfo& package) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast. It
    // can't capture, so the view travels as the signal's data and the package hangs on the view.
    auto on_started = +[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* view = static_cast<WebKitWebView*>(data);
        const auto* package =
            static_cast<const PackageInfo*>(g_object_get_data(G_OBJECT(view), "ardentis-package"));
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, package->product_name.c_str());
        webkit_application_info_set_version(info, static_cast<guint64>(package->version.major),
                                            static_cast<guint64>(package->version.minor),
                                            static_cast<guint64>(package->version.patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // The driver asks for a browsing context; ours is the one main window.
        auto on_create = +[](WebKitAutomationSession*, gpointer view) -> WebKitWebView* {
            return static_cast<WebKitWebView*>(view);
        };
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create), view);
    };
    // Only the address is stored, so the package must outlive any session start.
    g_object_set_data(G_OBJECT(view), "ardentis-package", const_cast<PackageInfo*>(&package));
    g_signal_connect(context, "automation-started", G_CALLBACK(on_started), view);
}

}  // namespace ardentis
