#pragma once
// The tree guard: a process forked at start-up, before any other thread, that ends what this
// program owned once the program is gone (its pipe's write end closes). Only process_tree.cpp
// uses this.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace qv::tree_guard {

// The guard's life: waits for the end of pipe_fd, then kills the instance cgroup and the
// session trees the record names.
[[noreturn]] void guard_main(int pipe_fd, const std::string& instance, const std::string& record,
                             std::chrono::milliseconds wait);

// Ends the session trees that records left by owners no longer alive name, in a folder only
// this user can write into, and removes those records.
void sweep_dead_records(const std::filesystem::path& runtime_dir);

// This process's threads now, and before any code of ours ran.
size_t thread_count();
size_t threads_at_load();

}  // namespace qv::tree_guard
