#pragma once
// The seam between spawn_process and the owned-tree table for SpawnOptions::new_tree: a job is
// made ready before the fork (with the cgroup backend the child is created inside the job's
// cgroup, or writes itself into its "cgroup.procs" before exec where clone3 cannot) and entered
// into the table once the child runs. Only spawn.cpp uses this.

#include <sys/types.h>

#include <memory>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv::tree_slot {

struct Job;  // defined by process_tree.cpp

struct Slot {
    std::shared_ptr<Job> job;
    // The job cgroup's folder; invalid with the session backend.
    UniqueFd cgroup;
    // Session backend: the child is the tree's keeper (SpawnOptions::keeper).
    bool keeper() const;
};

// Makes a new job ready. Errors are OS error texts.
Result<Slot> open_slot();

// What a keeper's start gives its tree: the command it runs (its pid and start time, as the
// keeper reported them; 0 when it did not) and this program's end of its asks.
struct KeeperStart {
    pid_t command = 0;
    uint64_t command_start = 0;
    UniqueFd asks;
    UniqueFd keeper;  // a pidfd of the command's parent, the keeper proper (see quorvane-keeper)
    pid_t keeper_pid = 0;
};

// The child runs: the job enters the table under pid (and a keeper's command's pid), waiting for
// own_process_tree. The keeper of a session job is continued through its pidfd, which the job
// shares with the Child, and asked on its asks.
void commit_slot(Slot slot, pid_t pid, std::shared_ptr<const UniqueFd> pidfd, KeeperStart keeper);

// The spawn failed: the job is removed again.
void abandon_slot(Slot slot);

}  // namespace qv::tree_slot
