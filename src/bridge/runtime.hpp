#pragma once
// The bridge's runtime: a fixed set of worker threads, started before the session, that run the
// tool calls. The program either has all its threads from the start or does not start.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace qv {

class CallWorkers {
  public:
    // Fails with the system's text when a thread cannot be started.
    static Result<std::unique_ptr<CallWorkers>> build(size_t workers);
    // Runs every job already posted, then joins the workers.
    ~CallWorkers();
    CallWorkers(const CallWorkers&) = delete;
    CallWorkers& operator=(const CallWorkers&) = delete;

    void post(std::function<void()> job);

  private:
    CallWorkers() = default;
    void work();
    void stop_and_join();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace qv
