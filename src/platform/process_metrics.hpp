#pragma once
// CPU use and resident memory per process between two refreshes of a process table, from /proc.
// CPU is the growth of a process's utime+stime over the growth of the total of /proc/stat's "cpu"
// line, times 100 times the number of logical processors: percent of one processor. Memory is
// statm's resident pages times the page size. Also the liveness test for a process whose identity
// cannot be read.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/proc.hpp"

namespace qv {

struct ProcessReading {
    uint64_t cpu_ticks = 0;  // utime + stime
    uint64_t starttime = 0;  // clock ticks after boot
    uint64_t resident_bytes = 0;
};

// Where a table gets its facts; tests give exact numbers.
struct ProcessFactsSource {
    // The total of /proc/stat's "cpu" line, in clock ticks.
    std::function<std::optional<uint64_t>()> system_ticks;
    // Clock ticks since boot now, the clock of a process's starttime.
    std::function<std::optional<uint64_t>()> boot_ticks;
    // None for a process that does not exist, has exited (zombie) or cannot be read. `seen`: its
    // stat as this pass's listing read it, when it did.
    std::function<std::optional<ProcessReading>(uint32_t pid, const ProcStat* seen)> read;
};
// Keeps /proc/stat open between refreshes; a process's stat is the listing's reading, or read
// once when the listing made none. No file of a process is held.
ProcessFactsSource proc_facts_source();

struct ProcessUsage {
    float cpu_percent = 0;  // of one logical processor, since the previous refresh
    uint64_t resident_bytes = 0;
};

// The table keeps what it read at each refresh as the baseline of the next. A process met for
// the first time counts all its CPU time when it started after the previous refresh (it all fell
// into the interval) and none otherwise (no baseline yet).
class ProcessTable {
  public:
    explicit ProcessTable(int processors, ProcessFactsSource source = proc_facts_source());

    // Reads these processes (through `seen` where it holds them) and the system total; one that
    // cannot be read is left out, and every process not read now is forgotten.
    void refresh(const std::set<uint32_t>& pids, const std::map<uint32_t, ProcStat>& seen = {});
    const std::map<uint32_t, ProcessUsage>& processes() const { return usage_; }
    // Forgets every process when there is none to measure.
    void forget();

  private:
    int processors_;
    ProcessFactsSource source_;
    std::optional<uint64_t> system_ticks_;
    std::optional<uint64_t> boot_ticks_;
    std::map<uint32_t, ProcessReading> seen_;
    std::map<uint32_t, ProcessUsage> usage_;
};

// The online logical processors; at least 1.
int logical_processors();

// True while a process with this pid exists and has not exited (a zombie has). For a process
// whose identity cannot be read.
bool process_still_active(uint32_t pid);

}  // namespace qv
