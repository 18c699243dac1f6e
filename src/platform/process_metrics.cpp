#include "platform/process_metrics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "platform/file_io.hpp"
#include "platform/pidfd.hpp"
#include "platform/proc.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

namespace {

std::optional<uint64_t> read_boot_ticks() {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
    auto hz = static_cast<uint64_t>(clock_ticks_per_second());
    return static_cast<uint64_t>(ts.tv_sec) * hz +
           static_cast<uint64_t>(ts.tv_nsec) * hz / 1'000'000'000u;
}

// A stat file held open stays bound to its process: once that one has been reaped the read
// fails (ESRCH), and the path is opened again, for whichever process has the pid now. The kernel
// writes both stat files in one piece, so one read takes each.
class HeldStatFiles {
  public:
    // `path` is called only when no file is held for the key.
    template <class Path>
    Result<std::string> read(uint64_t key, Path&& path) {
        std::lock_guard lock(mutex_);
        auto held = files_.find(key);
        if (held != files_.end()) {
            if (auto text = pread_kernel_text(held->second.get(), 0)) return text;
            files_.erase(held);
        }
        UniqueFd fd(::open(path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return fail_os(errno);
        auto text = pread_kernel_text(fd.get(), 0);
        // Bounded, so that thousands of processes never take the descriptors that starts need.
        if (text && files_.size() < kMaxHeld) files_.emplace(key, std::move(fd));
        return text;
    }

    void keep_only(const std::set<uint32_t>& pids) {
        std::lock_guard lock(mutex_);
        for (auto it = files_.begin(); it != files_.end();) {
            if (it->first != kSystemKey && !pids.count(static_cast<uint32_t>(it->first)))
                it = files_.erase(it);
            else
                ++it;
        }
    }

    static constexpr uint64_t kSystemKey = UINT64_MAX;

  private:
    static constexpr size_t kMaxHeld = 128;
    std::mutex mutex_;
    std::map<uint64_t, UniqueFd> files_;
};

std::optional<ProcessReading> read_process(HeldStatFiles& files, uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
    auto text = files.read(pid, [pid] { return "/proc/" + std::to_string(pid) + "/stat"; });
    if (!text) return std::nullopt;
    auto st = parse_proc_stat(*text);
    if (!st || is_gone_state(st->state)) return std::nullopt;
    // The stat line already holds the resident pages: one file per process and pass.
    std::optional<uint64_t> resident;
    if (st->rss_pages) {
        resident = *st->rss_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    } else {
        resident = read_resident_bytes(static_cast<pid_t>(pid));
    }
    if (!resident) return std::nullopt;
    return ProcessReading{st->utime + st->stime, st->starttime, *resident};
}

}  // namespace

ProcessFactsSource proc_facts_source() {
    auto files = std::make_shared<HeldStatFiles>();
    ProcessFactsSource s;
    s.system_ticks = [files]() -> std::optional<uint64_t> {
        auto text =
            files->read(HeldStatFiles::kSystemKey, [] { return std::string("/proc/stat"); });
        if (!text) return std::nullopt;
        auto totals = parse_cpu_totals(*text);
        if (!totals) return std::nullopt;
        return totals->total_ticks;
    };
    s.boot_ticks = read_boot_ticks;
    s.read = [files](uint32_t pid) { return read_process(*files, pid); };
    s.keep_only = [files](const std::set<uint32_t>& pids) { files->keep_only(pids); };
    return s;
}

ProcessTable::ProcessTable(int processors, ProcessFactsSource source)
    : processors_(processors < 1 ? 1 : processors), source_(std::move(source)) {}

float ProcessTable::cpu_percent(uint64_t ticks, uint64_t system_delta) const {
    if (system_delta == 0) return 0;
    return static_cast<float>(ticks) / static_cast<float>(system_delta) * 100.0f *
           static_cast<float>(processors_);
}

void ProcessTable::refresh(const std::set<uint32_t>& pids) {
    auto system = source_.system_ticks();
    auto boot = source_.boot_ticks();
    uint64_t system_delta = 0;
    if (system && system_ticks_ && *system > *system_ticks_)
        system_delta = *system - *system_ticks_;

    std::map<uint32_t, Seen> seen;
    usage_.clear();
    for (uint32_t pid : pids) {
        auto reading = source_.read(pid);
        if (!reading) continue;
        uint64_t ticks = 0;
        auto before = seen_.find(pid);
        if (before != seen_.end() && before->second.starttime == reading->starttime) {
            if (reading->cpu_ticks > before->second.cpu_ticks)
                ticks = reading->cpu_ticks - before->second.cpu_ticks;
        } else if (boot_ticks_ && reading->starttime >= *boot_ticks_) {
            ticks = reading->cpu_ticks;  // born after the previous refresh
        }
        usage_[pid] = ProcessUsage{cpu_percent(ticks, system_delta), reading->resident_bytes};
        seen[pid] = Seen{reading->starttime, reading->cpu_ticks};
    }
    seen_ = std::move(seen);
    if (source_.keep_only) source_.keep_only(pids);
    system_ticks_ = system;
    boot_ticks_ = boot;
}

void ProcessTable::forget() {
    if (seen_.empty() && usage_.empty()) return;
    seen_.clear();
    usage_.clear();
    if (source_.keep_only) source_.keep_only({});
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
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace qv
