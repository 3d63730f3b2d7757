// The yardstick for the desktop program's start-up benchmark: a bare GTK + WebKitGTK window of the
// same size that serves the same page files straight from disk, with nothing else.
//
//   bare_window <dist-dir>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

// Picks the type from the end of the path alone, matching letter case exactly; a name with another
// ending is served as plain bytes. For "/app.js", 7 characters long, the ".js" test compares the 3
// characters from offset 4.
const char* media_type(const std::string& path) {
    const auto ends = [&](const char* suffix) {
        const std::string s = suffix;
        // The length is tested first because the subtraction is unsigned and would wrap for a path
        // shorter than the suffix.
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) {
        return "text/html";
    }
    if (ends(".css")) {
        return "text/css";
    }
    if (ends(".js")) {
        return "text/javascript";
    }
    return "application/octet-stream";
}

// `data` is the folder given on the command line, as main registers it. The request path begins
// with a slash, so joining the two as text gives a file name.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    const std::string root = static_cast<const char*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents((root + path).c_str(), &contents, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream takes over `contents` and releases it with g_free, so nothing here may free or
    // use it afterwards.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_content_type(response, media_type(path));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !gtk_init_check(nullptr, nullptr)) {
        return 2;
    }
    // Registered before the page is loaded, since the load needs a handler for the scheme. argv[1]
    // outlives the main loop, so no destroy function is passed for it.
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bare", serve, argv[1],
                                           nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
