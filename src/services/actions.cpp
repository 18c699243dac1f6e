#include "services/actions.hpp"

#include <fmt/format.h>

#include "common/take_lock.hpp"
#include "common/utf8.hpp"
#include "platform/shell.hpp"
#include "platform/spawn.hpp"
#include "services/action_output.hpp"
#include "services/service_exit.hpp"
#include "services/service_stop.hpp"

// GCC 12 takes Asio's coroutine frames (allocated by the frame's own operator new with
// aligned_alloc and freed by its own operator delete) for a mismatched pair once it inlines the
// allocation into a coroutine's ramp: a false positive (GCC bug 109224), silenced in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv {

// ----- JSON and events ------------------------------------------------------------------------

OrderedJson to_json(const ActionRun& run) {
    OrderedJson j = OrderedJson::object();
    j["action_id"] = run.action_id;
    j["running"] = run.running;
    j["exit_code"] = optional_value(run.exit_code);
    return j;
}

OrderedJson to_json(const std::optional<ActionRun>& run) {
    return run ? to_json(*run) : OrderedJson(nullptr);
}

OrderedJson to_json(const std::map<std::string, ActionRun>& runs) {
    OrderedJson j = OrderedJson::object();
    for (const auto& [id, run] : runs) j[id] = to_json(run);
    return j;
}

// ----- The run --------------------------------------------------------------------------------

namespace {

// "action-run" with the run's JSON; a refused emit is ignored.
void emit_action_run(AppShell& app, const ActionRun& run) {
    app.emit("action-run", to_json(run));
}

// Where an action runs: none (our own working folder) for a blank path, otherwise the path
// with white space trimmed and a leading "~" expanded.
std::optional<std::string> action_folder(const std::string& path) {
    std::string_view trimmed = trim_unicode_whitespace(path);
    if (trimmed.empty()) return std::nullopt;
    return expand_user_path(std::string(trimmed));
}

// "action.operation" of kind run: the action's scope, then its project when the recorder's
// table of known actions names one.
Event action_operation_template(const std::optional<Diagnostics>& recorder,
                                const std::string& action_id) {
    std::vector<Scope> scopes = {{ScopeKind::Action, action_id}};
    if (recorder) {
        if (auto project = recorder->action_project(action_id))
            scopes.push_back({ScopeKind::Project, *project});
    }
    Event e = new_event(EventName::ActionOperation, std::move(scopes), Severity::Info,
                        Outcome::Requested);
    e.set_fact("kind", "run");
    e.set_fact("ownership", "owned");
    return e;
}

// Stores the run's tree (its root's pid and start time) and accepts its operation, unless the
// program is quitting or the run is gone, finished or asked to stop; true when stored.
bool record_action_pid(ProcessManager& manager, const std::string& action_id, TreeRef tree) {
    auto runs = take_lock(manager.action_runs);
    if (manager.quitting()) return false;
    auto it = runs->find(action_id);
    if (it == runs->end() || !it->second.running || it->second.stop_requested) return false;
    it->second.pid = tree.pid;
    it->second.root_start = tree.start;
    if (it->second.operation) it->second.operation->accept();
    return true;
}

// Ends the run (closing its operations) and sends "action-run", also when there is no entry.
void complete_action_run(AppShell& app, ProcessManager& manager, const std::string& action_id,
                         std::optional<int32_t> exit_code) {
    std::unique_ptr<Operation> run_op;
    std::unique_ptr<Operation> stop_op;
    bool stop_requested = false;
    {
        auto runs = take_lock(manager.action_runs);
        auto it = runs->find(action_id);
        if (it != runs->end()) {
            auto& entry = it->second;
            run_op = std::move(entry.operation);
            stop_op = std::move(entry.stop_operation);
            entry.running = false;
            entry.pid.reset();
            entry.exit_code = exit_code;
            stop_requested = entry.stop_requested;
            // Under the lock, so a stop's receiver made while the run was running sees it.
            entry.state_changes.send(true);
        }
    }
    if (run_op) {
        if (exit_code) run_op->set_fact("exit_code", *exit_code);
        Outcome outcome = stop_requested                 ? Outcome::Cancelled
                          : exit_code && *exit_code == 0 ? Outcome::Succeeded
                                                         : Outcome::Failed;
        run_op->finish(outcome);
    }
    if (stop_op) stop_op->finish(Outcome::Succeeded);
    emit_action_run(app, ActionRun{action_id, false, exit_code});
}

SpawnOptions action_spawn_options(const ProjectAction& action, const LibraryVariables& library_only,
                                  const std::string& keeper) {
    SpawnOptions o;
    o.library_only = library_only;
    o.keeper = keeper;
    o.program = resolve_shell();
    o.args = shell_command_args(o.program, action.command);
    o.cwd = action_folder(action.path);
    o.in = Stdio::null();
    o.out = Stdio::pipe();
    o.err = Stdio::pipe();
    o.new_session = true;
    o.new_tree = true;
    return o;
}

// Kills the run's tree when the run task ends early, by a failure or because the runtime ends.
struct TreeKillOnExit {
    ProcessManager& manager;
    TreeRef tree;
    bool armed = true;
    ~TreeKillOnExit() {
        if (armed) kill_exited_tree(manager, tree);
    }
};

// Captures both pipes until the shell has exited and its tree is gone; the shell's exit code.
Task<std::optional<int32_t>> capture_run(const ManagerHandle& manager, const AppHandle& app,
                                         const std::string& id, Spawned proc, TreeRef tree) {
    const uint32_t pid = tree.pid;
    ProcessManager& m = *manager;
    auto batch = std::make_shared<LogBatch>();
    TaskHandle out = spawn_handle(
        m.runtime(), read_output_lines(std::move(proc.out), manager, id, "stdout", batch));
    TaskHandle err = spawn_handle(
        m.runtime(), read_output_lines(std::move(proc.err), manager, id, "stderr", batch));
    TaskHandle flusher =
        spawn_handle(m.runtime(), flush_log_batch(app, id, batch, m.timings().action_log_flush));
    auto code = co_await wait_for_exit(m.runtime(), std::move(proc.child), pid);
    // What the shell left running ends now, and with it every inherited end of its pipes.
    kill_exited_tree(m, tree);
    co_await out.join();
    co_await err.join();
    // The flusher ends before the rest is taken, so lines leave in the order they came.
    flusher.cancel();
    co_await flusher.join();
    emit_service_log(*app, id, take_batch(*batch));
    co_return code;
}

// The task that runs one action, started by run_action.
Task<void> run_action_process(ManagerHandle manager, AppHandle app, ProjectAction action) {
    ProcessManager& m = *manager;
    const std::string id = action.id;
    log_system_line(*app, m.logs, id, fmt::format("running `{}`", action.command));
    SpawnOptions options =
        action_spawn_options(action, m.library_only(), m.child_environment.keeper());
    if (m.quitting()) {
        complete_action_run(*app, m, id, std::nullopt);
        co_return;
    }
    auto spawn = [options] { return spawn_process(options); };
    auto spawned = co_await m.runtime().blocking(std::move(spawn));
    if (!spawned) {
        log_system_line(*app, m.logs, id,
                        fmt::format("failed to run `{}`: {}", action.command, spawned.error()));
        complete_action_run(*app, m, id, std::nullopt);
        co_return;
    }
    Spawned proc = std::move(*spawned);
    const uint32_t pid = proc.pid;
    if (auto owned = m.trees().own(pid); !owned) {
        proc.child.kill();
        (void)m.trees().kill(TreeRef(pid, 0));  // not yet reaped
        co_await wait_for_exit(m.runtime(), std::move(proc.child), pid);
        log_system_line(*app, m.logs, id,
                        fmt::format("failed to own action process tree: {}", owned.error()));
        complete_action_run(*app, m, id, std::nullopt);
        co_return;
    }
    // A failing run task ends alone, but never leaves its tree behind. Named by its root's start
    // time for the kills made after the root is reaped.
    TreeKillOnExit tree{m, m.trees().tree(pid)};
    if (!record_action_pid(m, id, tree.tree)) {
        // Quitting, or the run is no longer running: nothing is read and nothing written.
        tree.armed = false;
        (void)m.trees().kill(tree.tree);
        co_await wait_for_exit(m.runtime(), std::move(proc.child), pid);
        complete_action_run(*app, m, id, std::nullopt);
        co_return;
    }
    std::optional<int32_t> code =
        co_await capture_run(manager, app, id, std::move(proc), tree.tree);
    tree.armed = false;  // the capture has killed it
    log_system_line(*app, m.logs, id,
                    code ? fmt::format("finished with code {}", *code) : "terminated by signal");
    complete_action_run(*app, m, id, code);
}

}  // namespace

// ----- run_action, stop_action and get_action_runs --------------------------------------------

Status run_action(const AppHandle& app, const ManagerHandle& manager, const ProjectAction& action) {
    try {
        auto admitted = admit(manager->admission, AdmissionKind::RuntimeOperation);
        if (!admitted) return fail(admitted.error());
        auto recorder = manager->recorder();
        auto op = std::make_unique<Operation>(
            Operation::begin(recorder, action_operation_template(recorder, action.id)));
        op->set_run(new_diagnostic_id());

        // A finished run's record is replaced; its operations and its state watch go after the
        // lock is released.
        std::optional<ActionRunState> replaced;
        {
            auto runs = take_lock(manager->action_runs);
            auto it = runs->find(action.id);
            if (it != runs->end() && it->second.running) {
                return fail(fmt::format("`{}` is already running", action.name));
            }
            ActionRunState fresh;
            fresh.running = true;
            fresh.operation = std::move(op);
            if (it != runs->end()) {
                replaced.emplace(std::move(it->second));
                it->second = std::move(fresh);
            } else {
                runs->emplace(action.id, std::move(fresh));
            }
        }
        replaced.reset();
        emit_action_run(*app, ActionRun{action.id, true, std::nullopt});
        // The previous run's lines go before the new run writes its first.
        manager->logs.remove(action.id);
        manager->spawn(run_action_process(manager, app, action), OnShutdown::Await);
        return {};
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

Status stop_action(const ManagerHandle& manager, const std::string& action_id) {
    try {
        ProcessManager& m = *manager;
        std::optional<TreeRef> tree;
        WatchReceiver completed;
        std::unique_ptr<Operation> replaced;
        {
            auto runs = take_lock(m.action_runs);
            auto it = runs->find(action_id);
            if (it == runs->end() || !it->second.running) return {};
            auto& entry = it->second;
            if (!entry.pid) return {};  // not spawned and owned yet: nothing to stop
            tree.emplace(*entry.pid, entry.root_start);
            // Made while the run is running, so its completion cannot be missed.
            completed = entry.state_changes.subscribe();
            entry.stop_requested = true;
            if (entry.operation) {
                Event cancel = entry.operation->template_event();
                cancel.set_fact("kind", "cancel");
                auto stop = std::make_unique<Operation>(Operation::begin(m.recorder(), cancel));
                stop->accept();
                replaced = std::move(entry.stop_operation);
                entry.stop_operation = std::move(stop);
            }
        }
        replaced.reset();  // an earlier stop's operation closes as failed
        (void)m.trees().kill(*tree);
        schedule_quiet_stop_escalation(m, *tree, std::move(completed));
        return {};
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

Result<std::map<std::string, ActionRun>> get_action_runs(ProcessManager& manager) {
    try {
        std::map<std::string, ActionRun> out;
        auto runs = take_lock(manager.action_runs);
        for (const auto& [id, entry] : *runs)
            out[id] = ActionRun{id, entry.running, entry.exit_code};
        return out;
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

}  // namespace qv
