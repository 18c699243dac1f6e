#pragma once
// Shared pieces of the port tests: running one task to its end from the test's thread, and a
// runtime fixture whose service starts do not wait for the login shell.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "async/executor.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {

template <class T>
Task<void> store_result(Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}

// Runs a task to its end (at most 30 s) and returns its result.
template <class T>
T run_task(Runtime& rt, Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    auto handle = spawn_handle(rt, store_result(std::move(task), out));
    EXPECT_TRUE(handle.join_blocking(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    return std::move(**out);
}

inline void run_task(Runtime& rt, Task<void> task) {
    auto handle = spawn_handle(rt, std::move(task));
    EXPECT_TRUE(handle.join_blocking(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

class PortRuntimeTest : public RuntimeTest {
  protected:
    void SetUp() override {
        // The login shell's environment is not what these tests are about (and slow rc files
        // would take its whole limit at every start).
        Timings t = fast_timings();
        t.login_shell_limit = std::chrono::milliseconds(100);
        make_manager(t);
    }
};

}  // namespace qv::test
