#include "process.hpp"

#include <memory>

namespace qv {

namespace {

bool set_once(std::atomic<Diagnostics*>& slot, const Diagnostics& recorder) {
    auto fresh = std::make_unique<Diagnostics>(recorder);
    Diagnostics* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
        return false;
    fresh.release();
    return true;
}

std::optional<Diagnostics> read(const std::atomic<Diagnostics*>& slot) {
    Diagnostics* held = slot.load(std::memory_order_acquire);
    if (!held) return std::nullopt;
    return *held;
}

}  // namespace

ProcessManager::~ProcessManager() {
    delete recorder_.load();
    delete terminal_recorder_.load();
}

bool ProcessManager::set_recorder(const Diagnostics& recorder) { return set_once(recorder_, recorder); }

bool ProcessManager::set_terminal_recorder(const Diagnostics& recorder) {
    return set_once(terminal_recorder_, recorder);
}

std::optional<Diagnostics> ProcessManager::recorder() const { return read(recorder_); }

std::optional<Diagnostics> ProcessManager::terminal_recorder() const {
    return read(terminal_recorder_);
}

}  // namespace qv
