#include "shell/main_window.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/spawn.hpp"
#include "services/process.hpp"
#include "shell/app_icon.hpp"
#include "shell/scheme.hpp"
#include "shell/startup.hpp"
#include "shell/tray.hpp"
#include "shell/tray_notice.hpp"

namespace qv::shell {

// A system file dialog the page opened, until it answers; slot is the window's hold on it.
struct OpenDialog {
    GtkFileChooserNative* dialog;
    PageReply reply;
    OpenDialog** slot;
};

namespace {

constexpr int kResizeBorder = 6;
constexpr double kMemoryCheckSeconds = 300;

// ---------------------------------------------------------------------------------------------
// The embedded front end

void serve_scheme(WebKitURISchemeRequest* request, gpointer answers) {
    SchemeAnswer answer =
        static_cast<PreparedAnswers*>(answers)->take(webkit_uri_scheme_request_get_uri(request));
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!answer.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
        soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Loads the entry page, which launches WebKit's web process when none runs (at the start, and
// after a crash). WebKit forks it with no step of ours before its exec, so it would keep the
// open-file limit this program raised for itself: it gets back the one the program started with.
void load_entry_page(WebKitWebView* view) {
    webkit_web_view_load_uri(view, kEntryUrl.data());
    give_open_file_limit_to_children_named("WebKit");
}

// ---------------------------------------------------------------------------------------------
// The page's calls

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    char* json = jsc_value_to_json(value, 0);
    std::string message = json ? json : "null";
    g_free(json);
    const char* uri = webkit_web_view_get_uri(w->view());
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    PageOutbox* outbox = w->outbox.get();
    try {
        handle_page_message(w->bridge, uri ? uri : "", message, [outbox, pending](PageAnswer a) {
            outbox->push_answer(pending->reply, pending->context, std::move(a));
        });
    } catch (const std::exception& e) {
        // A failure that escapes a handler of the loop ends the program, as a panic does.
        std::fprintf(stderr, "quorvane: panic in a call of the page: %s\n", e.what());
        std::fflush(nullptr);
        ::_exit(101);
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Navigation: nothing but our own origin

// In the launched program, between GLib's fork and its exec.
void as_our_children_start(gpointer) {
    (void)lower_open_file_limit_for_exec();
}

// Opens uri in the user's handler for it, which starts as every child of ours does: with the
// open-file limit the program started with and without what was set for WebKit alone. None on
// success, else the error's text.
std::optional<std::string> open_in_system_handler(GtkWindow* window, const char* uri,
                                                  const LibraryVariables& library_only) {
    GdkAppLaunchContext* gdk_context =
        gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window)));
    gdk_app_launch_context_set_screen(gdk_context, gtk_window_get_screen(window));
    gdk_app_launch_context_set_timestamp(gdk_context, GDK_CURRENT_TIME);
    GAppLaunchContext* context = G_APP_LAUNCH_CONTEXT(gdk_context);
    for (const std::string& ours : library_only.names)
        g_app_launch_context_unsetenv(context, ours.c_str());

    GError* error = nullptr;
    GAppInfo* app = nullptr;
    if (char* scheme = g_uri_parse_scheme(uri)) {
        app = g_app_info_get_default_for_uri_scheme(scheme);
        g_free(scheme);
    }
    if (!app) {
        GFile* file = g_file_new_for_uri(uri);
        app = g_file_query_default_handler(file, nullptr, &error);
        g_object_unref(file);
    }
    bool launched = false;
    if (app) {
        GList uris{const_cast<char*>(uri), nullptr, nullptr};
        launched = G_IS_DESKTOP_APP_INFO(app)
                       ? g_desktop_app_info_launch_uris_as_manager(
                             G_DESKTOP_APP_INFO(app), &uris, context, G_SPAWN_SEARCH_PATH,
                             as_our_children_start, nullptr, nullptr, nullptr, &error)
                       : g_app_info_launch_uris(app, &uris, context, &error);
        g_object_unref(app);
    }
    g_object_unref(gdk_context);
    if (launched) return std::nullopt;
    std::string message = error ? error->message : "no handler";
    g_clear_error(&error);
    return message;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response =
            webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        const char* uri = webkit_uri_response_get_uri(response);
        if (uri && is_app_url(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && uri && is_app_url(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    LinkActivation link;
    link.link_clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    link.button = webkit_navigation_action_get_mouse_button(action);
    link.ctrl = modifiers & GDK_CONTROL_MASK;
    link.shift = modifiers & GDK_SHIFT_MASK;
    link.alt = modifiers & GDK_MOD1_MASK;
    link.meta = modifiers & (GDK_META_MASK | GDK_SUPER_MASK);
    link.new_window = new_window;
    if (uri && opens_in_system_handler(link, uri))
        (void)open_in_system_handler(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), uri,
                                     static_cast<MainWindow*>(data)->library_only());
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* window = static_cast<MainWindow*>(data);
    // On the way to a new release the web processes are ended: no page comes back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || window->leaving) return;
    if (window->page_failed) window->page_failed();
    // A crashed page would leave an empty window for good: start it again.
    load_entry_page(view);
}

// ---------------------------------------------------------------------------------------------
// Frameless window: resizing from the edges, moving from the page's drag region

int resize_edge(GtkWidget* widget, double x, double y) {
    int w = gtk_widget_get_allocated_width(widget);
    int h = gtk_widget_get_allocated_height(widget);
    bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
    bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return -1;
}

bool can_resize(GtkWindow* window, const MainWindow& w) {
    return gtk_window_get_resizable(window) && !gtk_window_is_maximized(window) && !w.fullscreen;
}

const char* edge_cursor_name(int edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST:
            return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST:
            return "ne-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST:
            return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST:
            return "se-resize";
        case GDK_WINDOW_EDGE_NORTH:
            return "n-resize";
        case GDK_WINDOW_EDGE_SOUTH:
            return "s-resize";
        case GDK_WINDOW_EDGE_WEST:
            return "w-resize";
        default:
            return "e-resize";
    }
}

gboolean on_view_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    GtkWindow* window = w->window();
    int edge = resize_edge(widget, event->x, event->y);
    if (event->button == 1 && edge >= 0 && can_resize(window, *w)) {
        gtk_window_begin_resize_drag(
            window, static_cast<GdkWindowEdge>(edge), static_cast<gint>(event->button),
            static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
    }
    w->press = {true, event->button, event->x_root, event->y_root, event->time};
    return FALSE;
}

gboolean on_view_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<MainWindow*>(data)->press.down = false;
    return FALSE;
}

gboolean on_view_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    int edge = can_resize(w->window(), *w) ? resize_edge(widget, event->x, event->y) : -1;
    if (edge == w->edge_cursor) return FALSE;
    w->edge_cursor = edge;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (edge < 0) {
        gdk_window_set_cursor(gdk, nullptr);
        return FALSE;
    }
    GdkCursor* cursor =
        gdk_cursor_new_from_name(gtk_widget_get_display(widget), edge_cursor_name(edge));
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Window events

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (close_action(*w->shell) == CloseAction::Quit) {
        if (w->request_exit) w->request_exit(0);
        return TRUE;
    }
    // With a tray shown, a close only hides the window; the program keeps serving its services.
    note_window_hidden(*w->shell);
    gtk_widget_hide(widget);
    if (auto manager = w->shell->state<ProcessManager>()) {
        std::shared_ptr<AppShell> app = w->shell;
        manager->runtime().post_blocking([app] { send_tray_notice(*app); });
    }
    return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    static_cast<MainWindow*>(data)->state->focused = true;
    return FALSE;
}

gboolean on_focus_out(GtkWidget* widget, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    w->state->focused = false;
    // Only a window that is out of view counts as hidden; one that just lost the focus does not.
    if (!gtk_widget_is_visible(widget) || w->state->minimized) note_window_hidden(*w->shell);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    w->state->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (event->width != w->last_width || event->height != w->last_height) {
        w->last_width = event->width;
        w->last_height = event->height;
        w->shell->emit("window-resized", OrderedJson(nullptr));
    }
    return FALSE;
}

void on_visibility(GtkWidget* widget, gpointer data) {
    static_cast<MainWindow*>(data)->state->visible = gtk_widget_get_visible(widget);
}

// ---------------------------------------------------------------------------------------------
// The window's icon: the mark at rest on a dark square with curved corners, 32 pixels

GdkPixbuf* window_icon() {
    AppIcon icon = render_app_icon(32);
    auto* px = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
    int n = static_cast<int>(icon.size);
    return gdk_pixbuf_new_from_data(
        px, GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4, [](guchar* p, gpointer) { g_free(p); },
        nullptr);
}

#ifdef QUORVANE_TEST_HOOKS
// Test builds only: WebKitWebDriver drives this window when it started the automation session.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<MainWindow*>(data)->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorvane");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

bool automation_requested() {
    return g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
}
#else
bool automation_requested() {
    return false;
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------------

MainWindow::MainWindow(const AppContext& context, std::shared_ptr<GtkShell> app,
                       LibraryVariables library_only)
    : shell(std::move(app)),
      state(std::make_shared<WindowStateCell>()),
      library_only_(std::move(library_only)) {
    build_view(context);
    build_window(context);
    outbox = std::make_unique<PageOutbox>(view_);
    bridge = PageBridge{shell, new_invoke_key(), &plugins_};
    add_core_plugins(plugins_, context.version);
    add_window_plugins();
    add_dialog_plugin();
    add_opener_plugin();
    // The page's door: the key reaches only our origin's top frame.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    std::string script = key_script(bridge.key);
    const char* allow[] = {"quorvane://localhost/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content, "script-message-with-reply-received::quorvane",
                     G_CALLBACK(on_page_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvane",
                                                                           nullptr);
    state->exists = true;
    shell->attach_window(outbox.get(), state);
}

MainWindow::~MainWindow() {
    if (prepare_source_) g_source_remove(prepare_source_);
    // A chooser still open answers no one once the window is gone.
    if (open_dialog_) {
        g_signal_handlers_disconnect_by_data(open_dialog_->dialog, open_dialog_);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open_dialog_->dialog));
        g_object_unref(open_dialog_->dialog);
        delete open_dialog_;
    }
    if (window_) gtk_widget_destroy(window_);
    if (web_context_) g_object_unref(web_context_);
}

void MainWindow::build_view(const AppContext&) {
    // Nothing of the page is kept on disk: it comes from the program and keeps no storage.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    // The web process checks its own memory against limits set from the machine's RAM (a third
    // and a half of it by default), which our page never comes near; each check reads its
    // /proc/self/smaps, 20 to 40 ms of its main thread with a project open. Every 30 s, WebKit's
    // default, that is most of what a shown window costs while nothing changes.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryCheckSeconds);
    web_context_ =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                        "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context_, kScheme.data(), serve_scheme, &answers_,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
    bool automation = automation_requested();
#ifdef QUORVANE_TEST_HOOKS
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started),
                         this);
    }
#endif
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content,
                                         "is-controlled-by-automation", automation, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_view_release), this);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_view_motion), this);
}

void MainWindow::build_window(const AppContext& context) {
    const WindowConfig& c = context.main_window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, c.title.c_str());
    gtk_window_set_default_size(w, c.width, c.height);
    GdkGeometry hints{};
    hints.min_width = c.min_width;
    hints.min_height = c.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, TRUE);
    GdkPixbuf* icon = window_icon();
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "show", G_CALLBACK(on_visibility), this);
    g_signal_connect(window_, "hide", G_CALLBACK(on_visibility), this);
    GtkSettings* gtk = gtk_settings_get_default();
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &initial_prefer_dark_, nullptr);
}

GtkWindow* MainWindow::window() const {
    return GTK_WINDOW(window_);
}

void MainWindow::open() {
    gtk_widget_show_all(window_);
    // The start-up runs before the loop does: send the window to the display now, not after it
    // (and before the page's process is launched).
    gdk_display_flush(gtk_widget_get_display(window_));
    load_entry_page(view_);
    // While the page's process starts, once the loop has nothing else to do.
    prepare_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer self) -> gboolean {
            auto* w = static_cast<MainWindow*>(self);
            w->prepare_source_ = 0;
            w->answers_.prepare();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void MainWindow::show_main_window(const std::string& activation_token) {
    GtkWindow* w = window();
    guint32 time = GDK_CURRENT_TIME;
    if (!activation_token.empty()) {
        // An X11 startup id carries the launch's time stamp as "_TIME<n>".
        auto at = activation_token.find("_TIME");
        if (at != std::string::npos)
            time =
                static_cast<guint32>(std::strtoul(activation_token.c_str() + at + 5, nullptr, 10));
        gtk_window_set_startup_id(w, activation_token.c_str());
    }
    gtk_window_deiconify(w);
    gtk_widget_show(window_);
    gtk_window_present_with_time(w, time);
}

void MainWindow::present_on_all_workspaces() {
    GtkWindow* w = window();
    gtk_window_stick(w);
    gtk_widget_show(window_);
    gtk_window_present(w);
}

// ---------------------------------------------------------------------------------------------
// Plug-in calls that act on the window

void MainWindow::add_window_plugins() {
    auto query = [this](std::string key, auto read) {
        plugins_.add(std::move(key), [this, read](const Json&, PageReply reply) {
            reply(answer_value(OrderedJson(static_cast<bool>(read(window())))));
        });
    };
    auto act = [this](std::string key, auto run) {
        plugins_.add(std::move(key), [this, run](const Json&, PageReply reply) {
            run(window());
            reply(answer_value(OrderedJson(nullptr)));
        });
    };
    query("plugin:window|is_maximized", [](GtkWindow* w) { return gtk_window_is_maximized(w); });
    query("plugin:window|is_fullscreen", [this](GtkWindow*) { return fullscreen; });
    query("plugin:window|is_focused", [](GtkWindow* w) { return gtk_window_is_active(w); });
    query("plugin:window|is_minimized", [this](GtkWindow*) { return state->minimized.load(); });
    query("plugin:window|is_visible",
          [](GtkWindow* w) { return gtk_widget_is_visible(GTK_WIDGET(w)); });
    act("plugin:window|minimize", [](GtkWindow* w) { gtk_window_iconify(w); });
    auto toggle = [](GtkWindow* w) {
        if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
    };
    act("plugin:window|toggle_maximize", toggle);
    act("plugin:window|internal_toggle_maximize", [toggle](GtkWindow* w) {
        if (gtk_window_get_resizable(w)) toggle(w);
    });
    // The same road as the window manager's close: the window hides.
    act("plugin:window|close", [](GtkWindow* w) { gtk_window_close(w); });
    act("plugin:window|start_dragging", [this](GtkWindow* w) {
        // Only while the press that asked for it is still held.
        if (!press.down || press.button != 1) return;
        gtk_window_begin_move_drag(w, static_cast<gint>(press.button),
                                   static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                                   press.time);
        press.down = false;
    });
    plugins_.add("plugin:window|set_theme", [this](const Json& args, PageReply reply) {
        auto theme = args.find("theme");
        int dark = initial_prefer_dark_;
        if (theme != args.end() && *theme == "dark")
            dark = TRUE;
        else if (theme != args.end() && *theme == "light")
            dark = FALSE;
        else if (theme != args.end() && !theme->is_null())
            return reply(answer_error("set_theme: \"theme\" must be \"light\", \"dark\" or null"));
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                     nullptr);
        reply(answer_value(OrderedJson(nullptr)));
    });
}

// ---------------------------------------------------------------------------------------------
// The folder and file picker

namespace {

struct PickRequest {
    bool directory = false;
    bool multiple = false;
    std::string default_path;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

Result<PickRequest> read_pick_request(const Json& args) {
    PickRequest r;
    if (auto d = args.find("directory"); d != args.end() && !d->is_null()) {
        if (!d->is_boolean()) return fail("dialog open: \"directory\" must be true or false");
        r.directory = d->get<bool>();
    }
    if (auto m = args.find("multiple"); m != args.end() && !m->is_null()) {
        if (!m->is_boolean()) return fail("dialog open: \"multiple\" must be true or false");
        r.multiple = m->get<bool>();
    }
    if (auto p = args.find("defaultPath"); p != args.end() && !p->is_null()) {
        if (!p->is_string()) return fail("dialog open: \"defaultPath\" must be a path");
        r.default_path = p->get<std::string>();
    }
    if (auto f = args.find("filters"); f != args.end() && !f->is_null()) {
        if (!f->is_array()) return fail("dialog open: \"filters\" must be a list");
        for (const auto& filter : *f) {
            auto name = filter.find("name");
            auto exts = filter.find("extensions");
            if (!filter.is_object() || name == filter.end() || !name->is_string() ||
                exts == filter.end() || !exts->is_array())
                return fail("dialog open: each filter needs a name and extensions");
            std::vector<std::string> list;
            for (const auto& e : *exts) {
                if (!e.is_string()) return fail("dialog open: an extension must be text");
                list.push_back(e.get<std::string>());
            }
            r.filters.emplace_back(name->get<std::string>(), std::move(list));
        }
    }
    if (r.multiple) return fail("dialog open: picking several entries is not supported");
    return r;
}

// "*.png" matching any case, as file names on a desktop are typed.
std::string any_case_pattern(const std::string& ext) {
    std::string p = "*.";
    for (unsigned char c : ext) {
        if (std::isalpha(c)) {
            p += '[';
            p += static_cast<char>(std::tolower(c));
            p += static_cast<char>(std::toupper(c));
            p += ']';
        } else {
            p += static_cast<char>(c);
        }
    }
    return p;
}

#ifdef QUORVANE_TEST_HOOKS
// Test builds: a test names a file whose JSON is the answer, and reads the request beside it.
bool answer_from_fixture(const Json& args, const PageReply& reply) {
    const char* path = g_getenv("QUORVANE_TEST_DIALOG_ANSWER");
    if (!path) return false;
    std::ofstream(std::string(path) + ".request") << dump_json(args);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto value = parse_json(text);
    reply(value ? PageAnswer{true, dump_json(*value)} : answer_error("dialog fixture unreadable"));
    return true;
}
#else
bool answer_from_fixture(const Json&, const PageReply&) {
    return false;
}
#endif

void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    *open->slot = nullptr;
    OrderedJson answer(nullptr);
    if (response == GTK_RESPONSE_ACCEPT) {
        char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
        if (path) answer = std::string(path);
        g_free(path);
    }
    open->reply(answer_value(answer));
    g_object_unref(native);
}

// The chooser GTK shows for a native dialog of `parent` (none through a portal, whose dialog is
// another program's) comes to the front.
void bring_chooser_forward(GtkWindow* parent) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWindow* window = GTK_WINDOW(w->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_window_get_transient_for(window) == parent &&
            gtk_widget_get_visible(GTK_WIDGET(window)))
            gtk_window_present(window);
    }
    g_list_free(windows);
}

}  // namespace

void MainWindow::add_dialog_plugin() {
    plugins_.add("plugin:dialog|open", [this](const Json& args, PageReply reply) {
        auto request = read_pick_request(args);
        if (!request) return reply(answer_error(request.error()));
        if (answer_from_fixture(args, reply)) return;
        // With a pointer the modal chooser takes every press, but presses that reach the page
        // anyway (a script's, an automation's) would stack choosers over each other. The open one
        // comes forward and answers its own request; this one is answered as a cancel.
        if (open_dialog_) {
            bring_chooser_forward(GTK_WINDOW(window()));
            return reply(answer_value(OrderedJson(nullptr)));
        }
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, window(),
                                        request->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN,
                                        nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        if (!request->default_path.empty())
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                                request->default_path.c_str());
        for (const auto& [name, exts] : request->filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, name.c_str());
            for (const auto& e : exts)
                gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
        auto* open = new OpenDialog{dialog, std::move(reply), &open_dialog_};
        open_dialog_ = open;
        g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), open);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

// ---------------------------------------------------------------------------------------------
// The URL opener

void MainWindow::add_opener_plugin() {
    plugins_.add("plugin:opener|open_url", [this](const Json& args, PageReply reply) {
        auto url = args.find("url");
        if (url == args.end() || !url->is_string())
            return reply(answer_error("open_url: \"url\" must be text"));
        const auto& text = url->get_ref<const std::string&>();
        if (!opener_scope_allows(text))
            return reply(
                answer_error("open_url: " + text + " is not allowed by the opener's scope"));
        if (auto failed = open_in_system_handler(window(), text.c_str(), library_only_))
            return reply(answer_error("open_url: " + *failed));
        reply(answer_value(OrderedJson(nullptr)));
    });
}

LibraryVariables choose_web_process_settings() {
    LibraryVariables chosen;
    // Composited layers are otherwise painted through GL, and without a GPU (a virtual machine, a
    // remote desktop, Xvfb) that is Mesa's llvmpipe, whose textures and compiled shaders cost the
    // web process about 120 MiB more with a project of 20 services shown, kept after it closes.
    // CPU painting keeps compositing, and with it the scrims' backdrop blur.
    set_environment_for_libraries(chosen, "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    // A terminal in view replaces its rows' elements with each frame. From some minute on (the
    // 10th to the 25th in soaks), JavaScriptCore collected the young generation alone and never
    // in full again, and rows whose small wrappers had reached the old generation stayed, with
    // their elements, text and layout: the web process grew 3 to 4 MB a minute. With every
    // collection a full one they go at the next, for a few percent of a core while output flows.
    set_environment_for_libraries(chosen, "JSC_useGenerationalGC", "0");
    // A full collection marks on as many threads as the machine has cores, up to eight: the
    // helpers are woken for each one, and retire and are started again between them. With a
    // history event every 2 s they made more than half of the web process's wake-ups. One marker
    // is enough for our page's script heap (10 to 16 MB after a collection).
    set_environment_for_libraries(chosen, "JSC_numberOfGCMarkers", "1");
    // Each event reaches the page as a script of its own, never run twice, yet the script engine
    // kept each one's compiled form, up to 2000 of them: about 6 MB an hour of the script heap.
    set_environment_for_libraries(chosen, "JSC_useCodeCache", "0");
    // WebKit reads them from the environment it launches each web process with, a relaunch
    // after a crash included.
    return chosen;
}

}  // namespace qv::shell
