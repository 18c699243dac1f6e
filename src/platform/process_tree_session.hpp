#pragma once
// The session back end of the owned-tree table (process_tree.cpp) for a tree that has no keeper
// (a process owned after its start): membership by descent from its root, the kill of such
// trees, and the record the guard and a later sweep read. Only process_tree.cpp uses this.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"

namespace qv::session_tree {

struct SessionRoot {
    int32_t pid = 0;
    uint64_t start = 0;  // 0: not known
};

// The members of the roots' trees among procs: each root by its identity, and the descendants
// of a member by the kernel's parentage (a keeper's tree is exactly its descendants).
std::vector<ProcStat> session_members(const std::vector<SessionRoot>& roots,
                                      const std::vector<ProcStat>& procs);

// The members of a root's tree, each with its stat, from the kernel's record of each member's
// children alone: a child hangs on the thread that forked it, so each thread's children file
// is read (only the one of a member of one thread). A child is taken once its stat shows it
// still the child of that member. A thread made after its process's stat was read is found by
// the next listing. None when the kernel keeps no such record (`hidden`: tests take it as so);
// then only a scan of /proc can tell. Each member is read through what `seen` keeps of it.
std::optional<std::vector<ProcStat>> walk_members(const SessionRoot& root, size_t cap, bool hidden,
                                                  MemberObservations& seen);

// A keeper's tree (see quorvane-keeper): the keeper of last resort, the root, which this program
// started, and the keeper proper below it, whose children the command and the tree's orphans are,
// each by pid, start time and pidfd, and the keeper proper's children file held open.
struct KeeperTree {
    SessionRoot last_resort;
    int last_resort_fd = -1;
    SessionRoot keeper;
    int keeper_fd = -1;
    int keeper_children = -1;
};

// The members of a keeper's tree, as walk_members finds them, from the keeper proper's children,
// or from the keeper of last resort's once the keeper proper has ended. The keepers are never
// members: they are this program's own, and nothing of the user's runs in them. None when the
// kernel keeps no record of children (or `hidden`), or the keeper proper's was not opened.
std::optional<std::vector<ProcStat>> walk_keeper_tree(const KeeperTree& tree, size_t cap,
                                                      bool hidden, MemberObservations& seen);
// The same among a scan of /proc's processes.
std::vector<ProcStat> keeper_tree_members(const KeeperTree& tree,
                                          const std::vector<ProcStat>& procs);

// The roots' members now, from a scan of /proc.
Result<std::vector<ProcStat>, int> scan_members(const std::vector<SessionRoot>& roots);

// Kills every member of the roots' trees; 0, or the OS error number of a failure, one that may
// pass before one that cannot. `fault`, when given, comes before each member's signal (tests).
int kill_session_trees(const std::vector<SessionRoot>& roots, const TreeFault* fault);

// The record of session trees for the guard and a later sweep, and its reading.
std::string record_text(const std::vector<SessionRoot>& roots);
std::vector<SessionRoot> parse_record(std::string_view text);

}  // namespace qv::session_tree
