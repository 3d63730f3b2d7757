// The desktop shell on GTK3 + WebKitGTK: windows, the application origin that serves the embedded
// page, and the page-to-native command channel.

#include "shell/automation.hpp"
#include "shell/bridge.hpp"
#include "shell/channel.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ardentis {

std::string_view shell_name() {
    return "GTK";
}

namespace {

// Must match the scheme in `origin`, which prefixes the start URL and decides which navigations
// are let through.
constexpr const char* scheme = "ardentis";
constexpr std::string_view origin = "ardentis://localhost/";

// The one way work reaches the UI thread from the command worker.
void post_to_ui(UiTask task) {
    // Callable from any thread. The task lives on the heap until the main loop has run it once;
    // returning G_SOURCE_REMOVE then triggers the destroy callback, which deletes it. Default
    // priority puts answers ahead of ordinary idle work and redraws.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<UiTask*>(data))();
            return G_SOURCE_REMOVE;
        },
        new UiTask(std::move(task)), [](gpointer data) { delete static_cast<UiTask*>(data); });
}

// State of one window. Signal handlers and the bridge's answer callback hold its address, so it
// must not move or die while they can still run; run_shell therefore keeps each one behind a
// unique_ptr until the loop is over.
struct Window {
    const WindowConfig* config = nullptr;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<Bridge> bridge;
    // Borrowed from run_shell and shared by all its windows.
    int* open_windows = nullptr;
};

// Answers a request on the application's scheme from the embedded assets; `data` is the context
// run_shell registered. A path that resolves to nothing ends in a not-found error instead of a
// response.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* context = static_cast<const AppContext*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = resolve_asset(context->assets, path != nullptr ? path : "/");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // WebKit may read the stream after this function has returned, so the bytes move into a heap
    // vector that the GBytes owns and deletes with its last reference. Only `bytes` is moved out;
    // the media type is still read from `asset` below.
    auto* owned = new std::vector<std::uint8_t>(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // A module script served without a JavaScript media type would not run.
    webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the stream hold references of their own, so these calls give up just the
    // local ones.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The script's `post` sends strings. Anything else a page hands to the handler is dropped
    // here, since the conversion below would turn an object into text such as "[object Object]".
    if (!jsc_value_is_string(value)) {
        return;
    }
    char* text = jsc_value_to_string(value);
    const auto received = window->bridge->receive(text);
    g_free(text);
    if (!received) {
        g_warning("ignoring a malformed command message: %s", received.error().c_str());
    }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Calls of the outgoing document are dropped from the moment a load starts; anything the new
    // document sends after its commit belongs to it.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
        // A normal navigation comes through here twice, once at the start and once at the commit.
        static_cast<Window*>(data)->bridge->page_replaced();
    }
}

// The window shows the application and nothing else: a file dropped onto it, or a stray link,
// must not navigate it away.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (target.starts_with(origin) || target == "about:blank")) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit the decision has been made, so its default handler does not run.
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Closing may wait for a running script; that happens once the window is off the screen.
    window->bridge->page_closed();
    // GTK is disposing of both widgets, while the Window and its bridge live on until run_shell
    // has left the main loop.
    window->widget = nullptr;
    window->view = nullptr;
    // With two windows open, the first close takes the count from 2 to 1 and the loop goes on; the
    // second reaches 0 and lets gtk_main return.
    if (--*window->open_windows == 0) {
        gtk_main_quit();
    }
}

// What the window manager's frame (title bar, borders) adds around the inner size, at most, as
// far as fitting the screen goes: the frame is only known once the window is on the screen.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;

// The part of the primary monitor (else the first) that windows may cover: the screen less the
// panels and docks.
std::optional<GdkRectangle> work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::nullopt;
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        return std::nullopt;
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// The configured size where it fits the work area with its frame, else the work area less the
// frame; true when the window should open maximised (asked for, or too large to fit), as the
// Windows shell places it.
bool size_to_work_area(GtkWindow* gtk_window, const WindowConfig& config) {
    int width = config.width;
    int height = config.height;
    bool fits = true;
    if (const auto area = work_area()) {
        const int room_width = std::max(area->width - kFrameWidth, 1);
        const int room_height = std::max(area->height - kFrameHeight, 1);
        fits = width <= room_width && height <= room_height;
        width = std::min(width, room_width);
        height = std::min(height, room_height);
    }
    gtk_window_set_default_size(gtk_window, width, height);
    return config.maximized || (config.maximizable && config.resizable && !fits);
}

void apply_window_settings(GtkWindow* gtk_window, const WindowConfig& config, GdkPixbuf* icon) {
    gtk_window_set_title(gtk_window, config.title.c_str());
    const bool maximize = size_to_work_area(gtk_window, config);
    if (config.min_width > 0 || config.min_height > 0) {
        // Window managers enforce this hint, so the page never lays out narrower than it allows.
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(gtk_window, config.resizable);
    gtk_window_set_deletable(gtk_window, config.closable);
    gtk_window_set_decorated(gtk_window, config.decorations);
    gtk_window_set_accept_focus(gtk_window, config.focusable);
    gtk_window_set_focus_on_map(gtk_window, config.focus);
    gtk_window_set_keep_above(gtk_window, config.always_on_top);
    gtk_window_set_keep_below(gtk_window, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
    if (config.visible_on_all_workspaces) {
        gtk_window_stick(gtk_window);
    }
    if (maximize) {
        gtk_window_maximize(gtk_window);
    }
    if (config.fullscreen) {
        gtk_window_fullscreen(gtk_window);
    }
    if (icon != nullptr) {
        gtk_window_set_icon(gtk_window, icon);
    }
}

// Returns null when there is no usable icon, otherwise a reference the caller must release. The
// length has to match exactly, as the pixbuf reads width * height * 4 bytes: a 32 by 32 icon needs
// 4096. The cast makes the whole product size_t, so large dimensions do not overflow an int.
GdkPixbuf* make_icon(const WindowIcon& icon) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
        return nullptr;
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // Rows are packed without padding, hence a stride of width * 4. The pixbuf keeps its own
    // reference to the bytes, which g_bytes_new copied from the context.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// Expects `config` and `open_windows` to be set already. The bridge, the injected script and the
// message handler are all in place before the page starts loading, so its first script can already
// make calls.
void open_window(Window& window, const AppContext& context, WebKitWebContext* web_context,
                 GdkPixbuf* icon, const CommandHandler& handler) {
    const WindowConfig& config = *window.config;
    // The view does not exist yet; the callback captures the Window by reference and reads `view`
    // when an answer arrives.
    window.bridge = std::make_unique<Bridge>(
        handler, post_to_ui,
        [&window](std::uint64_t id, bool resolved, const std::string& payload) {
            const std::string script = settle_script(id, resolved, payload);
            webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    window.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    apply_window_settings(GTK_WINDOW(window.widget), config, icon);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Top frame only: a frame embedded in the page does not get the `__ARDENTIS__` object.
    WebKitUserScript* script = webkit_user_script_new(
        channel_script(ChannelTransport::webkit).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string signal = "script-message-received::" + std::string(channel_handler_name);
    // Connected before the handler is registered, so no message can arrive without a listener. The
    // part after "::" limits the signal to this one handler name.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &window);
    webkit_user_content_manager_register_script_message_handler(
        content, std::string(channel_handler_name).c_str());

    // These properties can be set only during construction, hence g_object_new. The view takes its
    // own reference to the content manager, and the local one is released afterwards.
    window.view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
        "is-controlled-by-automation", automation_build() ? TRUE : FALSE, nullptr));
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(window.view);
    webkit_settings_set_enable_javascript(settings, config.javascript);

    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
    if (config.drag_drop_handler) {
        g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    }
    // The driver closes its browsing context at the end of a session: that closes the window.
    g_signal_connect_swapped(window.view, "close", G_CALLBACK(gtk_widget_destroy), window.widget);
    g_signal_connect(window.widget, "destroy", G_CALLBACK(on_destroy), &window);

    // The container takes over the view's floating reference, so destroying the window disposes of
    // the view as well.
    gtk_container_add(GTK_CONTAINER(window.widget), GTK_WIDGET(window.view));
    allow_automation(web_context, window.view, context.package);

    const std::string url = std::string(origin) + config.url;
    webkit_web_view_load_uri(window.view, url.c_str());
    if (config.visible) {
        gtk_widget_show_all(window.widget);
    }
    if (config.focus) {
        gtk_widget_grab_focus(GTK_WIDGET(window.view));
    }
    // Matched by the decrement in on_destroy. A window that starts hidden counts too and keeps the
    // loop running.
    ++*window.open_windows;
}

}  // namespace

std::expected<void, std::string> run_shell(const AppContext& context, CommandHandler handler) {
    // Before GTK starts, so the window class (and so the desktop entry's match) is ours.
    g_set_prgname(context.identifier.c_str());
    g_set_application_name(context.package.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected("无法连接到图形显示 (cannot open display)");
    }

    WebKitWebContext* web_context = webkit_web_context_get_default();
    // The context is borrowed, not copied, and so has no destroy callback. The cast only satisfies
    // the untyped pointer; serve_asset turns it back to const.
    webkit_web_context_register_uri_scheme(web_context, scheme, serve_asset,
                                           const_cast<AppContext*>(&context), nullptr);

    GdkPixbuf* icon = make_icon(context.icon);
    int open_windows = 0;
    std::vector<std::unique_ptr<Window>> windows;
    for (const WindowConfig& config : context.windows) {
        if (!config.create_at_start) {
            continue;
        }
        // Allocated separately because growing the vector would otherwise move windows whose
        // addresses the signal handlers already hold.
        auto window = std::make_unique<Window>();
        window->config = &config;
        window->open_windows = &open_windows;
        open_window(*window, context, web_context, icon, handler);
        windows.push_back(std::move(window));
    }
    if (icon != nullptr) {
        // Each window given the icon holds its own reference.
        g_object_unref(icon);
    }
    // Only the destruction of a window quits the loop, so entering it with none open would never
    // return.
    if (open_windows == 0) {
        return std::unexpected("没有要打开的窗口 (no window to open)");
    }

    gtk_main();

    // The bridges are closed before the queue is drained, and `windows` is still in scope, so
    // tasks that run below find their Window alive.
    for (auto& window : windows) {
        window->bridge->close();
    }
    // Answers posted before the workers stopped still sit in the main loop; let them go.
    while (g_main_context_pending(nullptr)) {
        // FALSE means do not block: only work that is ready now runs, and each posted task is
        // freed once it has.
        g_main_context_iteration(nullptr, FALSE);
    }
    return {};
}

}  // namespace ardentis
