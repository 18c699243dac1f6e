#include "async/executor.hpp"

#include <algorithm>

namespace qv {

// ----- BlockingPool --------------------------------------------------------------------------

// An idle worker's own wake-up, so that a job goes to the worker that went idle last.
struct IdleWorker {
    std::condition_variable wake;
    bool handed = false;  // a job was handed to it, or the pool stops
};

struct BlockingPool::State {
    std::mutex mutex;
    std::condition_variable left;
    std::deque<std::function<void()>> jobs;
    // Idle workers, the most recently idle last. Jobs go to the last one, so the others stay
    // idle and age out while jobs trickle in: taken in turn, none would ever idle for the limit.
    std::vector<IdleWorker*> idle;
    size_t threads = 0;
    size_t max_threads = 1;
    size_t base_threads = 0;
    std::chrono::steady_clock::duration idle_limit{};
    // A thread that gives itself back detaches and leaves; the rest are joined at the end.
    std::vector<std::thread> workers;
    bool stopping = false;
};

namespace {

// How long destroying a pool waits for the jobs in hand (each is bounded by its own limits).
constexpr std::chrono::seconds kPoolDrainLimit{10};

// The pool whose worker runs on this thread, if any.
thread_local const BlockingPool::State* current_pool = nullptr;

void blocking_worker(std::shared_ptr<BlockingPool::State> st);

}  // namespace

BlockingPool::BlockingPool(size_t max_threads, size_t base_threads,
                           std::chrono::steady_clock::duration idle_limit)
    : state_(std::make_shared<State>()) {
    state_->max_threads = std::max<size_t>(1, max_threads);
    state_->base_threads = base_threads;
    state_->idle_limit = idle_limit;
}

BlockingPool::~BlockingPool() {
    // A job may drop the last owner of its own pool: that worker is not waited for.
    const bool on_worker = current_pool == state_.get();
    bool drained = false;
    std::vector<std::thread> workers;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        for (IdleWorker* w : state_->idle) {
            w->handed = true;
            w->wake.notify_one();
        }
        state_->idle.clear();
        drained = state_->left.wait_for(lock, kPoolDrainLimit,
                                        [&] { return state_->threads == (on_worker ? 1u : 0u); });
        workers.swap(state_->workers);
    }
    for (auto& t : workers) {
        // Workers own the shared state, so one that is still busy may finish on its own.
        if (drained && t.get_id() != std::this_thread::get_id()) {
            t.join();
        } else {
            t.detach();
        }
    }
}

void BlockingPool::post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    if (!state_->idle.empty()) {
        IdleWorker* last = state_->idle.back();
        state_->idle.pop_back();
        last->handed = true;
        last->wake.notify_one();
    } else if (state_->threads < state_->max_threads) {
        ++state_->threads;
        // Started under the lock: the worker's first step waits for it, so it finds itself in
        // `workers` when it gives itself back.
        state_->workers.emplace_back(blocking_worker, state_);
    }
    // Otherwise the job waits for the first worker that finishes.
}

size_t BlockingPool::threads() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->threads;
}

namespace {

void blocking_worker(std::shared_ptr<BlockingPool::State> st) {
    current_pool = st.get();
    IdleWorker self;
    std::unique_lock<std::mutex> lock(st->mutex);
    for (;;) {
        if (st->jobs.empty() && !st->stopping) {
            self.handed = false;
            st->idle.push_back(&self);
            bool handed = true;
            auto woken = [&] { return self.handed; };
            // The base threads stay for good, so they sleep until there is work: a timed wait
            // would wake an idle program every idle_limit for nothing.
            for (;;) {
                if (st->threads <= st->base_threads) {
                    self.wake.wait(lock, woken);
                    break;
                }
                if (self.wake.wait_for(lock, st->idle_limit, woken)) break;
                if (st->threads > st->base_threads) {
                    handed = false;
                    break;
                }
            }
            if (!handed) {
                // Idle for the limit with more threads than the base: this one goes.
                st->idle.erase(std::find(st->idle.begin(), st->idle.end(), &self));
                auto me = std::find_if(st->workers.begin(), st->workers.end(), [](const auto& t) {
                    return t.get_id() == std::this_thread::get_id();
                });
                if (me != st->workers.end()) {
                    me->detach();
                    st->workers.erase(me);
                }
                break;
            }
        }
        if (st->jobs.empty()) {
            if (st->stopping) break;
            continue;  // another worker took it first
        }
        auto job = std::move(st->jobs.front());
        st->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // captures die outside the lock
        lock.lock();
    }
    --st->threads;
    st->left.notify_all();
}

}  // namespace

// ----- Runtime -------------------------------------------------------------------------------

Runtime::Runtime(Options options)
    : io_(std::make_shared<asio::io_context>()),
      work_(asio::make_work_guard(*io_)),
      pool_(options.max_blocking_threads) {
    size_t n = std::max<size_t>(1, options.io_threads);
    for (size_t i = 0; i < n; ++i) {
        threads_.emplace_back([io = io_] { io->run(); });
    }
}

Runtime::~Runtime() {
    work_.reset();
    io_->stop();
    for (auto& t : threads_) {
        // The last owner may be a task running on one of our own threads.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(asio::make_strand(*io_), std::move(task), [this](std::exception_ptr e) {
        if (e) record_failure(current_exception_text(e));
    });
}

void Runtime::record_failure(const std::string& what) {
    failed_.fetch_add(1);
    std::lock_guard<std::mutex> lock(failure_mutex_);
    last_failure_ = what;
}

std::string Runtime::last_failure() const {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    return last_failure_;
}

std::string current_exception_text(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

Task<void> sleep_until(SteadyTime deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> wait_readable(int fd) {
    asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
    // The descriptor object would close what it holds: it lets go however the wait ends.
    struct LetGo {
        asio::posix::stream_descriptor& held;
        ~LetGo() { (void)held.release(); }
    } let_go{descriptor};
    co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    co_await sleep_until(std::chrono::steady_clock::now() + d);
}

// ----- Watched boolean -----------------------------------------------------------------------

void detail::WatchState::wake_all(std::unique_lock<std::mutex>& lock) {
    auto to_wake = wakers;
    lock.unlock();
    changed.notify_all();
    for (auto& w : to_wake) w.second();
    lock.lock();
}

WatchSender::WatchSender(bool initial) : state_(std::make_shared<detail::WatchState>()) {
    state_->value = initial;
    state_->senders = 1;
}

WatchSender::~WatchSender() {
    reset();
}

WatchSender::WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
    }
    return *this;
}

void WatchSender::send(bool value) {
    if (!state_) return;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->value = value;
    ++state_->version;
    state_->wake_all(lock);
}

WatchReceiver WatchSender::subscribe() const {
    return WatchReceiver(state_);
}

void WatchSender::reset() {
    if (!state_) return;
    auto st = std::move(state_);
    std::unique_lock<std::mutex> lock(st->mutex);
    if (--st->senders == 0) st->wake_all(lock);
}

WatchReceiver::WatchReceiver(std::shared_ptr<detail::WatchState> s) : state_(std::move(s)) {}

bool WatchReceiver::value() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->value;
}

bool WatchReceiver::closed() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->senders == 0;
}

WatchReceiver WatchReceiver::subscribe() const {
    return WatchReceiver(state_);
}

WatchWait WatchReceiver::check_locked() const {
    if (state_->value) return WatchWait::Became;
    if (state_->senders == 0) return WatchWait::Closed;
    return WatchWait::TimedOut;  // not yet
}

Task<WatchWait> WatchReceiver::wait_true_until(SteadyTime deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        id = ++state_->next_waker;
        // Tasks run on strands: the posted cancel runs only once this task is suspended.
        state_->wakers.emplace_back(id,
                                    [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    }
    auto unregister = [&] {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto& w = state_->wakers;
        w.erase(std::remove_if(w.begin(), w.end(), [&](auto& p) { return p.first == id; }),
                w.end());
    };
    WatchWait result = WatchWait::TimedOut;
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                result = check_locked();
            }
            if (result != WatchWait::TimedOut) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                throw std::system_error(asio::error::operation_aborted);
            }
            timer->expires_at(deadline);
        }
    } catch (...) {
        unregister();
        throw;
    }
    unregister();
    co_return result;
}

Task<WatchWait> WatchReceiver::wait_true() {
    co_return co_await wait_true_until(SteadyTime::max());
}

WatchWait WatchReceiver::wait_true_blocking(std::optional<SteadyTime> deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto ready = [&] { return check_locked() != WatchWait::TimedOut; };
    if (deadline) {
        state_->changed.wait_until(lock, *deadline, ready);
    } else {
        state_->changed.wait(lock, ready);
    }
    return check_locked();
}

// ----- Task handles --------------------------------------------------------------------------

struct TaskHandle::State {
    std::mutex mutex;
    asio::cancellation_signal signal;
    asio::strand<asio::io_context::executor_type> strand;
    WatchSender done{false};
    WatchReceiver done_rx;

    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {
        done_rx = done.subscribe();
    }
};

TaskHandle spawn_handle(Runtime& rt, Task<void> task) {
    TaskHandle handle;
    handle.state_ = std::make_shared<TaskHandle::State>(asio::make_strand(rt.io()));
    auto st = handle.state_;
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(), [st, &rt](std::exception_ptr e) {
                       if (e) {
                           bool aborted = false;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::system_error& se) {
                               aborted = se.code() == asio::error::operation_aborted;
                           } catch (...) {
                           }
                           if (!aborted) rt.record_failure(current_exception_text(e));
                       }
                       st->done.send(true);
                   }));
    return handle;
}

bool TaskHandle::is_finished() const {
    return !state_ || state_->done_rx.value();
}

void TaskHandle::cancel() {
    if (!state_) return;
    auto st = state_;
    asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::terminal); });
}

Task<void> TaskHandle::join() const {
    if (!state_) co_return;
    auto rx = state_->done_rx.subscribe();
    co_await rx.wait_true();
}

bool TaskHandle::join_blocking(std::optional<SteadyTime> deadline) const {
    if (!state_) return true;
    auto rx = state_->done_rx.subscribe();
    return rx.wait_true_blocking(deadline) == WatchWait::Became;
}

// ----- Task groups ---------------------------------------------------------------------------

TaskHandle TaskGroup::spawn(Runtime& rt, Task<void> task, Kind kind) {
    TaskHandle handle = spawn_handle(rt, std::move(task));
    std::lock_guard<std::mutex> lock(mutex_);
    auto& t = tasks_;
    t.erase(std::remove_if(t.begin(), t.end(), [](auto& e) { return e.first.is_finished(); }),
            t.end());
    t.emplace_back(handle, kind);
    if (closed_ && kind == Kind::Cancellable) handle.cancel();
    return handle;
}

std::vector<std::pair<TaskHandle, TaskGroup::Kind>> TaskGroup::take_unfinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    auto& t = tasks_;
    t.erase(std::remove_if(t.begin(), t.end(), [](auto& e) { return e.first.is_finished(); }),
            t.end());
    for (auto& [handle, kind] : t) {
        if (kind == Kind::Cancellable) handle.cancel();
    }
    return t;
}

bool TaskGroup::close(SteadyTime deadline) {
    // Again until nothing is left: an awaited task may start others before it ends.
    for (;;) {
        auto unfinished = take_unfinished();
        if (unfinished.empty()) return true;
        for (auto& [handle, kind] : unfinished) {
            if (!handle.join_blocking(deadline)) return false;
        }
    }
}

void TaskGroup::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
}

size_t TaskGroup::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(),
                                             [](auto& e) { return !e.first.is_finished(); }));
}

// ----- IntervalTimer -------------------------------------------------------------------------

IntervalTimer::IntervalTimer(std::chrono::steady_clock::duration period, MissedTicks missed)
    : period_(period), missed_(missed) {}

Task<SteadyTime> IntervalTimer::tick() {
    auto now = std::chrono::steady_clock::now();
    if (!next_) {
        next_ = now + period_;
        co_return now;
    }
    SteadyTime due = *next_;
    if (due > now) {
        co_await sleep_until(due);
    } else if (missed_ == MissedTicks::Skip && now - due >= period_) {
        // Skip the ticks that were missed; stay on the original rhythm.
        auto behind = (now - due) / period_;
        due += behind * period_;
    }
    next_ = due + period_;
    co_return due;
}

}  // namespace qv
