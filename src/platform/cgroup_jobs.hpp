#pragma once
// The cgroup files the owned-tree table (process_tree.cpp) works through: a job's members, its
// kill and removal, and the instance cgroups that owners name after themselves, with their
// sweep. Only the table and its guard use this.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/process_tree.hpp"

namespace qv::cgroup_jobs {

constexpr size_t kMaxJobIds = 4096;
constexpr const char* kInstancePrefix = "quorvane-";
constexpr const char* kRecordPrefix = "owned-trees-";

// Writes text to an existing file, in one write.
Status write_text(const std::string& path, std::string_view text);

// An owner of an instance cgroup or a record, as its name gives it.
struct OwnerName {
    int32_t pid = 0;
    uint64_t start = 0;
};
std::optional<OwnerName> parse_owner_name(std::string_view name, std::string_view prefix);
bool owner_alive(const OwnerName& owner);
OwnerName self_name();
std::string owner_name(std::string_view prefix, const OwnerName& o);

// The pids a cgroup and the cgroups below it list, at most cap; through procs_fd (its held
// cgroup.procs) when given, and without a look for sub-folders when told there are none.
void collect_cgroup_procs(const std::string& dir, std::vector<pid_t>& out, size_t cap,
                          int procs_fd = -1, bool no_sub_folder = false);
bool remove_cgroup_tree(const std::string& dir);
int write_cgroup_kill(const std::string& dir);
void signal_cgroup_members(const std::string& dir, int procs_fd = -1,
                           DescriptorReserve* reserve = nullptr, const TreeFault* fault = nullptr);
bool kill_and_remove_cgroup(const std::string& dir, std::chrono::milliseconds wait);

// This process's own cgroup folder, where instance cgroups are made.
std::optional<std::string> own_cgroup_dir();
// Kills and removes the instance cgroups in own_dir whose owners are gone.
void sweep_instances_in(const std::string& own_dir, std::chrono::milliseconds wait);

}  // namespace qv::cgroup_jobs
