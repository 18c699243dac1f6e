#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "app/start.hpp"
#include "common/timings.hpp"
#include "host/page_start.hpp"
#include "platform/folders.hpp"
#include "platform/process_tree.hpp"
#include "shell/context.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/inspector.hpp"
#include "shell/main_loop.hpp"
#include "shell/main_window.hpp"
#include "shell/single_instance.hpp"
#include "shell/startup.hpp"
#include "shell/system_tray.hpp"
#include "update/program_folder.hpp"
#include "update/release_plugin.hpp"

namespace qv::shell {

namespace {

#ifdef QUORVANE_TEST_HOOKS
constexpr bool kTestHooks = true;
#else
constexpr bool kTestHooks = false;
#endif

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "quorvane: %s\n", message.c_str());
    std::fflush(nullptr);
    ::_exit(101);
}

// The launcher's startup-notification id (X11) or activation token (Wayland), if it gave one.
std::string launch_token() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

std::string working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Runs fn on the main loop and waits at most `wait` for it to have run there.
bool run_on_main(std::function<void()> fn, std::chrono::milliseconds wait) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    post_to_main([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    return ran.wait_for(wait) == std::future_status::ready;
}

// The single-instance lock and socket: the socket goes at the exit and before an update starts
// the new program (which must not hand over to this one); the lock goes to the new program.
class InstanceHold {
  public:
    explicit InstanceHold(FirstInstance instance) : instance_(std::move(instance)) {}

    void listen(std::function<bool(Handover)> on_handover) {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_.emplace(std::move(instance_.listener), std::move(on_handover));
    }

    // No more hand-overs: a later launch waits for the lock, which goes with the process.
    void stop_listening() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_listening_locked();
    }

    // The lock, which an update's new program inherits: a launch during its start finds it
    // taken and waits for the new program's socket.
    int lock_fd() const { return instance_.lock.get(); }

  private:
    void stop_listening_locked() {
        listener_.reset();
        if (!instance_.socket_path.empty()) ::unlink(instance_.socket_path.c_str());
        instance_.socket_path.clear();
    }

    std::mutex mutex_;
    FirstInstance instance_;
    std::optional<InstanceListener> listener_;
};

struct Loop {
    int exit_code = 0;
};

gboolean on_quit_signal(gpointer data) {
    // The system's quit message: the exit runs as for any quit, and the code is 0.
    static_cast<Loop*>(data)->exit_code = 0;
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

// The check a running release asks of this one before it installs it: the program loads,
// builds its core in `root` and shuts it down, with no window and nothing of the user's.
[[noreturn]] void check_start(const std::filesystem::path& root) {
    auto context = build_context_on_thread(generated_context);
    if (!context) fatal(context.error());
    auto shell =
        std::make_shared<RecordingShell>(AppFolders{root / "config", root / "data", root / "run"});
    CoreOptions core;
    core.capture_login_environment = false;
    if (auto started = start_core(shell, core); !started) fatal(started.error());
    shutdown_core(*shell);
    std::printf("%s\n", kStartCheckAnswer);
    std::fflush(nullptr);
    ::_exit(0);
}

// An update's new program reports its start through the watch's descriptor once its page is up
// (then, a settle time later, that it settled), or that the page failed, and then ends.
struct WatchedStart {
    StartReport report;
    std::chrono::milliseconds settle_time{};
    bool ready = false;
    bool done = false;
    std::function<void(int)> exit;

    void page_ready() {
        if (ready) return;
        ready = true;
        report.ready();
        if (!report.watched()) return;
        g_timeout_add(static_cast<guint>(settle_time.count()), &WatchedStart::on_settled, this);
    }
    void page_failed() {
        if (done || !report.watched()) return;
        done = true;
        std::fprintf(stderr, "quorvane: the page failed at the start of an update; it ends\n");
        report.failed();
        if (exit) exit(1);
    }
    // A quit of the user's after the window was up ends the watch as a settled start would.
    void quitting(int code) {
        if (!done && ready && code == 0) settle();
    }
    void settle() {
        if (done) return;
        done = true;
        report.settled();
    }
    static gboolean on_settled(gpointer data) {
        static_cast<WatchedStart*>(data)->settle();
        return G_SOURCE_REMOVE;
    }
};

}  // namespace

void run(std::vector<std::string> args) {
    if (args.size() == 2 && args[0] == kStartCheckOption) check_start(args[1]);
    if (args.size() == 2 && args[0] == kReleaseCheckOption) {
        int code = run_release_check(args[1]);
        std::fflush(nullptr);
        ::_exit(code);
    }
    // Before any thread of ours exists: each is taken out of the environment.
    std::optional<UniqueFd> ready = take_ready_descriptor();
    std::optional<UniqueFd> inherited_lock = take_instance_lock_descriptor();
    std::optional<PutBack> put_back = take_put_back();
    // Each changes the environment: before any thread of ours exists that could read it.
    const LibraryVariables library_only = choose_web_process_settings();
    close_remote_inspector(kTestHooks);
    // A reader that goes away must not end the program; children get their default back.
    std::signal(SIGPIPE, SIG_IGN);
    AppFolders folders = resolve_app_folders();

    // An update's new program keeps the lock the program it replaces held.
    std::optional<FirstInstance> kept;
    if (inherited_lock) kept = keep_inherited_instance(folders.runtime, std::move(*inherited_lock));
    auto claimed =
        kept ? Result<std::variant<FirstInstance, HandedOver>>(std::move(*kept))
             : claim_instance(folders.runtime,
                              Handover{std::move(args), working_folder(), launch_token()});
    if (!claimed) fatal("Failed to build the application: " + claimed.error());
    if (std::holds_alternative<HandedOver>(*claimed)) {
        // Whoever started this launch from a terminal learns where it went.
        std::printf("Quorvane is already running: its window was brought forward.\n");
        std::fflush(nullptr);
        ::_exit(0);
    }
    InstanceHold instance(std::move(std::get<FirstInstance>(*claimed)));

    Timings timings;
    // Before any other thread exists: the guard is a plain fork of this process.
    if (auto guard = start_tree_guard(folders.runtime, timings.tree_cleanup_wait); !guard)
        fatal("Failed to build the application: " + guard.error());

    auto context = build_context_on_thread(generated_context);
    if (!context) fatal(context.error());

    if (!gtk_init_check(nullptr, nullptr)) fatal("Failed to setup app: cannot open the display");
    auto shell = std::make_shared<GtkShell>(folders);
    ReleaseSettings release = this_program_release_settings(timings);
    release.library_only = library_only;
    release.instance_lock = instance.lock_fd();
    WatchedStart start{StartReport(std::move(ready), release.program_folder),
                       timings.update_settle_time,
                       false,
                       false,
                       {}};
    // The put-back is noted at the start-up, once the diagnostics that record it run.
    auto updater = register_updater(*shell, std::move(release));
    MainWindow window(*context, shell, library_only);
    updater->set_shell_cleanup([&instance, &window] {
        window.leaving = true;
        instance.stop_listening();
    });

    Loop loop;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, &loop);
    instance.listen([&window](Handover later) {
        // A later launch: its arguments and folder change nothing; the window comes forward.
        return run_on_main(
            [&window, token = later.activation_token] { window.show_main_window(token); },
            std::chrono::seconds(2));
    });

    ShellParts parts;
    parts.window.show_main_window = [&window] { window.show_main_window(); };
    parts.window.request_exit = [&loop](int code) {
        loop.exit_code = code;
        gtk_main_quit();
    };
    window.request_exit = parts.window.request_exit;
    start.exit = parts.window.request_exit;
    // Told on the main loop: the page's events arrive there, and a crash of its web process.
    shell->manage<PageStartSignals>(std::make_shared<PageStartSignals>(
        PageStartSignals{[&start] { start.page_ready(); }, [&start] { start.page_failed(); }}));
    window.page_failed = [&start] { start.page_failed(); };
    parts.present_main_window_at_start = [&window] {
        post_to_main([&window] { window.present_on_all_workspaces(); });
    };
    parts.build_tray = build_system_tray;
    parts.timings = timings;
    parts.library_only = library_only;
    parts.put_back = std::move(put_back);

    window.open();
    if (auto setup = setup_app(shell, parts); !setup)
        fatal("Failed to setup app: error encountered during setup hook: " + setup.error());

    gtk_main();
    start.quitting(loop.exit_code);

    // The exit: no more hand-overs, then the shut-down.
    instance.stop_listening();
    shut_down(*shell);
    std::fflush(nullptr);
    // Threads of the runtime may still run; nothing after the shut-down needs destructors.
    ::_exit(loop.exit_code);
}

}  // namespace qv::shell
