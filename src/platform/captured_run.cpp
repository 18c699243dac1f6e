// A captured run of an information program (spawn.hpp's run_captured): its output read to a
// limit, a time limit, and whatever it started ended with it.

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"

namespace qv {

using SteadyClock = std::chrono::steady_clock;

Result<CapturedRun> run_captured(SpawnOptions options,
                                 std::optional<std::chrono::milliseconds> limit, size_t max_output,
                                 std::chrono::milliseconds hangup_grace) {
    options.out = Stdio::pipe();
    options.err = Stdio::pipe();
    auto deadline = limit ? std::optional(SteadyClock::now() + *limit) : std::nullopt;
    auto spawned = spawn_process(options);
    if (!spawned) return fail(spawned.error());

    CapturedRun run;
    Child& child = spawned->child;
    UniqueFd* streams[2] = {&spawned->out, &spawned->err};
    std::string* sinks[2] = {&run.out, &run.err};
    bool exited = false;

    // Read until the child exits, and then what it and its tree wrote before that (no longer
    // than that: a background child that keeps our pipes open would hold the run until its
    // limit).
    bool drained = false;
    while (!drained && (streams[0]->valid() || streams[1]->valid() || !exited)) {
        int timeout = -1;
        if (deadline) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            if (left.count() <= 0) {
                run.timed_out = !exited;  // a child that ended keeps what it wrote
                break;
            }
            timeout = static_cast<int>(left.count());
        }
        // A stream that ended is left out (poll skips a negative descriptor). The exit is seen on
        // the pidfd and the child left unreaped until the end, so that the group or session it
        // leads keeps its id for the kill of what it left running.
        pollfd fds[3] = {{streams[0]->get(), POLLIN, 0},
                         {streams[1]->get(), POLLIN, 0},
                         {exited ? -1 : child.pidfd(), POLLIN, 0}};
        const bool draining = exited;
        int ready = ::poll(fds, 3, draining ? 0 : timeout);
        if (ready < 0 && errno != EINTR) break;
        if (draining && ready == 0) drained = true;
        if (!exited && fds[2].revents) exited = true;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            char buf[8192];
            ssize_t n = ::read(streams[i]->get(), buf, sizeof buf);
            if (n > 0) {
                size_t room = max_output - std::min(max_output, sinks[i]->size());
                sinks[i]->append(buf, std::min(room, static_cast<size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                streams[i]->reset();
            }
        }
    }

    const bool own_group = options.new_session || options.new_tree;
    if (run.timed_out && own_group && hangup_grace.count() > 0) {
        ::kill(-child.pid(), SIGHUP);
        ::kill(-child.pid(), SIGCONT);
        // Wait for the exit without reaping: the group id stays reserved for the kill below.
        pollfd exit_fd{child.pidfd(), POLLIN, 0};
        if (!exited) ::poll(&exit_fd, 1, static_cast<int>(hangup_grace.count()));
    }
    // Whatever the child started ends with the run, also after the child's own exit: a
    // background process holding our pipe, or one that let go of it, would outlive us. A group
    // is killed while its leader is unreaped (its id is then no one else's); an owned tree after
    // the reaping, named by its root's start time, so that a killed cgroup can be removed at once.
    const TreeRef tree = owned_tree(static_cast<uint32_t>(child.pid()));
    if (own_group && !options.new_tree) ::kill(-child.pid(), SIGKILL);
    if (run.timed_out) {
        // An owned tree's kill ends its root too (a keeper ends its tree first, then itself).
        if (options.new_tree) {
            (void)kill_process_tree(TreeRef(tree.pid, 0));  // not yet reaped
        } else {
            child.kill();
        }
    }
    auto status = child.wait();
    if (options.new_tree) (void)kill_process_tree(tree);
    if (status && !run.timed_out) run.status = *status;
    return run;
}

}  // namespace qv
