#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/os_error.hpp"
#include "platform/child_start.hpp"
#include "platform/keeper_program.hpp"
#include "platform/per_process.hpp"
#include "platform/pidfd.hpp"
#include "platform/tree_slot.hpp"

extern char** environ;

namespace qv {

namespace {

using child_start::ChildPlan;
using child_start::ForkOutcome;
using child_start::ParentFds;

// ---------------------------------------------------------------- spawner thread

// One thread that lives as long as the program and does every fork. PR_SET_PDEATHSIG fires
// when the thread that forked the child ends, so forking from a pool thread that later ends
// would kill the child. The thread blocks every signal, so no handler of ours can run in a
// child between fork and exec.
class SpawnerThread {
  public:
    // Runs `job` there; the caller goes on at once.
    void post(std::function<void()> job) {
        std::call_once(started_, [this] { std::thread([this] { loop(); }).detach(); });
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

  private:
    void loop() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        pthread_setname_np(pthread_self(), "spawner");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    std::once_flag started_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
};

PerProcess<SpawnerThread> g_spawner;

// The program's end of a keeper's asks (its descriptor 3, see quorvane-keeper): a byte asks it to
// end its tree, and its closing (this program gone) does too; at its end the keeper writes there
// the pids of what refused the kill. A socket, so that a write to a keeper that has gone fails
// with EPIPE instead of raising SIGPIPE.
Result<std::pair<UniqueFd, UniqueFd>> keeper_asks() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_os(errno);
    return std::pair{UniqueFd(pair[0]), UniqueFd(pair[1])};
}

bool names_variable(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env)
        if (names_variable(entry, name)) return entry.substr(name.size() + 1);
    return std::nullopt;
}

Result<std::string> resolve_program(const SpawnOptions& o) {
    if (o.program.empty()) return fail_os(ENOENT);
    if (o.program.find('/') != std::string::npos) return o.program;
    std::optional<std::string> path;
    if (o.env) {
        path = env_value(*o.env, "PATH");
    } else if (const char* p = ::getenv("PATH")) {
        path = p;
    }
    if (auto found = find_on_path(o.program, path.value_or("/usr/local/bin:/usr/bin:/bin"))) {
        return *found;
    }
    return fail_os(ENOENT);
}

}  // namespace

// ---------------------------------------------------------------- the environment children get

void set_environment_for_libraries(LibraryVariables& variables, const char* name,
                                   const char* value) {
    if (::getenv(name)) return;  // the user's value stays theirs, in every child too
    if (::setenv(name, value, 0) == 0) variables.names.emplace_back(name);
}

std::vector<char*> environment_for_children(const LibraryVariables& library_only) {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (std::any_of(library_only.names.begin(), library_only.names.end(),
                        [&](const std::string& name) { return names_variable(entry, name); }))
            continue;
        env.push_back(*e);
    }
    return env;
}

// ---------------------------------------------------------------- spawn

std::optional<std::string> find_on_path(const std::string& name, const std::string& path_value) {
    // A NUL would end the name early in every system call below.
    if (name.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return std::nullopt;
    size_t start = 0;
    while (start <= path_value.size()) {
        size_t end = path_value.find(':', start);
        if (end == std::string::npos) end = path_value.size();
        std::string dir = path_value.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

namespace {

// One spawn from its preparation to its answer: the plan points into the rest, so it stays where
// it was made until the fork is over.
struct PendingSpawn {
    SpawnOptions options;
    std::string path;
    ChildPlan plan;
    ParentFds fds;
    std::optional<tree_slot::Slot> slot;
    std::string keeper;  // the program run in the root's place, when the tree has a keeper
    UniqueFd asks;       // this program's end of that keeper's asks
    UniqueFd keeper_end;
};

// Everything before the fork, on the caller's thread.
Result<std::shared_ptr<PendingSpawn>> prepare_spawn(const SpawnOptions& options) {
    auto pending = std::make_shared<PendingSpawn>();
    pending->options = options;
    const SpawnOptions& o = pending->options;
    auto path = resolve_program(o);
    if (!path) return fail(path.error());
    pending->path = std::move(*path);

    ChildPlan& plan = pending->plan;
    plan.path = pending->path.c_str();
    plan.argv.push_back(const_cast<char*>(o.program.c_str()));
    for (const auto& a : o.args) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    if (o.env) {
        for (const auto& e : *o.env) plan.envp.push_back(const_cast<char*>(e.c_str()));
    } else {
        plan.envp = environment_for_children(o.library_only);
    }
    plan.envp.push_back(nullptr);
    plan.new_session = o.new_session || o.new_tree;
    plan.controlling_terminal = o.controlling_terminal;
    plan.die_with_owner = o.die_with_owner;
    plan.cwd = o.cwd ? o.cwd->c_str() : nullptr;
    plan.open_files = child_start::child_open_files();

    if (auto s = child_start::prepare_stdio(o, plan, pending->fds); !s) return fail(s.error());

    if (o.new_tree) {
        auto opened = tree_slot::open_slot();
        if (!opened) return fail(opened.error());
        pending->slot = std::move(*opened);
        plan.cgroup_dir = pending->slot->cgroup.get();
        if (pending->slot->keeper()) {
            // Never a silent start without it: the tree would have no owner.
            auto found = keeper_runnable(o.keeper);
            auto asks = keeper_asks();
            if (!found || !asks) {
                tree_slot::abandon_slot(std::move(*pending->slot));
                pending->slot.reset();
                return fail(!found ? found.error() : asks.error());
            }
            pending->keeper = o.keeper;
            pending->asks = std::move(asks->first);
            pending->keeper_end = std::move(asks->second);
            plan.keeper_watch = pending->keeper_end.get();
            // quorvane-keeper [--terminal] PATH ARGV0 [ARG...]
            plan.argv.insert(plan.argv.begin(), pending->path.data());
            if (plan.controlling_terminal)
                plan.argv.insert(plan.argv.begin(), const_cast<char*>("--terminal"));
            plan.argv.insert(plan.argv.begin(), pending->keeper.data());
            plan.path = pending->keeper.c_str();
        }
    }
    return pending;
}

// Everything after it, wherever the fork's outcome is.
Result<Spawned> finish_spawn(PendingSpawn& pending, ForkOutcome out) {
    auto& slot = pending.slot;
    if (out.pid < 0) {
        if (slot) tree_slot::abandon_slot(std::move(*slot));
        if (out.keeper_failed) {
            return fail(std::string(kKeeperFailure) + pending.keeper +
                        " could not be started: " + os_error_text(out.error));
        }
        return fail_os(out.error);
    }

    UniqueFd pidfd = out.pidfd ? std::move(out.pidfd) : UniqueFd(pidfd_open_fd(out.pid));
    if (!pidfd) {
        // A child we cannot track must not run on.
        int e = errno;
        ::kill(out.pid, SIGKILL);
        child_start::reap(out.pid);
        if (slot) tree_slot::abandon_slot(std::move(*slot));
        return fail_os(e);
    }
    auto shared = std::make_shared<const UniqueFd>(std::move(pidfd));
    const pid_t shown = out.command > 0 ? out.command : out.pid;
    if (slot) {
        // The keeper proper, to continue should it be stopped: its pid is its own while the
        // process started lives to reap it.
        UniqueFd keeper(out.keeper > 0 ? pidfd_open_fd(out.keeper) : -1);
        tree_slot::commit_slot(std::move(*slot), out.pid, shared,
                               {out.command, out.command_start, std::move(pending.asks),
                                std::move(keeper), out.keeper});
    }

    Spawned s;
    s.child = Child(out.pid, std::move(shared));
    s.pid = static_cast<uint32_t>(shown);
    s.in = std::move(pending.fds.our_ends[0]);
    s.out = std::move(pending.fds.our_ends[1]);
    s.err = std::move(pending.fds.our_ends[2]);
    return s;
}

}  // namespace

void spawn_process_then(const SpawnOptions& o, std::function<void(Result<Spawned>)> done) {
    auto pending = prepare_spawn(o);
    if (!pending) {
        done(fail(pending.error()));
        return;
    }
    g_spawner.get().post([p = std::move(*pending), done = std::move(done)]() mutable {
        Result<Spawned> answer = finish_spawn(*p, child_start::fork_and_exec(p->plan));
        p.reset();  // the spawn's own descriptors are closed before anyone hears of it
        done(std::move(answer));
    });
}

Result<Spawned> spawn_process(const SpawnOptions& o) {
    std::promise<Result<Spawned>> answer;
    auto spawned = answer.get_future();
    spawn_process_then(o, [&answer](Result<Spawned> r) { answer.set_value(std::move(r)); });
    return spawned.get();
}

}  // namespace qv
