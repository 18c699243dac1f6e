#include "services/runners.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "common/os_error.hpp"
#include "common/take_lock.hpp"
#include "common/utf8.hpp"
#include "diagnostics/recorder.hpp"
#include "platform/files.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"
#include "platform/shell.hpp"
#include "services/service_exit.hpp"
#include "terminal/terminal_output.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunnerPrefix = "runner:";
constexpr const char* kHookFileName = "runner-prompt.bash";

// pwsh keeps its own prompt function and wraps it: the process folder follows the location,
// then the marker, then the usual prompt.
constexpr const char* kPwshPromptHook =
    "$global:QuorvaneOriginalPrompt = (Get-Command prompt -CommandType Function).ScriptBlock; "
    "function global:prompt { try { $p = (Get-Location).ProviderPath; if "
    "([IO.Directory]::Exists($p)) { [Environment]::CurrentDirectory = $p } } catch {} "
    "[Console]::Write([char]27 + ']9;QuorvanePrompt' + [char]7); & "
    "$global:QuorvaneOriginalPrompt }";

bool is_runner_id(std::string_view id) {
    return id.size() >= kRunnerPrefix.size() && id.starts_with(kRunnerPrefix);
}

bool is_existing_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);  // links followed
}

// Octal escapes keep the hook file plain text whatever the marker holds.
std::string printf_escaped(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == '\'' || c == '%') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The bash rc file of runners: the user's ~/.bashrc, then a PROMPT_COMMAND step that prints
// the prompt marker.
std::string runner_bash_hook() {
    return "[ -f ~/.bashrc ] && . ~/.bashrc\n"
           "__quorvane_prompt() { printf '" +
           printf_escaped(kPromptMarker) +
           "'; }\n"
           // Last, so that what the user's own steps print comes before the marker.
           "PROMPT_COMMAND=\"${PROMPT_COMMAND:+$PROMPT_COMMAND$'\\n'}__quorvane_prompt\"\n";
}

Result<fs::path> write_hook_file(const fs::path& runtime_dir) {
    if (auto made = ensure_private_dir(runtime_dir); !made) return fail(made.error());
    fs::path hook = runtime_dir / kHookFileName;
    if (auto written = replace_file_atomic(hook, runner_bash_hook()); !written)
        return fail(written.error());
    return hook;
}

// Waits for the shell (on the event loop), ends whatever it left running and marks its
// session ended. The manager's shut-down kills the shell and then waits for this to end.
Task<void> watch_runner_exit(ManagerHandle manager, std::string id, Child child,
                             uint64_t generation, TreeRef tree) {
    ProcessManager& m = *manager;
    (void)co_await wait_for_exit(m.runtime(), std::move(child),
                                 tree.pid);  // its outcome does not matter
    kill_exited_tree(m, tree);
    m.terminals.mark_session_ended(id, generation);
}

Task<void> kill_again_later(ProcessManager& m, TreeRef tree, std::chrono::milliseconds pause) {
    co_await sleep_for(pause);
    kill_exited_tree(m, tree);
}

// The shell's folder as of now, kept when it can be read: a shell that has ended keeps the last.
void look_at_folder(SeenFolder& seen) {
    auto cwd = read_cwd_at(seen.process.get());
    if (!cwd) return;
    auto last = seen.last.lock();
    if (last && **last != cwd) **last = std::move(*cwd);
}

// What the shell's terminal looks through, opened while `pid` is still the shell `identity`
// names.
std::shared_ptr<SeenFolder> seen_folder_of(uint32_t pid,
                                           const std::optional<std::string>& identity) {
    auto seen = std::make_shared<SeenFolder>();
    if (!identity) return seen;
    UniqueFd process = open_process_folder(static_cast<pid_t>(pid));
    if (process_identity(pid) == identity) seen->process = std::move(process);
    look_at_folder(*seen);
    return seen;
}

Status start_runner_locked(const ManagerHandle& manager, const fs::path& runtime_dir,
                           const std::string& id, const std::string& path,
                           std::optional<std::string> project_id, uint32_t n) {
    ProcessManager& m = *manager;
    if (m.quitting()) return fail(kQuittingText);
    if (!is_runner_id(id)) return fail(kInvalidRunnerId);
    if (m.terminals.session_pid(id)) return fail(kTerminalExists);
    // A NUL would end the path early at the system: another folder than the one checked.
    if (path.find('\0') != std::string::npos) return fail(kFolderNotAvailable);
    const std::string folder = expand_user_path(path);
    if (!is_existing_dir(folder)) return fail(kFolderNotAvailable);

    const std::string shell = resolve_shell();
    fs::path hook;
    if (!is_pwsh(shell)) {
        auto written = write_hook_file(runtime_dir);
        if (!written) return fail(written.error());
        hook = std::move(*written);
    }
    auto spawned =
        spawn_pty_child(shell, runner_shell_args(shell, hook), folder, m.child_environment);
    if (!spawned) return fail(spawned.error());
    SpawnedPty pty = std::move(*spawned);
    const uint32_t pid = pty.pid;
    if (auto owned = m.trees().own(pid); !owned) {
        // The root alone: nothing else runs before the shell reads its rc file.
        pty.child.kill();
        pty.child.release();
        return fail("failed to own runner process tree: " + owned.error());
    }
    auto identity = process_identity(pid);
    auto seen = seen_folder_of(pid, identity);
    std::vector<Scope> scopes{{ScopeKind::Terminal, id}};
    if (project_id) scopes.push_back({ScopeKind::Project, *project_id});
    auto generation =
        m.terminals.register_session(id, pid, std::move(pty.master), std::move(scopes),
                                     new_diagnostic_id(), [seen] { look_at_folder(*seen); });
    if (!generation) {
        (void)m.trees().kill(TreeRef(pid, 0));  // not yet reaped
        pty.child.release();
        return fail(generation.error());
    }
    (*take_lock(m.runners))[id] =
        RunnerSession{std::move(project_id), n, std::move(identity), pid, std::move(seen)};
    manager->spawn(
        watch_runner_exit(manager, id, std::move(pty.child), *generation, m.trees().tree(pid)),
        OnShutdown::Await);
    return {};
}

}  // namespace

OrderedJson to_json(const RunnerListing& runner) {
    OrderedJson j = OrderedJson::object();
    j["id"] = runner.id;
    j["project_id"] = optional_value(runner.project_id);
    j["n"] = runner.n;
    j["cwd"] = runner.cwd;
    return j;
}

std::vector<std::string> runner_shell_args(const std::string& shell, const fs::path& hook) {
    if (is_pwsh(shell)) return {"-NoLogo", "-NoExit", "-Command", kPwshPromptHook};
    return {"--rcfile", hook.string(), "-i"};
}

std::string runner_cd_command(const std::string& shell, const std::string& folder) {
    if (is_pwsh(shell)) {
        return "Set-Location -LiteralPath '" + powershell_single_quoted(folder) + "'\r";
    }
    std::string quoted;
    for (char c : folder) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return "cd -- '" + quoted + "'\r";
}

std::string powershell_single_quoted(std::string_view text) {
    // PowerShell ends a single-quoted string at any of these; doubling one keeps it literal.
    static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        bool doubled = false;
        for (auto q : kQuotes) {
            if (text.substr(i, q.size()) == q) {
                out.append(q).append(q);
                i += q.size();
                doubled = true;
                break;
            }
        }
        if (!doubled) out.push_back(text[i++]);
    }
    return out;
}

Status start_runner(const ManagerHandle& manager, const fs::path& runtime_dir,
                    const std::string& id, const std::string& path,
                    std::optional<std::string> project_id, uint32_t n) {
    try {
        auto admitted = admit(manager->admission, AdmissionKind::RuntimeOperation);
        if (!admitted) return fail(admitted.error());
        auto lifecycle = take_lock(manager->lifecycle_lock);
        return start_runner_locked(manager, runtime_dir, id, path, std::move(project_id), n);
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

void stop_runner(ProcessManager& m, const std::string& id) {
    // A broken lock still lets the stop go on: the shell must not outlive its tab.
    auto lifecycle = m.lifecycle_lock.lock();
    if (!is_runner_id(id)) return;
    if (auto runners = m.runners.lock()) (*runners)->erase(id);
    auto pid = m.terminals.remove_session(id);
    if (!pid) return;
    // Named now: by the later kill the shell may be reaped and its pid another tree's.
    TreeRef tree = m.trees().tree(*pid);
    (void)m.trees().kill(tree);
    // The shut-down kills every runner twice itself, so it may cancel this.
    m.spawn(kill_again_later(m, tree, m.timings().runner_rekill), OnShutdown::Cancel);
}

Status runner_cd(ProcessManager& m, const std::string& id, uint64_t generation,
                 const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    std::error_code ec;
    const fs::path folder = fs::canonical(expand_user_path(path), ec);
    if (ec) return fail(os_error_text(ec.value()));
    if (!is_existing_dir(folder)) return fail(kNotADirectory);
    const std::string text = utf8_lossy(folder.string());
    // A control character would be typed as a key (a carriage return runs what came before).
    if (std::any_of(text.begin(), text.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return fail(kControlCharacter);
    auto pid = m.terminals.session_pid(id);
    if (!pid) return fail(kTerminalUnavailable);
    if (!m.terminals.session_at_prompt(id)) return fail(kFinishInput);
    try {
        auto runners = take_lock(m.runners);
        if (auto it = runners->find(id); it != runners->end() && it->second.shell) {
            pid = it->second.shell;
        }
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
    for (const ProcStat& p : list_processes()) {
        if (p.ppid == static_cast<int32_t>(*pid) && !is_gone_state(p.state))
            return fail(kFinishForeground);
    }
    auto stat = read_proc_stat(static_cast<pid_t>(*pid));
    const std::string shell = stat ? stat->comm : std::string("bash");
    const std::string command = runner_cd_command(shell, text);
    return m.terminals.terminal_write(id, generation, as_bytes(command));
}

namespace {

// A runner's shell is read only while it is still the process that was started: once it has
// ended and been reaped, its pid may name another process and that process's folder.
Result<std::string> shell_folder(uint32_t pid, const RunnerSession* runner) {
    if (runner && runner->shell) pid = runner->shell;
    std::optional<std::string> cwd;
    if (!runner)
        cwd = read_process_cwd(static_cast<pid_t>(pid));
    else if (runner->identity)
        cwd = read_cwd_by_identity(pid, *runner->identity);
    if (!cwd) return fail(kCannotInspectFolder);
    return utf8_lossy(*cwd);
}

}  // namespace

Result<std::string> runner_cwd(ProcessManager& m, const std::string& id) {
    auto pid = m.terminals.session_pid(id);
    if (!pid) return fail(kTerminalUnavailable);
    try {
        std::optional<RunnerSession> runner;
        {
            auto runners = take_lock(m.runners);
            if (auto it = runners->find(id); it != runners->end()) runner = it->second;
        }
        auto folder = shell_folder(*pid, runner ? &*runner : nullptr);
        if (folder || !runner || !runner->seen) return folder;
        // A shell that cannot be asked any more (it has ended) answers the folder it was last
        // seen in.
        auto last = take_lock(runner->seen->last);
        if (!*last) return folder;
        return utf8_lossy(**last);
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

Result<std::vector<RunnerListing>> runner_sessions(ProcessManager& m) {
    try {
        std::vector<RunnerListing> out;
        auto runners = take_lock(m.runners);
        for (const auto& [id, runner] : *runners) {
            auto pid = m.terminals.session_pid(id);
            if (!pid) continue;
            if (auto cwd = shell_folder(*pid, &runner))
                out.push_back(RunnerListing{id, runner.project_id, runner.n, std::move(*cwd)});
        }
        return out;
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

}  // namespace qv
