#pragma once
// The session back end of the owned-tree table (process_tree.cpp): membership by proof of
// descent, the kill of session trees, and the record the guard and a later sweep read. Only
// process_tree.cpp uses this.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"

namespace qv::session_tree {

inline constexpr size_t kMarkLength = 32;

struct SessionRoot {
    int32_t pid = 0;
    uint64_t start = 0;  // 0: not known
    std::string mark;    // empty: none
};

// Where an orphan of a tree may have gone: to this process or one of its ancestors (a tree of
// ours, or of the owner the guard watched), or anywhere (a dead owner's record found later).
enum class Reparented { to_our_ancestors, anywhere };

// The members of the roots' trees among procs (marks: pid to the mark read).
std::vector<ProcStat> session_members(const std::vector<SessionRoot>& roots,
                                      const std::vector<ProcStat>& procs,
                                      const std::map<int32_t, std::string>& marks);

// The marks of the processes that only their mark can prove members (pid to value); the OS
// error number of a read that failed for want of descriptors or memory, unless `partial`.
Result<std::map<int32_t, std::string>, int> read_marks(const std::vector<SessionRoot>& roots,
                                                       const std::vector<ProcStat>& procs,
                                                       bool partial, Reparented where);

// The roots' members now, from a scan of /proc and the marks.
Result<std::vector<ProcStat>, int> scan_members(const std::vector<SessionRoot>& roots,
                                                Reparented where);

// Kills every member of the roots' trees; 0, or the OS error number of a failure, one that may
// pass before one that cannot. `fault`, when given, comes before each member's signal (tests).
int kill_session_trees(const std::vector<SessionRoot>& roots, const TreeFault* fault,
                       Reparented where);

// The record of session trees for the guard and a later sweep, and its reading.
std::string record_text(const std::vector<SessionRoot>& roots);
std::vector<SessionRoot> parse_record(std::string_view text);

}  // namespace qv::session_tree
