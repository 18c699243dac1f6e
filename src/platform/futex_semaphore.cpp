#include "platform/futex_semaphore.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace qv {

namespace {

// FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, the clock of steady_clock.
long futex_wait_until(std::atomic<uint32_t>& word, uint32_t expected, const timespec* deadline) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word),
                     FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, deadline, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_one(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1,
              nullptr, nullptr, 0);
}

timespec to_timespec(std::chrono::steady_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) ns = 0;
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

void FutexSemaphore::release() {
    permits_.fetch_add(1, std::memory_order_seq_cst);
    // Pairs with the waiter's increment before it sleeps: one of the two sees the other.
    if (waiters_.load(std::memory_order_seq_cst) > 0) futex_wake_one(permits_);
}

bool FutexSemaphore::try_take() {
    uint32_t n = permits_.load(std::memory_order_acquire);
    while (n > 0) {
        if (permits_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

bool FutexSemaphore::try_acquire_until(std::chrono::steady_clock::time_point deadline) {
    const bool forever = deadline == std::chrono::steady_clock::time_point::max();
    const timespec until = to_timespec(deadline);
    for (;;) {
        if (try_take()) return true;
        if (!forever && std::chrono::steady_clock::now() >= deadline) return false;
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        // Sleeps only while there is still no permit; a release in between makes it return.
        long r = futex_wait_until(permits_, 0, forever ? nullptr : &until);
        int error = errno;
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
        if (r != 0 && error == ETIMEDOUT) return try_take();
    }
}

}  // namespace qv
