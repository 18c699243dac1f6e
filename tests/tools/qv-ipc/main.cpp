// qv-ipc: drives the back end without a window. It builds the managed state with the same
// start-up function the desktop program uses, with the folders from the environment
// (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR), then speaks the protocol of harness.hpp on
// standard input and output. At the end of input it shuts the runtime down as quitting does.
//
// Options, all for tests (the program users run takes none of these values from outside):
//   --update-endpoint URL      the update manifest (plain http allowed when URL is http://)
//   --update-public-key KEY    the minisign key releases are checked against
//   --update-ca FILE           a CA bundle trusted instead of the system's
//   --program-folder DIR       the folder an install replaces (default: this program's own)
//   --update-start-limit MS    how long the watch of an update waits for the new program's
//                              start to be ready
//   --instance-lock            hold the single-instance lock as the desktop program does (the
//                              one an update handed over, or runtime/instance.lock), and hand it
//                              to an update's new program
//   --tree-guard               start the tree guard first, as the desktop program does
//   --fail-tree-kills N        the first N kills of an owned tree fail and reach none of its
//                              processes, with "Too many open files" or the --kill-error
//   --kill-error NAME          EMFILE or EPERM: the error of those failed kills
//   --session-trees            owned trees use the session back end even where a cgroup could
//                              be made

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "app/start.hpp"
#include "harness.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process_tree.hpp"
#include "update/program_folder.hpp"
#include "update/release_plugin.hpp"

namespace {

struct Options {
    qv::ReleaseSettings update = qv::this_program_release_settings(qv::Timings{});
    bool tree_guard = false;
    bool instance_lock = false;
    unsigned failing_kills = 0;
    int kill_error = EMFILE;
    bool session_trees = false;
};

bool read_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--tree-guard") {
            o.tree_guard = true;
            continue;
        }
        if (flag == "--instance-lock") {
            o.instance_lock = true;
            continue;
        }
        if (flag == "--session-trees") {
            o.session_trees = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (flag == "--update-endpoint") {
            o.update.endpoint = value;
            o.update.allow_http = value.rfind("http://", 0) == 0;
        } else if (flag == "--update-public-key") {
            o.update.public_key = value;
        } else if (flag == "--update-ca") {
            o.update.ca_file = value;
        } else if (flag == "--update-start-limit") {
            o.update.start_limit = std::chrono::milliseconds(std::stoll(value));
        } else if (flag == "--program-folder") {
            o.update.program_folder = value;
        } else if (flag == "--fail-tree-kills") {
            o.failing_kills = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--kill-error" && (value == "EMFILE" || value == "EPERM")) {
            o.kill_error = value == "EPERM" ? EPERM : EMFILE;
        } else {
            return false;
        }
    }
    return true;
}

// The runtime's tree kills, the first of which fail and reach nothing.
std::function<qv::KillStatus(qv::TreeRef)> failing_kills(const Options& options) {
    auto left = std::make_shared<std::atomic<unsigned>>(options.failing_kills);
    return [left, error = options.kill_error](qv::TreeRef tree) -> qv::KillStatus {
        unsigned n = left->load();
        while (n > 0 && !left->compare_exchange_weak(n, n - 1)) {
        }
        if (n > 0) return qv::fail_with(error);
        return qv::kill_process_tree(tree);
    };
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!read_options(argc, argv, options)) {
        std::fprintf(stderr, "qv-ipc: unknown or incomplete option\n");
        return 2;
    }
    // A reader that goes away must not kill us halfway through the shut-down.
    std::signal(SIGPIPE, SIG_IGN);

    // Before any other thread exists, as the desktop program does.
    std::optional<qv::UniqueFd> ready = qv::take_ready_descriptor();
    std::optional<qv::UniqueFd> lock = qv::take_instance_lock_descriptor();
    std::optional<qv::PutBack> put_back = qv::take_put_back();
    auto folders = qv::resolve_app_folders();
    if (options.instance_lock) {
        if (!lock && qv::ensure_private_dir(folders.runtime)) {
            auto opened = qv::open_lock_file(folders.runtime / "instance.lock");
            if (opened) lock = std::move(*opened);
        }
        if (!lock || !qv::try_lock_exclusive(lock->get())) {
            std::fprintf(stderr, "qv-ipc: the instance lock is held\n");
            return 1;
        }
        options.update.instance_lock = lock->get();
    }
    // Before any thread exists: the guard is a plain fork of this process.
    if (options.tree_guard) {
        if (auto guarded = qv::start_tree_guard(folders.runtime, qv::Timings{}.tree_cleanup_wait);
            !guarded) {
            std::fprintf(stderr, "qv-ipc: %s\n", guarded.error().c_str());
            return 1;
        }
    }
    if (options.session_trees) qv::force_session_backend(true);
    qv::CoreOptions core;
    if (options.failing_kills > 0) core.trees.kill = failing_kills(options);
    // Never destroyed: the metrics sampler's thread may still emit while the process exits.
    auto& out = *new qv::harness::Output(stdout);
    auto shell = std::make_shared<qv::harness::HarnessShell>(folders, out);
    auto started = qv::start_core(shell, core);
    if (!started) {
        std::fprintf(stderr, "qv-ipc: %s\n", started.error().c_str());
        return 1;
    }
    const std::filesystem::path program_folder = options.update.program_folder;
    qv::register_updater(*shell, options.update, std::move(put_back));
    // No page here: the start is ready and settled at once.
    qv::StartReport report(std::move(ready), program_folder);
    report.ready();
    report.settled();
    qv::harness::run_protocol(shell, std::cin, out);
    qv::shutdown_core(*shell);
    return 0;
}
