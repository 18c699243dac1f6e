// The owner of a started child (spawn.hpp's Child) and the reaper that collects the children
// whose owner gave up the wait.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/os_error.hpp"
#include "platform/per_process.hpp"
#include "platform/pidfd.hpp"
#include "platform/spawn.hpp"
#include "platform/stream_io.hpp"

namespace qv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------- reaper

// Collects children whose owner gave up the wait, so none stays a zombie. It waits on their
// pidfds and reaps exactly those pids (never waitpid(-1), which would steal other waiters'
// children).
class Reaper {
  public:
    void add(pid_t pid, std::shared_ptr<const UniqueFd> pidfd) {
        // The thread starts with the first child handed over. The pipe is made before it because
        // the loop reads wake_read_ without taking the mutex.
        std::call_once(started_, [this] {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
                wake_read_ = UniqueFd(fds[0]);
                wake_write_ = UniqueFd(fds[1]);
            }
            std::thread([this] { loop(); }).detach();
        });
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back({pid, std::move(pidfd)});
        }
        // The byte goes out only after the entry is queued. Sent earlier, it could be drained
        // while incoming_ was still empty, and the loop would go back to sleep without this child.
        char one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &one, 1);
    }

  private:
    struct Entry {
        pid_t pid;
        std::shared_ptr<const UniqueFd> pidfd;
    };

    void loop() {
        pthread_setname_np(pthread_self(), "reaper");
        std::vector<Entry> entries;
        std::vector<pollfd> fds;
        for (;;) {
            // Slot 0 is the wake pipe and the pidfds follow; the array is rebuilt each round
            // because entries come and go.
            fds.assign(1, pollfd{wake_read_.get(), POLLIN, 0});
            for (auto& e : entries) fds.push_back({e.pidfd->get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
            if (fds[0].revents) {
                char buf[64];
                while (::read(wake_read_.get(), buf, sizeof buf) > 0) {
                }
                std::lock_guard lock(mutex_);
                for (auto& e : incoming_) entries.push_back(std::move(e));
                incoming_.clear();
            }
            // Each entry is tried on every wake, whichever descriptor fired, so a child that ended
            // before it was queued is collected in the same pass. waitpid gives 0 for one still
            // running, which stays.
            std::erase_if(entries, [](Entry& e) {
                int status = 0;
                return ::waitpid(e.pid, &status, WNOHANG) != 0;  // reaped, or not ours any more
            });
        }
    }

    std::once_flag started_;
    std::mutex mutex_;
    std::vector<Entry> incoming_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
};

PerProcess<Reaper> g_reaper;

// An exit with 3 gives code 3; an end by SIGKILL gives signal 9 and leaves code unset.
ExitStatus decode_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------- Child

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held so far must be let go before its pid is overwritten, or nobody would
        // collect it.
        release();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        status_ = std::move(o.status_);
    }
    return *this;
}

Child::~Child() {
    release();
}

Result<ExitStatus> Child::wait() {
    // A pid can be reaped only once, so the first result is kept and later calls return it.
    if (status_) return *status_;
    if (pid_ <= 0) return fail_os(ECHILD);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail_os(errno);
    status_ = decode_wait_status(status);
    return *status_;
}

// Without blocking, it gives nothing while the child still runs, and also when no child is held or
// waitpid fails.
std::optional<ExitStatus> Child::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = decode_wait_status(status);
    return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    auto deadline = SteadyClock::now() + limit;
    for (;;) {
        // Trying before looking at the clock lets even a zero limit collect a child that has
        // already ended.
        if (auto s = try_wait()) return s;
        if (SteadyClock::now() >= deadline) return std::nullopt;
        (void)wait_stream(pidfd(), false, deadline, nullptr);
    }
}

void Child::kill() {
    // Only sends the signal: the status still has to be collected by a wait.
    if (pid_ > 0 && !status_) pidfd_signal(pidfd(), SIGKILL);
}

void Child::release() {
    // A child that has ended is reaped here; one still running is not killed, only passed to the
    // reaper.
    if (pid_ > 0 && !status_ && !try_wait()) g_reaper.get().add(pid_, std::move(pidfd_));
    pid_ = -1;
    pidfd_.reset();
    status_.reset();
}

}  // namespace qv
