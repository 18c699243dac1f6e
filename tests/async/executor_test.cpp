#include "async/executor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>

#include "support/processes.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a task to completion from the test thread and returns its value.
template <class T>
T run(Runtime& rt, Task<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    rt.spawn([](Task<T> t, std::promise<T>& out) -> Task<void> {
        out.set_value(co_await std::move(t));
    }(std::move(task), p));
    return f.get();
}

TEST(Runtime, BlockingPoolGrowsSoEveryWaitGetsAThread) {
    Runtime rt({1, 64});
    // More simultaneous blocking waits than io threads: all must run at once.
    constexpr int n = 12;
    std::atomic<int> inside{0};
    WatchSender release(false);
    std::vector<TaskHandle> handles;
    for (int i = 0; i < n; ++i) {
        auto rx = release.subscribe();
        handles.push_back(spawn_handle(
            rt, [](Runtime& rt, std::atomic<int>& inside, WatchReceiver rx) -> Task<void> {
                co_await rt.blocking([&] {
                    ++inside;
                    rx.wait_true_blocking(Clock::now() + 5s);
                });
            }(rt, inside, rx)));
    }
    auto until = Clock::now() + 3s;
    while (inside.load() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(inside.load(), n);
    EXPECT_GE(rt.blocking_threads(), static_cast<size_t>(n));
    release.send(true);
    for (auto& h : handles) EXPECT_TRUE(h.join_blocking(Clock::now() + 3s));
}

// The OS threads of this process.
size_t task_count() {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// The ids of this process's threads.
std::set<std::string> thread_ids() {
    std::set<std::string> out;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
        out.insert(t.path().filename().string());
    return out;
}

TEST(BlockingPool, ThreadsIdleForTheLimitAreGivenBackDownToTheBase) {
    const size_t before = task_count();
    const auto threads_before = thread_ids();
    BlockingPool pool(64, 2, 300ms);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> inside{0};
    auto burst = [&](int n) {
        for (int i = 0; i < n; ++i)
            pool.post([&inside, open] {
                ++inside;
                open.wait();
            });
    };
    burst(10);
    auto until = Clock::now() + 3s;
    while (inside.load() < 10 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(inside.load(), 10);
    EXPECT_EQ(pool.threads(), 10u);
    EXPECT_EQ(task_count(), before + 10);

    gate.set_value();
    until = Clock::now() + 5s;
    while (task_count() > before + 2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(task_count(), before + 2) << "idle threads were kept";
    EXPECT_EQ(pool.threads(), 2u);
    // The base stays, and sleeps: an idle pool does not wake every idle limit. A base thread
    // whose timed wait was running when the others left ends it once, within one idle limit.
    std::this_thread::sleep_for(300ms);
    auto base_sleeps = [&] {
        std::map<std::string, uint64_t> base;
        for (const auto& tid : thread_ids())
            if (!threads_before.count(tid)) base[tid] = test::thread_switches(std::stoi(tid));
        return base;
    };
    auto asleep = base_sleeps();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(pool.threads(), 2u) << "the base stays";
    EXPECT_EQ(asleep.size(), 2u);
    EXPECT_EQ(base_sleeps(), asleep) << "an idle base thread woke";

    // The pool grows again for the next burst.
    std::promise<void> second;
    open = second.get_future().share();
    inside = 0;
    burst(6);
    until = Clock::now() + 3s;
    while (inside.load() < 6 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(inside.load(), 6);
    EXPECT_EQ(pool.threads(), 6u);
    second.set_value();
}

// Jobs that keep trickling in, far fewer than one thread can take, still let a burst's threads
// go: a pool that woke each idle thread in turn would keep every one of them.
TEST(BlockingPool, ATrickleOfJobsStillLetsTheBurstsThreadsGo) {
    BlockingPool pool(64, 2, 300ms);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> inside{0};
    for (int i = 0; i < 16; ++i)
        pool.post([&inside, open] {
            ++inside;
            open.wait();
        });
    auto until = Clock::now() + 3s;
    while (inside.load() < 16 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pool.threads(), 16u);
    gate.set_value();

    // One short job every 10 ms: each of 16 threads taken in turn would be woken every 160 ms.
    std::atomic<int> ran{0};
    int posted = 0;
    until = Clock::now() + 3s;
    while (pool.threads() > 2 && Clock::now() < until) {
        pool.post([&ran] { ++ran; });
        ++posted;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pool.threads(), 2u) << "the trickle kept the burst's threads";
    // The base stays while the trickle goes on, and every job runs.
    for (int i = 0; i < 50; ++i, ++posted) {
        pool.post([&ran] { ++ran; });
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pool.threads(), 2u);
    until = Clock::now() + 3s;
    while (ran.load() < posted && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran.load(), posted);
}

TEST(Runtime, BlockingReturnsValuesAndRethrows) {
    Runtime rt;
    // A job that owns heap data, moved in and out, exactly once each.
    EXPECT_EQ(run(rt,
                  [](Runtime& rt) -> Task<std::string> {
                      std::string owned(1000, 'q');
                      auto job = [owned] { return owned + "!"; };
                      co_return co_await rt.blocking(std::move(job));
                  }(rt)),
              std::string(1000, 'q') + "!");
    EXPECT_EQ(run(rt,
                  [](Runtime& rt) -> Task<int> {
                      co_return co_await rt.blocking([] { return 41 + 1; });
                  }(rt)),
              42);
    std::string caught = run(rt, [](Runtime& rt) -> Task<std::string> {
        try {
            co_await rt.blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
        co_return std::string();
    }(rt));
    EXPECT_EQ(caught, "boom");
}

// A task waits for an answer that another thread gives later, holding no thread meanwhile: the
// one io thread runs another task to its end first. The answer may be move-only.
TEST(Runtime, AnAnswerFromAnotherThreadResumesTheTaskHoldingNoThread) {
    Runtime rt;  // one io thread
    using Answer = std::unique_ptr<int>;
    std::promise<std::function<void(Answer)>> handed;
    std::promise<int> value;
    rt.spawn([](Runtime& rt, std::promise<std::function<void(Answer)>>& handed,
                std::promise<int>& value) -> Task<void> {
        std::function<void(std::function<void(Answer)>)> start = [&handed](auto done) {
            handed.set_value(std::move(done));
        };
        Answer answer = co_await rt.answer<Answer>(std::move(start));
        value.set_value(*answer);
    }(rt, handed, value));
    std::function<void(Answer)> done = handed.get_future().get();
    EXPECT_EQ(run(rt, []() -> Task<int> { co_return 7; }()), 7);
    std::thread([done] { done(std::make_unique<int>(42)); }).join();
    auto got = value.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), 42);
}

TEST(Runtime, AFailingTaskEndsAloneAndIsCounted) {
    Runtime rt;
    rt.spawn([]() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("task failed");
    }());
    auto until = Clock::now() + 2s;
    while (rt.failed_tasks() == 0 && Clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(rt.failed_tasks(), 1u);
    EXPECT_EQ(rt.last_failure(), "task failed");
    EXPECT_EQ(run(rt, []() -> Task<int> { co_return 5; }()), 5);  // the runtime goes on
}

TEST(Watch, WaitOutcomes) {
    Runtime rt;
    {  // already true: at once
        WatchSender tx(true);
        auto rx = tx.subscribe();
        EXPECT_EQ(run(rt, rx.wait_true_until(Clock::now() + 5s)), WatchWait::Became);
    }
    {  // becomes true while waiting
        WatchSender tx(false);
        auto rx = tx.subscribe();
        auto start = Clock::now();
        std::thread t([&] {
            std::this_thread::sleep_for(50ms);
            tx.send(true);
        });
        EXPECT_EQ(run(rt, rx.wait_true_until(Clock::now() + 5s)), WatchWait::Became);
        EXPECT_LT(Clock::now() - start, 2s);
        t.join();
    }
    {  // closes without becoming true
        auto tx = std::make_unique<WatchSender>(false);
        auto rx = tx->subscribe();
        std::thread t([&] {
            std::this_thread::sleep_for(50ms);
            tx.reset();
        });
        EXPECT_EQ(run(rt, rx.wait_true_until(Clock::now() + 5s)), WatchWait::Closed);
        t.join();
    }
    {  // deadline
        WatchSender tx(false);
        auto rx = tx.subscribe();
        auto start = Clock::now();
        EXPECT_EQ(run(rt, rx.wait_true_until(Clock::now() + 80ms)), WatchWait::TimedOut);
        EXPECT_GE(Clock::now() - start, 80ms);
        EXPECT_EQ(rx.wait_true_blocking(Clock::now() + 20ms), WatchWait::TimedOut);
    }
}

TEST(TaskHandles, JoinAndCancel) {
    Runtime rt;
    auto quick = spawn_handle(rt, []() -> Task<void> { co_await sleep_for(20ms); }());
    EXPECT_TRUE(quick.join_blocking(Clock::now() + 2s));
    EXPECT_TRUE(quick.is_finished());

    std::atomic<bool> reached_end{false};
    auto slow = spawn_handle(rt, [](std::atomic<bool>& end) -> Task<void> {
        co_await sleep_for(10s);
        end = true;
    }(reached_end));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(slow.is_finished());
    slow.cancel();
    EXPECT_TRUE(slow.join_blocking(Clock::now() + 2s));
    EXPECT_FALSE(reached_end.load());
    EXPECT_EQ(rt.failed_tasks(), 0u);  // a cancelled task is not a failure

    // A task can await another.
    auto inner = spawn_handle(rt, []() -> Task<void> { co_await sleep_for(30ms); }());
    auto outer = spawn_handle(rt, [](TaskHandle h) -> Task<void> { co_await h.join(); }(inner));
    EXPECT_TRUE(outer.join_blocking(Clock::now() + 2s));
    EXPECT_TRUE(inner.is_finished());
}

TEST(TaskGroups, CloseCancelsWhatMayBeCancelledAndWaitsForEverything) {
    Runtime rt;
    TaskGroup group;
    std::atomic<bool> timer_ran_out{false};
    std::atomic<int> awaited_ended{0};
    group.spawn(
        rt,
        [](std::atomic<bool>& out) -> Task<void> {
            co_await sleep_for(10s);
            out = true;
        }(timer_ran_out),
        TaskGroup::Kind::Cancellable);
    // An awaited task runs to its end, and what it starts before it ends is waited for too.
    group.spawn(
        rt,
        [](Runtime& rt, TaskGroup& group, std::atomic<int>& ended) -> Task<void> {
            co_await sleep_for(100ms);
            group.spawn(
                rt,
                [](std::atomic<int>& ended) -> Task<void> {
                    co_await sleep_for(100ms);
                    ++ended;
                }(ended),
                TaskGroup::Kind::Awaited);
            ++ended;
        }(rt, group, awaited_ended),
        TaskGroup::Kind::Awaited);
    auto started = Clock::now();
    EXPECT_TRUE(group.close(Clock::now() + 5s));
    EXPECT_EQ(awaited_ended.load(), 2);
    EXPECT_FALSE(timer_ran_out.load());
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(group.running(), 0u);

    // Closed: a cancellable task is cancelled at once; reopened, it runs again.
    auto late = group.spawn(
        rt, []() -> Task<void> { co_await sleep_for(10s); }(), TaskGroup::Kind::Cancellable);
    EXPECT_TRUE(late.join_blocking(Clock::now() + 2s));
    group.reopen();
    auto open = group.spawn(
        rt, []() -> Task<void> { co_await sleep_for(300ms); }(), TaskGroup::Kind::Cancellable);
    EXPECT_FALSE(open.join_blocking(Clock::now() + 100ms));
    EXPECT_TRUE(group.close(Clock::now() + 5s));

    // A task that does not end in time is reported.
    group.reopen();
    WatchSender never(false);
    group.spawn(
        rt, [](WatchReceiver rx) -> Task<void> { co_await rx.wait_true(); }(never.subscribe()),
        TaskGroup::Kind::Awaited);
    EXPECT_FALSE(group.close(Clock::now() + 100ms));
    never.send(true);
    EXPECT_TRUE(group.close(Clock::now() + 2s));
}

TEST(Runtime, DestroyingItWaitsForTheBlockingJobsInHand) {
    std::atomic<bool> finished{false};
    {
        Runtime rt;
        std::promise<void> inside;
        rt.post_blocking([&] {
            inside.set_value();
            std::this_thread::sleep_for(300ms);
            finished = true;
        });
        inside.get_future().wait();
    }
    EXPECT_TRUE(finished.load());
}

TEST(IntervalTimers, FirstTickAtOnceAndMissedTicks) {
    Runtime rt;
    struct Ticks {
        int64_t woke_ms;  // when the held-up task went on, from the first tick
        std::vector<int64_t> at;
    };
    auto ticks = [](MissedTicks missed) -> Task<Ticks> {
        IntervalTimer timer(100ms, missed);
        auto t0 = co_await timer.tick();
        auto since_t0 = [&](Clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
        };
        Ticks out;
        // Hold the task up past two periods, then see how the next ticks come.
        co_await sleep_for(250ms);
        out.woke_ms = since_t0(Clock::now());
        for (int i = 0; i < 3; ++i) out.at.push_back(since_t0(co_await timer.tick()));
        co_return out;
    };
    auto start = Clock::now();
    auto first = run(rt, []() -> Task<int64_t> {
        IntervalTimer timer(10s, MissedTicks::Skip);
        auto before = Clock::now();
        co_await timer.tick();
        co_return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before)
            .count();
    }());
    EXPECT_LT(first, 100);
    EXPECT_LT(Clock::now() - start, 1s);

    auto burst = run(rt, ticks(MissedTicks::Burst));
    EXPECT_EQ(burst.at, (std::vector<int64_t>{100, 200, 300}));  // missed ticks back to back
    // The missed ones dropped: the next tick is the last one due when the task went on, at once
    // (200 when the sleep took no longer than asked; a loaded machine can hold it up past 300).
    auto skip = run(rt, ticks(MissedTicks::Skip));
    ASSERT_EQ(skip.at.size(), 3u);
    EXPECT_GE(skip.at[0], 200);
    EXPECT_LE(skip.at[0], skip.woke_ms);
    EXPECT_GT(skip.at[0], skip.woke_ms - 100) << "woke at " << skip.woke_ms;
    EXPECT_EQ(skip.at, (std::vector<int64_t>{skip.at[0], skip.at[0] + 100, skip.at[0] + 200}));
}

}  // namespace
}  // namespace qv
