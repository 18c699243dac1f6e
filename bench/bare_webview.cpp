// bare_webview: the yardstick of the start-up benchmark. A plain GTK window of the same size
// with one WebKit view that loads an empty page and prints, once it has loaded, the wall-clock
// milliseconds since 1970. Everything Quorvane's own start-up adds is measured against this.
// With "--every-2s" it also runs an empty script in the page every 2 s, as Quorvane delivers an
// event: the least a page woken that often costs.
// With "--xterm N" the page is bare xterm.js 5 (the front end's own copy, inlined) writing N lines
// a second, the same text as the soak's printing service: what a terminal at that rate costs any
// page.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

std::string file_text(const char* path) {
    gchar* text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr)) {
        std::fprintf(stderr, "bare_webview: cannot read %s\n", path);
        std::exit(1);
    }
    std::string out = text;
    g_free(text);
    return out;
}

// xterm.js with the front end's font, size and scrollback; everything else its defaults.
std::string xterm_page(int lines_per_second) {
    return "<!doctype html><title></title><style>" + file_text(XTERM_DIR "/css/xterm.css") +
           "html,body{margin:0;height:100%;background:#000}</style><div id=t></div><script>" +
           file_text(XTERM_DIR "/lib/xterm.js") +
           "</script><script>"
           "const term = new Terminal({fontFamily: '\"IBM Plex Mono\", \"DejaVu Sans Mono\", "
           "\"Liberation Mono\", monospace', fontSize: 12.5, lineHeight: 19 / 12.5, "
           "scrollback: 2000, cols: 160, rows: 40});"
           "term.open(document.getElementById('t'));"
           "let i = 0;"
           "setInterval(() => { i += 1; term.write('GET /api/items/' + i + "
           "' 200 12ms - a line from a printing service\\r\\n'); }, " +
           std::to_string(1000 / lines_per_second) + ");</script>";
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
    if (argc > 2 && std::string_view(argv[1]) == "--xterm") {
        int rate = std::atoi(argv[2]);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), xterm_page(rate > 0 ? rate : 10).c_str(),
                                  nullptr);
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title></title>", nullptr);
    }
    if (argc > 1 && std::string_view(argv[1]) == "--every-2s") g_timeout_add(2000, on_tick, view);
    g_unix_signal_add(SIGTERM, on_quit, nullptr);
    gtk_main();
    return 0;
}
