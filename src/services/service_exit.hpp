#pragma once
// The exit watcher: one task per launched run that waits (on the event loop, through the shell's
// pidfd) until the run's shell ends, then kills what is left of its tree, ends its terminal
// session, classifies the exit as stopped or crashed, records it, writes a system line and queues a
// crash notification. `record_service_exit` is the one step that settles a run's end in its record.

#include <cstdint>
#include <optional>
#include <string>

#include "async/executor.hpp"
#include "model/model.hpp"
#include "platform/spawn.hpp"
#include "services/process.hpp"

namespace qv {

// What the launch hands to the watcher.
struct ExitWatch {
    std::optional<uint64_t> session_generation;
    AppHandle app;
    Service service;
    Child child;
    ManagerHandle manager;
    StopFlag stop_requested;
    WatchSender exit_sender;
    uint64_t generation = 0;
    uint32_t pid = 0;
    uint64_t root_start = 0;  // names the tree for the kill made after the root is reaped
    std::optional<std::string> job_folder;  // the cgroup back end: its end is the job's emptying
};

Task<void> watch_service_exit(ExitWatch watch);

// The kill made once a tree's root has exited (named before its reaping). A failure that may
// pass is tried again every stop escalation period until the tree is gone; one that cannot is
// answered once, by the table.
void kill_exited_tree(ProcessManager& m, TreeRef tree);

// Waits for a tree's root on the event loop, through its pidfd, holding no thread: its exit code
// by the rule of tree_exit_code (1 after our own kill), none when the wait fails or another
// signal ended it. A child without a pidfd is waited for on the blocking pool.
Task<std::optional<int32_t>> wait_for_exit(Runtime& runtime, Child child, uint32_t pid);

// Settles the end of a run: true when the record still had that generation and was changed.
// Idle, stopped and crashed clear the readiness; crashed keeps a "terminal" or "spawn" failure
// and otherwise sets {"exit", "Process exited with code N"} or {"signal", "Process terminated
// without an exit code"}; idle and stopped clear failure, conflict and recovery and close a
// parked stop operation as succeeded.
bool record_service_exit(ProcessManager& manager, AppShell& app, const std::string& service_id,
                         uint64_t generation, ProcessStatus status,
                         std::optional<int32_t> exit_code);

// A crashed run is one that ended without a stop request and without a clean (0) exit code.
bool exit_is_crash(bool stop_requested, std::optional<int32_t> exit_code);

}  // namespace qv
