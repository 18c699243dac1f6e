#include "services/service_exit.hpp"

#include <fmt/format.h>

#include "common/take_lock.hpp"
#include "common/utf8.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"
#include "services/notify.hpp"
#include "services/port_conflict.hpp"

namespace qv {

bool exit_is_crash(bool stop_requested, std::optional<int32_t> exit_code) {
    bool clean = exit_code && *exit_code == 0;
    return !stop_requested && !clean;
}

bool record_service_exit(ProcessManager& manager, AppShell& app, const std::string& service_id,
                         uint64_t generation, ProcessStatus status,
                         std::optional<int32_t> exit_code) {
    bool changed = with_record(manager, service_id, generation, [&](ServiceRuntime& r) {
        r.process_status = status;
        r.exit_code = exit_code;
        if (!is_active(status)) {
            r.readiness.reset();
            if (status == ProcessStatus::Crashed) {
                bool keep = r.failure && (r.failure->kind == FailureKind::Terminal ||
                                          r.failure->kind == FailureKind::Spawn);
                if (!keep) {
                    r.failure =
                        exit_code
                            ? ServiceFailure{FailureKind::Exit,
                                             fmt::format("Process exited with code {}", *exit_code)}
                            : ServiceFailure{FailureKind::Signal,
                                             "Process terminated without an exit code"};
                }
            } else {
                r.failure.reset();
                r.conflict.reset();
                r.recovery.reset();
            }
        }
        r.revision = manager.next_revision();
        r.pid.reset();
    });
    if (!changed) return false;
    if (!is_active(status)) {
        std::unique_ptr<Operation> parked;
        with_record(manager, service_id, generation,
                    [&](ServiceRuntime& r) { parked = std::move(r.operation); });
        if (parked) parked->finish(Outcome::Succeeded);
    }
    record_process_state(app, manager, service_id, status, exit_code, generation);
    return true;
}

namespace {

std::optional<int32_t> exit_code_of(uint32_t pid, const Result<ExitStatus>& status) {
    if (!status) return std::nullopt;
    auto code = tree_exit_code(pid, *status);
    if (!code) return std::nullopt;
    return static_cast<int32_t>(*code);
}

Task<void> kill_until_gone(std::function<KillStatus(TreeRef)> kill, TreeRef tree,
                           std::chrono::milliseconds pause) {
    for (;;) {
        co_await sleep_for(pause);
        KillStatus killed = kill(tree);
        if (killed || !kill_error_may_pass(killed.error())) co_return;
    }
}

}  // namespace

void kill_exited_tree(ProcessManager& m, TreeRef tree) {
    KillStatus killed = m.trees().kill(tree);
    if (killed || !kill_error_may_pass(killed.error())) return;
    // The shut-down's own kills, and the exit's, take over from a retry it cancels.
    m.spawn(kill_until_gone(m.trees().kill, tree, m.timings().stop_escalation), OnShutdown::Cancel);
}

Task<std::optional<int32_t>> wait_for_exit(Runtime& runtime, Child child, uint32_t pid) {
    if (child.pidfd() >= 0) {
        try {
            co_await wait_readable(child.pidfd());
        } catch (const std::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;  // cancelled: the task ends
        }
        // Exited, or the wait could not be set up: the reap that follows blocks only then.
        if (child.try_wait()) co_return exit_code_of(pid, child.wait());
    }
    auto wait = [child = std::move(child), pid]() mutable {
        return exit_code_of(pid, child.wait());
    };
    try {
        co_return co_await runtime.blocking(std::move(wait));
    } catch (const std::exception&) {
        // A lost waiting job is classified like a failed wait: no exit code.
        co_return std::nullopt;
    }
}

namespace {

// The root's end is not yet its tree's: the kernel ends the members a cgroup kill reached on its
// own time, and a member's files (a listening socket) close only as it ends. So the run ends once
// its job cgroup is empty, or once a stop escalation period has passed, whichever comes first.
Task<void> wait_for_empty_job(std::string folder, std::chrono::milliseconds limit,
                              std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!job_folder_emptied(folder) && std::chrono::steady_clock::now() < deadline)
        co_await sleep_for(poll);
}

// The one line that names what a tree left because it refused the kill: pid, user and name of
// each, or the pid alone where its /proc entry cannot be read.
std::string refused_line(const std::vector<uint32_t>& pids) {
    std::string named;
    for (uint32_t pid : pids) {
        named += (named.empty() ? "pid " : ", pid ") + std::to_string(pid);
        auto st = read_proc_stat(static_cast<pid_t>(pid));
        auto uid = read_process_uid(static_cast<pid_t>(pid));
        if (st && uid) named += fmt::format(" ({}, {})", user_name(*uid), utf8_lossy(st->comm));
    }
    return fmt::format("left running, as {} the kill (another user's now): {}",
                       pids.size() == 1 ? "it refuses" : "they refuse", named);
}

void settle_exit(ExitWatch& w, std::optional<int32_t> code) {
    ProcessManager& m = *w.manager;
    const std::string& id = w.service.id;
    if (w.session_generation) m.terminals.mark_session_ended(id, *w.session_generation);

    bool stop_requested = w.stop_requested->load();
    bool crashed = exit_is_crash(stop_requested, code);
    ProcessStatus status = crashed ? ProcessStatus::Crashed : ProcessStatus::Stopped;
    if (!record_service_exit(m, *w.app, id, w.generation, status, code)) return;

    std::string line = stop_requested ? std::string("stopped")
                       : code         ? fmt::format("process exited with code {}", *code)
                                      : std::string("process terminated by signal");
    log_system_line(*w.app, m.logs, id, std::move(line));
    if (auto left = take_refused_members(w.pid); !left.empty())
        log_system_line(*w.app, m.logs, id, refused_line(left));
    if (crashed) {
        auto spawn = [&m](Task<void> task) { m.spawn(std::move(task), OnShutdown::Cancel); };
        notify_crash(w.app, spawn, m.pending_crashes, m.timings().crash_notification_delay,
                     w.service.name, code);
        // A crash of a run that had a terminal session is where the port-conflict watch begins.
        if (w.session_generation) {
            start_conflict_watch(w.app, w.manager, id, w.service.path, w.generation,
                                 *w.session_generation);
        }
    }
}

}  // namespace

Task<void> watch_service_exit(ExitWatch w) {
    auto code = co_await wait_for_exit(w.manager->runtime(), std::move(w.child), w.pid);
    try {
        kill_exited_tree(*w.manager, TreeRef(w.pid, w.root_start));
        if (w.job_folder)
            co_await wait_for_empty_job(*w.job_folder, w.manager->timings().stop_escalation,
                                        w.manager->timings().job_empty_poll);
        settle_exit(w, code);
    } catch (...) {
        // The exit signal is set on every path, so a waiting stop never hangs on a failed task.
        w.exit_sender.send(true);
        throw;
    }
    w.exit_sender.send(true);
    w.exit_sender.reset();
}

}  // namespace qv
