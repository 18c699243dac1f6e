#pragma once
// Waiting on real processes in tests: bounded polls and the "gone" rule (no /proc entry, or a
// zombie or dead state: killed grandchildren are reaped by pid 1 whenever it gets to them).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::test {

bool process_gone(pid_t pid);

// A process of the user's outside every tree (`sleep 300` in a session of its own), which a
// test checks is never touched; killed and reaped when the canary goes, on every path.
class Canary {
  public:
    Canary();
    ~Canary();
    Canary(const Canary&) = delete;
    Canary& operator=(const Canary&) = delete;
    bool alive() const { return pid_ > 0 && !process_gone(pid_); }

  private:
    pid_t pid_ = -1;
};

// Context switches (voluntary and not) of one thread of this process so far: how often it has
// woken up. The thread id, or 0 for the calling thread.
uint64_t thread_switches(pid_t tid = 0);
// The id of this process's thread with that name, if there is one.
std::optional<pid_t> thread_named(const std::string& name);

// This process's cgroup folder in the mounted cgroup2 hierarchy, when there is one.
std::optional<std::string> own_cgroup_folder();

// Why this process can make no cgroup (none mounted, our cgroup's folder not writable, no
// cgroup.kill), or none when it can: where it cannot, trees get the session back end.
std::optional<std::string> why_no_cgroup();

// Live processes (not zombies) whose environment holds `marker`.
std::set<int> live_pids_with_environment(const std::string& marker);

// Polls `done` every few milliseconds until it holds or `limit` passes; its last answer.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace qv::test
