#pragma once
// The clock seam: wall-clock milliseconds since 1970 and the monotonic clock.
// Tests hand in a ManualClock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qv {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    // Whole milliseconds since 1970-01-01 UTC; 0 before 1970.
    virtual int64_t wall_ms() const = 0;
    virtual SteadyTime steady() const = 0;
};

std::shared_ptr<Clock> system_clock();

class ManualClock final : public Clock {
  public:
    explicit ManualClock(int64_t wall_ms = 1'700'000'000'000) : wall_(wall_ms) {}
    int64_t wall_ms() const override { return wall_.load(); }
    SteadyTime steady() const override {
        return SteadyTime(std::chrono::milliseconds(steady_ms_.load()));
    }
    void advance_ms(int64_t ms) {
        wall_ += ms;
        steady_ms_ += ms;
    }
    void set_wall_ms(int64_t ms) { wall_ = ms; }

  private:
    std::atomic<int64_t> wall_;
    std::atomic<int64_t> steady_ms_{1'000'000};
};

// Milliseconds between two steady instants, never negative.
inline uint64_t elapsed_ms(SteadyTime from, SteadyTime to) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return d < 0 ? 0 : static_cast<uint64_t>(d);
}

}  // namespace qv
