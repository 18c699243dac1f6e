// bare_webview: the yardstick of the start-up benchmark. A plain GTK window of the same size
// with one WebKit view that loads an empty page and prints, once it has loaded, the wall-clock
// milliseconds since 1970. Everything Quorvane's own start-up adds is measured against this.
// With "--every-2s" it also runs an empty script in the page every 2 s, as Quorvane delivers an
// event: the least a page woken that often costs.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string_view>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::printf("loaded %lld\n", static_cast<long long>(now));
    std::fflush(stdout);
}

gboolean on_tick(gpointer view) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "void 0", -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

gboolean on_quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title></title>", nullptr);
    if (argc > 1 && std::string_view(argv[1]) == "--every-2s") g_timeout_add(2000, on_tick, view);
    g_unix_signal_add(SIGTERM, on_quit, nullptr);
    gtk_main();
    return 0;
}
