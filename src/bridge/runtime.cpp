/*
 * Runs posted jobs on a fixed set of threads sharing one queue under mutex_. Destruction sets
 * stopping_, wakes the workers and joins them once the queue is drained.
 */
#include "bridge/runtime.hpp"

#include <system_error>

namespace qv {

Result<std::unique_ptr<CallWorkers>> CallWorkers::build(size_t workers) {
    std::unique_ptr<CallWorkers> runtime(new CallWorkers());
    try {
        for (size_t i = 0; i < workers; ++i)
            runtime->workers_.emplace_back([r = runtime.get()] { r->work(); });
    } catch (const std::system_error& e) {
        // Threads already started hold a pointer to this object, so they are joined before it goes
        // away.
        runtime->stop_and_join();
        return fail(e.what());
    }
    return runtime;
}

CallWorkers::~CallWorkers() {
    stop_and_join();
}

void CallWorkers::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void CallWorkers::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Empty after the wait means stopping; jobs still queued run first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so other workers can take jobs meanwhile.
        job();
    }
}

void CallWorkers::stop_and_join() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

}  // namespace qv
