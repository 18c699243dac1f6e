#include "support/processes.hpp"

#include <thread>

#include "platform/proc.hpp"

namespace qv::test {

bool process_gone(pid_t pid) {
    auto st = read_proc_stat(pid);
    return !st || is_gone_state(st->state);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace qv::test
