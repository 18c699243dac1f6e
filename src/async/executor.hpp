#pragma once
// The asynchronous runtime: one io_context run by a few threads for tasks and timers, and a
// blocking pool for calls that wait (a child's exit, a slow lookup). Tasks are C++20 coroutines
// (`Task<T>`); each runs on a strand of its own, so its timers and wake-ups never race.
// Also the small pieces the runtime's tasks are built from: watched booleans, task handles that
// can be awaited or cancelled, sleeps and interval timers.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace qv {

// g++ 12 destroys a lambda temporary twice when it appears inside a co_await expression and
// captures something with a destructor: build such a lambda in a named local first and pass it
// with std::move.
template <class T = void>
using Task = asio::awaitable<T>;

// Threads that wait in blocking calls (a listing, a login shell, a docker query). It grows on
// demand up to a cap, so that a few slow calls never hold up the rest, and gives back a thread
// that has been idle for `idle_limit` while it has more than `base_threads` (a burst of two
// hundred starts would otherwise keep two hundred threads for the rest of the run). A job goes
// to the thread that went idle last, so while jobs trickle in the others still age out.
// Destroying it waits (a bounded while) for the jobs in hand and joins its threads, so no job
// runs on after its owner: a thread still working while the process exits may meet objects
// that are already destroyed.
class BlockingPool {
  public:
    static constexpr size_t kBaseThreads = 4;
    static constexpr std::chrono::seconds kIdleLimit{30};

    explicit BlockingPool(size_t max_threads, size_t base_threads = kBaseThreads,
                          std::chrono::steady_clock::duration idle_limit = kIdleLimit);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> job);
    size_t threads() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

class Runtime {
  public:
    struct Options {
        // One: a timer then wakes the thread that runs what it is due for, and nothing else
        // (a second thread is woken to take the event loop over, every time).
        size_t io_threads = 1;
        size_t max_blocking_threads = 512;
    };

    explicit Runtime(Options options);
    Runtime() : Runtime(Options{}) {}
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return *io_; }

    // Starts a detached task on a strand of its own. A task that fails (throws) ends alone:
    // the failure is caught at the task's boundary and counted.
    void spawn(Task<void> task);

    // Runs fn on the blocking pool; the awaiting task resumes on its own strand with the result.
    // An exception thrown by fn is re-thrown in the awaiting task.
    template <class F>
    auto blocking(F fn) -> Task<std::invoke_result_t<F>>;

    // Resumes the awaiting task on its own strand with the value that `start` hands to the
    // callback it gets, once, from any thread; the task holds no thread meanwhile.
    template <class R>
    Task<R> answer(std::function<void(std::function<void(R)>)> start);

    // Runs fn on the blocking pool without waiting for it.
    void post_blocking(std::function<void()> job) { pool_.post(std::move(job)); }

    uint64_t failed_tasks() const { return failed_.load(); }
    std::string last_failure() const;
    size_t blocking_threads() const { return pool_.threads(); }

    // Called at every task boundary with a failure's text.
    void record_failure(const std::string& what);

  private:
    std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    BlockingPool pool_;
    std::atomic<uint64_t> failed_{0};
    mutable std::mutex failure_mutex_;
    std::string last_failure_;
};

// The text of the exception in flight, for task boundaries.
std::string current_exception_text(std::exception_ptr e);

// Sleeps inside a task.
Task<void> sleep_for(std::chrono::steady_clock::duration d);
Task<void> sleep_until(SteadyTime deadline);

// Waits on the event loop, holding no thread, until fd is readable (a pidfd: until its process
// has exited). fd stays the caller's, who keeps it open until the wait has ended.
Task<void> wait_readable(int fd);

// ----- Watched boolean -----------------------------------------------------------------------
// A value that senders change and receivers wait on. Every change raises a version; a receiver
// remembers the version it has seen. The signal closes when its last sender is gone.

enum class WatchWait { Became, Closed, TimedOut };

class WatchReceiver;

namespace detail {
struct WatchState {
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
    uint64_t version = 0;
    size_t senders = 0;
    uint64_t next_waker = 0;
    std::vector<std::pair<uint64_t, std::function<void()>>> wakers;

    void wake_all(std::unique_lock<std::mutex>& lock);
};
}  // namespace detail

class WatchSender {
  public:
    explicit WatchSender(bool initial);
    ~WatchSender();
    WatchSender(WatchSender&& other) noexcept;
    WatchSender& operator=(WatchSender&& other) noexcept;
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;

    // Sets the value, raises the version and wakes every waiter.
    void send(bool value);
    WatchReceiver subscribe() const;
    // Gives up this sender now; the last one closes the signal.
    void reset();
    bool valid() const { return state_ != nullptr; }

  private:
    std::shared_ptr<detail::WatchState> state_;
};

class WatchReceiver {
  public:
    WatchReceiver() = default;
    bool valid() const { return state_ != nullptr; }
    bool value() const;
    bool closed() const;
    // A new receiver of the same signal that has seen its current version.
    WatchReceiver subscribe() const;

    // Waits until the value is true (at once when it already is), the signal closes, or the
    // deadline passes.
    Task<WatchWait> wait_true_until(SteadyTime deadline);
    Task<WatchWait> wait_true();
    WatchWait wait_true_blocking(std::optional<SteadyTime> deadline);

  private:
    friend class WatchSender;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState> s);
    WatchWait check_locked() const;
    std::shared_ptr<detail::WatchState> state_;
};

// ----- Task handles --------------------------------------------------------------------------
// A task started with spawn_handle can be polled, awaited (from a task or a thread) and
// cancelled. Dropping the handle neither waits for nor cancels the task.

class TaskHandle {
  public:
    TaskHandle() = default;
    bool valid() const { return state_ != nullptr; }
    bool is_finished() const;
    // Requests cancellation: the task's current wait ends with an error and the task unwinds.
    void cancel();
    Task<void> join() const;
    // Waits from a thread that is not a runtime thread.
    bool join_blocking(std::optional<SteadyTime> deadline = std::nullopt) const;

  private:
    friend TaskHandle spawn_handle(Runtime& rt, Task<void> task);
    struct State;
    std::shared_ptr<State> state_;
};

TaskHandle spawn_handle(Runtime& rt, Task<void> task);

// ----- Task groups ---------------------------------------------------------------------------
// The tasks one owner starts, so that it can end them all: close() cancels those started as
// cancellable and waits until every task has ended, also those started meanwhile (a cancellable
// one started while closed is cancelled at once). reopen() lets cancellable tasks run again.

class TaskGroup {
  public:
    enum class Kind { Cancellable, Awaited };

    TaskHandle spawn(Runtime& rt, Task<void> task, Kind kind);
    // From a thread that is not the runtime's. True when every task ended before the deadline.
    bool close(SteadyTime deadline);
    void reopen();
    // Tasks not yet ended.
    size_t running();

  private:
    std::vector<std::pair<TaskHandle, Kind>> take_unfinished();
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::pair<TaskHandle, Kind>> tasks_;
};

// Runs a task on the runtime and waits for its result. Only for a thread that is not one of the
// runtime's own (a blocking-pool job, a command's thread): a runtime thread would wait on itself.
// The task's exception is re-thrown here.
template <class T>
T block_on(Runtime& rt, Task<T> task);

// ----- Interval timer ------------------------------------------------------------------------
// The first tick is immediate. Missed ticks are skipped (the next tick keeps the original
// rhythm), or, with Burst, delivered back to back.

enum class MissedTicks { Skip, Burst };

class IntervalTimer {
  public:
    IntervalTimer(std::chrono::steady_clock::duration period, MissedTicks missed);
    // Waits for the next tick and returns its scheduled instant.
    Task<SteadyTime> tick();

  private:
    std::chrono::steady_clock::duration period_;
    MissedTicks missed_;
    std::optional<SteadyTime> next_;
};

// ----- Runtime::blocking ---------------------------------------------------------------------

namespace detail {
template <class R>
struct Boxed {
    std::optional<R> value;
};
}  // namespace detail

template <class F>
auto Runtime::blocking(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    // Named locals, never lambda temporaries inside the co_await (see Task).
    auto job = std::make_shared<F>(std::move(fn));
    auto io = io_;
    if constexpr (std::is_void_v<R>) {
        auto initiation = [this, job, io](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            pool_.post([job, h, ex, io]() {
                std::exception_ptr error;
                try {
                    (*job)();
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(ex, [h, error]() { (*h)(error); });
            });
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            std::move(initiation), asio::use_awaitable);
    } else {
        auto initiation = [this, job, io](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            pool_.post([job, h, ex, io]() {
                auto result = std::make_shared<detail::Boxed<R>>();
                std::exception_ptr error;
                try {
                    result->value.emplace((*job)());
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(ex, [h, error, result]() { (*h)(error, std::move(*result)); });
            });
        };
        auto boxed = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                   void(std::exception_ptr, detail::Boxed<R>)>(
            std::move(initiation), asio::use_awaitable);
        co_return std::move(*boxed.value);
    }
}

template <class R>
Task<R> Runtime::answer(std::function<void(std::function<void(R)>)> start) {
    // The callback keeps the io_context alive: it may come after the runtime has gone.
    auto io = io_;
    auto initiation = [io, start = std::move(start)](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start([h, ex, io](R value) {
            auto boxed = std::make_shared<detail::Boxed<R>>();
            boxed->value.emplace(std::move(value));
            asio::post(ex, [h, boxed]() { (*h)(std::move(*boxed)); });
        });
    };
    auto boxed =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(detail::Boxed<R>)>(
            std::move(initiation), asio::use_awaitable);
    co_return std::move(*boxed.value);
}

// ----- block_on --------------------------------------------------------------------------------

namespace detail {
template <class T>
struct BlockedResult {
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
Task<void> run_into(Task<T> task, std::shared_ptr<BlockedResult<T>> out) {
    try {
        out->value.emplace(co_await std::move(task));
    } catch (...) {
        out->error = std::current_exception();
    }
}
}  // namespace detail

template <class T>
T block_on(Runtime& rt, Task<T> task) {
    auto out = std::make_shared<detail::BlockedResult<T>>();
    spawn_handle(rt, detail::run_into(std::move(task), out)).join_blocking();
    if (out->error) std::rethrow_exception(out->error);
    return std::move(*out->value);
}

}  // namespace qv
