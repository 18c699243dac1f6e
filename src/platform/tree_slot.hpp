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
    // Session backend: the child is the tree's keeper (see keeper_program).
    bool keeper() const;
};

// Makes a new job ready. Errors are OS error texts.
Result<Slot> open_slot();

// The child runs: the job enters the table under pid, waiting for own_process_tree(pid). The
// keeper of a session job is asked through its pidfd, which the job shares with the Child.
void commit_slot(Slot slot, pid_t pid, std::shared_ptr<const UniqueFd> pidfd);

// The spawn failed: the job is removed again.
void abandon_slot(Slot slot);

}  // namespace qv::tree_slot
