#pragma once
// The child's side of a spawn and the fork that makes it: the plan built before the fork, the
// clone (or fork) and the exec, and what the child reports of its start. Only the spawn files of
// this folder use it; every fork runs on the spawner thread (spawn.cpp).

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"

namespace qv::child_start {

// Everything the child needs, built before the fork: after it only async-signal-safe calls.
struct ChildPlan {
    const char* path = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;
    int stdio[3] = {-1, -1, -1};  // -1: leave the inherited stream
    bool new_session = true;
    bool controlling_terminal = false;
    bool die_with_owner = true;
    pid_t owner = 0;
    int cgroup_dir = -1;               // the job cgroup the child must be in before exec
    int cgroup_procs = -1;             // set when it was not created there: it writes itself in
    std::optional<rlimit> open_files;  // the open-file limit the child gets back
    // The child is a tree's keeper: this is its end of the asks, its descriptor 3; the error pipe
    // stays open across its exec as descriptor 4, for the keeper to report its command's exec.
    int keeper_watch = -1;

    const char* cwd = nullptr;
    int error_pipe = -1;
};

// Descriptors the spawn opens for the child and closes again in the parent afterwards.
struct ParentFds {
    UniqueFd null_dev;
    UniqueFd child_ends[3];
    UniqueFd our_ends[3];
};

// The child's standard streams as `o` asks for them: plan.stdio set, the pipes and /dev/null
// opened into `fds`. Errors are OS error texts.
Status prepare_stdio(const SpawnOptions& o, ChildPlan& plan, ParentFds& fds);

struct ForkOutcome {
    pid_t pid = -1;
    int error = 0;
    UniqueFd pidfd;  // when the kernel gave one with the child
    // A keeper's command, as the keeper reported it: its pid and start time, and its parent.
    pid_t command = 0;
    uint64_t command_start = 0;
    pid_t keeper = 0;
    bool keeper_failed = false;  // the error is the keeper's own exec's
};

// Forks the child of `plan` and waits until it has exec'd (a keeper: until its command has) or
// failed. On the spawner thread only.
ForkOutcome fork_and_exec(ChildPlan& plan);

// Waits for `pid`, a child of ours.
void reap(pid_t pid);

// The open-file limit a child gets (see raise_open_file_limit): none when it is ours already.
std::optional<rlimit> child_open_files();

}  // namespace qv::child_start
