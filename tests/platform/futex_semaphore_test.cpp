#include "platform/futex_semaphore.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/processes.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A waiter with nothing to take sleeps through its whole wait: it is switched out about once,
// where a polling wait (the standard semaphore's) wakes a dozen times in the same span.
TEST(FutexSemaphore, ATimedWaitSleepsUntilItsDeadline) {
    FutexSemaphore sem;
    bool got = true;
    uint64_t switches = 0;
    Clock::time_point deadline, returned;
    std::thread waiter([&] {
        uint64_t before = test::thread_switches();
        deadline = Clock::now() + 400ms;
        got = sem.try_acquire_until(deadline);
        returned = Clock::now();
        switches = test::thread_switches() - before;
    });
    waiter.join();
    EXPECT_FALSE(got);
    EXPECT_GE(returned, deadline);
    EXPECT_LE(switches, 3u);
}

TEST(FutexSemaphore, PermitsAreCountedAndAReleaseWakesAWaiter) {
    FutexSemaphore sem;
    for (int i = 0; i < 3; ++i) sem.release();
    auto past = Clock::now() - 1s;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sem.try_acquire_until(past)) << i;
    EXPECT_FALSE(sem.try_acquire_until(past));

    // Two waiters, one without a limit: each release wakes one of them.
    std::atomic<int> taken{0};
    auto wait = [&](Clock::time_point until) {
        if (sem.try_acquire_until(until)) ++taken;
    };
    std::thread a(wait, Clock::time_point::max());
    std::thread b(wait, Clock::now() + 60s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(taken.load(), 0);
    sem.release();
    sem.release();
    a.join();
    b.join();
    EXPECT_EQ(taken.load(), 2);
    EXPECT_FALSE(sem.try_acquire_until(past));
}

}  // namespace
}  // namespace qv
