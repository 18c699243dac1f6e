/*
 * Turns two successive looks at a set of processes into CPU percentages and memory sizes.
 * proc_facts_source bundles the readers for system ticks, boot ticks and a single process;
 * ProcessTable calls them through that bundle, so other sources can stand in. A refresh takes the
 * two clocks first, compares each process with the reading stored under its pid, then stores the
 * new readings as the next baseline. The first refresh therefore reports 0 percent throughout. The
 * table takes no lock, so callers must serialize its use.
 */
#include "platform/process_metrics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "platform/file_io.hpp"
#include "platform/pidfd.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

namespace {

std::optional<uint64_t> read_boot_ticks() {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
    auto hz = static_cast<uint64_t>(clock_ticks_per_second());
    // Seconds and nanoseconds are converted apart and rounded down: at 100 ticks per second, 12 s
    // and 345,000,000 ns give 1200 + 34 = 1234.
    return static_cast<uint64_t>(ts.tv_sec) * hz +
           static_cast<uint64_t>(ts.tv_nsec) * hz / 1'000'000'000u;
}

// /proc/stat, held open between passes: the kernel writes it in one piece, so one read takes it.
class HeldSystemStat {
  public:
    Result<std::string> read() {
        std::lock_guard lock(mutex_);
        // A failed read through the held descriptor is not reported: the file is opened afresh and
        // only that second attempt's error reaches the caller.
        if (file_) {
            if (auto text = pread_kernel_text(file_.get(), 0)) return text;
        }
        file_.reset(::open("/proc/stat", O_RDONLY | O_CLOEXEC));
        if (!file_) return fail_os(errno);
        return pread_kernel_text(file_.get(), 0);
    }

  private:
    std::mutex mutex_;
    UniqueFd file_;
};

std::optional<ProcessReading> reading_of(const ProcStat& st) {
    if (is_gone_state(st.state)) return std::nullopt;
    // The stat line already holds the resident pages: one file per process and pass.
    std::optional<uint64_t> resident;
    if (st.rss_pages) {
        resident = *st.rss_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    } else {
        resident = read_resident_bytes(static_cast<pid_t>(st.pid));
    }
    if (!resident) return std::nullopt;
    return ProcessReading{st.utime + st.stime, st.starttime, *resident};
}

std::optional<ProcessReading> read_process(uint32_t pid, const ProcStat* seen) {
    if (seen) return reading_of(*seen);
    // The upper bound keeps the cast to pid_t from producing a negative number.
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
    auto st = read_proc_stat(static_cast<pid_t>(pid));
    return st ? reading_of(*st) : std::nullopt;
}

}  // namespace

ProcessFactsSource proc_facts_source() {
    // Shared because std::function needs a copyable target and the mutex makes this object
    // uncopyable; copies of the source use the same descriptor.
    auto system = std::make_shared<HeldSystemStat>();
    ProcessFactsSource s;
    s.system_ticks = [system]() -> std::optional<uint64_t> {
        auto text = system->read();
        if (!text) return std::nullopt;
        auto totals = parse_cpu_totals(*text);
        if (!totals) return std::nullopt;
        return totals->total_ticks;
    };
    s.boot_ticks = read_boot_ticks;
    s.read = read_process;
    return s;
}

ProcessTable::ProcessTable(int processors, ProcessFactsSource source)
    : processors_(processors < 1 ? 1 : processors), source_(std::move(source)) {}

void ProcessTable::refresh(const std::set<uint32_t>& pids,
                           const std::map<uint32_t, ProcStat>& seen_now) {
    auto system = source_.system_ticks();
    auto boot = source_.boot_ticks();
    // Stays 0 without a baseline, after a failed read or when the total has not grown, which rules
    // out unsigned wraparound here and division by zero below.
    uint64_t system_delta = 0;
    if (system && system_ticks_ && *system > *system_ticks_)
        system_delta = *system - *system_ticks_;

    std::map<uint32_t, ProcessReading> seen;
    usage_.clear();
    for (uint32_t pid : pids) {
        auto listed = seen_now.find(pid);
        auto reading = source_.read(pid, listed == seen_now.end() ? nullptr : &listed->second);
        if (!reading) continue;
        uint64_t ticks = 0;
        auto before = seen_.find(pid);
        // An equal start time shows the pid was not reused; a counter that went backwards counts
        // as 0 ticks.
        if (before != seen_.end() && before->second.starttime == reading->starttime) {
            if (reading->cpu_ticks > before->second.cpu_ticks)
                ticks = reading->cpu_ticks - before->second.cpu_ticks;
        } else if (boot_ticks_ && reading->starttime >= *boot_ticks_) {
            ticks = reading->cpu_ticks;  // born after the previous refresh
        }
        // For example, 50 ticks out of a system growth of 800 on 8 processors is 50 / 800 * 100 *
        // 8 = 50 percent.
        float cpu = system_delta == 0
                        ? 0
                        : static_cast<float>(ticks) / static_cast<float>(system_delta) * 100.0f *
                              static_cast<float>(processors_);
        usage_[pid] = ProcessUsage{cpu, reading->resident_bytes};
        seen[pid] = *reading;
    }
    seen_ = std::move(seen);
    // Stored even when empty, so one failed read also leaves the next refresh at 0 percent.
    system_ticks_ = system;
    boot_ticks_ = boot;
}

// Both clocks are kept, so a process started after the last refresh still counts in full at the
// next one.
void ProcessTable::forget() {
    seen_.clear();
    usage_.clear();
}

int logical_processors() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<int>(n);
}

bool process_still_active(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
    UniqueFd fd(pidfd_open_fd(static_cast<pid_t>(pid)));
    if (!fd) return false;
    // A pidfd turns readable once its process has exited.
    pollfd p{fd.get(), POLLIN, 0};
    // The zero timeout makes this return at once; a poll error (-1) also answers false.
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace qv
