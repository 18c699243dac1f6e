#pragma once
// Window "main": a frameless GTK window holding one WebKit view that shows the embedded front
// end from quorvane://localhost/. It owns the page's door (the key, the message handler, the
// plug-in calls), refuses every navigation away from our origin, resizes from its edges, and
// turns its own events into the program's window events: a close only hides it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/spawn.hpp"
#include "shell/context.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_outbox.hpp"
#include "shell/plugins.hpp"
#include "shell/scheme.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace qv::shell {

// Makes the web processes paint on the processor, collect their script heap in full and cache no
// compiled scripts, unless the user chose otherwise. Returns what it set, which no child of the
// program may inherit. Runs before any thread of ours exists (threads the libraries started as
// they loaded, such as WebKit's allocator scavenger, already run; they do not read the
// environment).
LibraryVariables choose_web_process_settings();

struct OpenDialog;

class MainWindow {
  public:
    // `library_only`: what the program set for WebKit alone, kept from the handlers it opens.
    MainWindow(const AppContext& context, std::shared_ptr<GtkShell> shell,
               LibraryVariables library_only);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Shows the window as the manifest opens it and starts loading the entry page.
    void open();

    // Brings the window back to the user: unminimize, show, focus, each tried whatever the one
    // before did. The token is the launcher's activation token, or empty.
    void show_main_window(const std::string& activation_token = {});
    // The capture mode's presentation: on every workspace, shown and focused; a minimized window
    // stays minimized.
    void present_on_all_workspaces();

    // Ends the event loop with that exit code; set before the loop runs. A close request quits
    // through it when no tray is shown.
    std::function<void(int)> request_exit;
    // The page's web process ended unasked (a crash): told before the page loads again.
    std::function<void()> page_failed;
    // Set (from any thread) once the program leaves for a new release, whose exec ends the web
    // processes: the page is not loaded again.
    std::atomic<bool> leaving{false};

    GtkWindow* window() const;
    WebKitWebView* view() const { return view_; }

    // Signal bodies (public for the C callbacks of main_window.cpp).
    struct Press {
        bool down = false;
        unsigned button = 0;
        double x_root = 0;
        double y_root = 0;
        unsigned time = 0;
    };
    Press press;
    bool fullscreen = false;
    int last_width = 0;
    int last_height = 0;
    int edge_cursor = -1;
    std::shared_ptr<GtkShell> shell;
    std::shared_ptr<WindowStateCell> state;
    PageBridge bridge;
    std::unique_ptr<PageOutbox> outbox;

    const LibraryVariables& library_only() const { return library_only_; }

  private:
    void build_view(const AppContext& context);
    void build_window(const AppContext& context);
    void add_window_plugins();
    void add_dialog_plugin();
    void add_opener_plugin();

    WebKitWebContext* web_context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    PluginTable plugins_;
    int initial_prefer_dark_ = 0;
    PreparedAnswers answers_;
    LibraryVariables library_only_;
    unsigned prepare_source_ = 0;
    // The system file dialog the page opened that has not answered yet: one at a time.
    OpenDialog* open_dialog_ = nullptr;
};

}  // namespace qv::shell
