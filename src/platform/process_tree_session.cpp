// The session back end: a tree is known by proof of descent from its root (see
// process_tree.hpp), never by a session id. Each kill of a session tree, the guard's and a
// later sweep's included, is decided here.

#include "platform/process_tree_session.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "platform/pidfd.hpp"
#include "platform/text_lines.hpp"
#include "platform/unique_fd.hpp"

namespace qv::session_tree {

// The members of the roots' trees among procs: a live process is one only with proof that it
// descends from a root. A root is proved by its pid and start time; any other process by the
// tree's mark in its environment (marks: pid to the value read), or by being the child of a
// proved member (its parent's pid names the same process, which started before it). A session
// id is no proof: a daemon's session outlives its leader, and its number can be anyone's.
std::vector<ProcStat> session_members(const std::vector<SessionRoot>& roots,
                                      const std::vector<ProcStat>& procs,
                                      const std::map<int32_t, std::string>& marks) {
    const pid_t me = ::getpid();
    std::map<int32_t, std::vector<const ProcStat*>> children;
    std::set<int32_t> seen;
    std::vector<const ProcStat*> todo;
    for (const auto& p : procs) {
        if (is_gone_state(p.state) || p.pid == me) continue;
        children[p.ppid].push_back(&p);
        auto mark = marks.find(p.pid);
        for (const auto& r : roots) {
            bool is_root = r.start != 0 && p.pid == r.pid && p.starttime == r.start;
            bool marked = !r.mark.empty() && mark != marks.end() && mark->second == r.mark;
            if ((is_root || marked) && seen.insert(p.pid).second) todo.push_back(&p);
        }
    }
    std::vector<ProcStat> out;
    while (!todo.empty()) {
        const ProcStat* p = todo.back();
        todo.pop_back();
        out.push_back(*p);
        for (const ProcStat* c : children[p->pid]) {
            if (c->starttime >= p->starttime && seen.insert(c->pid).second) todo.push_back(c);
        }
    }
    return out;
}

namespace {

// Whose child a process of a tree can become once its parent ends: a member (a subreaper, or
// the ns init of a pid namespace made in the tree), or the nearest living subreaper above its
// parent, which is this process or one of its ancestors (the guard's too, once this process has
// died: it was re-parented the same way). None when anyone may be (a dead owner's record).
std::optional<std::set<int32_t>> adopters(const std::vector<ProcStat>& procs, Reparented where) {
    if (where == Reparented::anywhere) return std::nullopt;
    std::map<int32_t, int32_t> parent;
    for (const auto& p : procs) parent[p.pid] = p.ppid;
    std::set<int32_t> chain;
    for (int32_t at = ::getpid(); at > 0 && chain.insert(at).second;) {
        auto it = parent.find(at);
        at = it == parent.end() ? 0 : it->second;
    }
    return chain;
}

}  // namespace

// The mark of each live process that started no earlier than a marked root and whose proof can
// only be its mark: its parent is none of the scan (gone, or outside our pid namespace) or one
// that adopts orphans (see adopters); the child of any other process is a member by its parent
// or not at all, so its environment is not read. Pid to value. What may not be read is left
// out; the OS error number of a read that failed for want of descriptors or memory, unless
// `partial`.
Result<std::map<int32_t, std::string>, int> read_marks(const std::vector<SessionRoot>& roots,
                                                       const std::vector<ProcStat>& procs,
                                                       bool partial, Reparented where) {
    std::map<int32_t, std::string> marks;
    std::optional<uint64_t> earliest;
    for (const auto& r : roots) {
        if (!r.mark.empty()) earliest = std::min(earliest.value_or(r.start), r.start);
    }
    if (!earliest) return marks;
    const auto adopting = adopters(procs, where);
    std::set<int32_t> listed;
    if (adopting)
        for (const auto& p : procs) listed.insert(p.pid);
    for (const auto& p : procs) {
        if (is_gone_state(p.state) || p.starttime < *earliest) continue;
        if (adopting && listed.count(p.ppid) && !adopting->count(p.ppid)) continue;
        auto value = read_environment_value(p.pid, kTreeMarkName);
        if (!value && !partial) return fail_with(value.error());
        if (value && *value) marks[p.pid] = std::move(**value);
    }
    return marks;
}

// The roots' members now, from a scan of /proc and the marks; the OS error number when /proc
// could not be walked, or a mark read, for want of descriptors or memory.
Result<std::vector<ProcStat>, int> scan_members(const std::vector<SessionRoot>& roots,
                                                Reparented where) {
    auto procs = scan_processes();
    if (!procs) return fail_with(procs.error());
    auto marks = read_marks(roots, *procs, false, where);
    if (!marks) return fail_with(marks.error());
    return session_members(roots, *procs, *marks);
}

namespace {

// Sends sig to the process the scan saw as m, through a pidfd opened while m's identity still
// held, so a pid handed on in between is never hit. At most two descriptors at a time.
// True when signalled; a failure that is not the process's end goes to note.
template <class Note>
bool signal_member(const ProcStat& m, int sig, Note& note, const TreeFault* fault) {
    if (int e = fault && *fault ? (*fault)(TreeStep::member_signal, m.pid) : 0) {
        note(e);
        return false;
    }
    UniqueFd fd(pidfd_open_fd(m.pid));
    if (!fd) {
        note(errno);
        return false;
    }
    auto again = read_proc_stat_checked(m.pid);
    if (!again) {
        note(again.error());
        return false;
    }
    if (!*again || (*again)->starttime != m.starttime) return false;
    if (pidfd_signal(fd.get(), sig) != 0) {
        note(errno);
        return false;
    }
    return true;
}

}  // namespace

// Stops every member (so none can fork meanwhile), rescans until no new member appears, then
// kills them all. A stopped member cannot end by itself, so its pid stays its own until the
// kill. Needs at most two descriptors at a time: the scan, or one member's pidfd and stat or
// environment. The OS error number of a failure (a scan that could not be made, a member that
// could not be signalled), one that may pass before one that cannot; 0 when every member was.
int kill_session_trees(const std::vector<SessionRoot>& roots, const TreeFault* fault,
                       Reparented where) {
    if (roots.empty()) return 0;
    int error = 0;
    auto note = [&error](int e) {
        if (e == ESRCH) return;
        if (error == 0 || (kill_error_may_pass(e) && !kill_error_may_pass(error))) error = e;
    };
    std::set<std::pair<int32_t, uint64_t>> stopped;
    std::vector<ProcStat> members;
    // Two rounds without a new member end the search: a member in the middle of an exec shows
    // an empty environment for a moment, and its mark only at the next look.
    for (int round = 0, quiet = 0; round < 64 && quiet < 2; ++round) {
        auto found = scan_members(roots, where);
        if (!found) {
            note(found.error());
            break;
        }
        bool fresh = false;
        for (const auto& m : *found) {
            if (stopped.count({m.pid, m.starttime}) || !signal_member(m, SIGSTOP, note, fault))
                continue;
            stopped.insert({m.pid, m.starttime});
            members.push_back(m);
            fresh = true;
        }
        quiet = fresh ? 0 : quiet + 1;
    }
    for (const auto& m : members) signal_member(m, SIGKILL, note, fault);
    return error;
}

// One line per tree: "<pid> <start> <mark>", the mark "-" when the tree has none.
std::string record_text(const std::vector<SessionRoot>& roots) {
    std::string text;
    for (const auto& r : roots) {
        text += std::to_string(r.pid) + " " + std::to_string(r.start) + " " +
                (r.mark.empty() ? std::string("-") : r.mark) + "\n";
    }
    return text;
}

namespace {

bool is_mark(std::string_view text) {
    return text.size() == kMarkLength &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); });
}

}  // namespace

// A line that is not a mark (a "0" or "1" of an older record) gives a tree known by its root alone.
std::vector<SessionRoot> parse_record(std::string_view text) {
    std::vector<SessionRoot> roots;
    for (auto line : split_lines(text)) {
        auto f = split_fields(line);
        uint64_t pid = 0, start = 0;
        if (f.size() != 3 || !parse_whole_number(f[0], pid) || !parse_whole_number(f[1], start) ||
            pid == 0 || pid > INT32_MAX) {
            continue;
        }
        roots.push_back(
            {static_cast<int32_t>(pid), start, is_mark(f[2]) ? std::string(f[2]) : std::string()});
    }
    return roots;
}

}  // namespace qv::session_tree
