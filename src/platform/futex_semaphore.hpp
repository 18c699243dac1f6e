#pragma once
// A counting semaphore whose timed wait sleeps in the kernel until its deadline. The standard
// one's timed wait in libstdc++ 12 is a polling loop (it yields, then sleeps in steps growing to
// 64 ms), which wakes an idle waiter dozens of times a second.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qv {

class FutexSemaphore {
  public:
    FutexSemaphore() = default;
    FutexSemaphore(const FutexSemaphore&) = delete;
    FutexSemaphore& operator=(const FutexSemaphore&) = delete;

    // Adds one permit and wakes one waiter. Never blocks and takes no lock.
    void release();
    // Takes a permit, waiting until the deadline (steady_clock::time_point::max(): no limit);
    // false when none came in time.
    bool try_acquire_until(std::chrono::steady_clock::time_point deadline);

  private:
    bool try_take();

    std::atomic<uint32_t> permits_{0};
    std::atomic<uint32_t> waiters_{0};
};

}  // namespace qv
