#pragma once
// Waiting on real processes in tests: bounded polls and the "gone" rule (no /proc entry, or a
// zombie or dead state: killed grandchildren are reaped by pid 1 whenever it gets to them).

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace qv::test {

bool process_gone(pid_t pid);

// Polls `done` every few milliseconds until it holds or `limit` passes; its last answer.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace qv::test
