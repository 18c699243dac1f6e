#pragma once
// ProcessManager: the service runtime's long-lived state. For now it holds only the two
// recorder slots that the diagnostics start-up fills: its own recorder and the recorder of
// its terminal sessions. Each slot is set once; reading a slot takes no lock.

#include <atomic>
#include <optional>

#include "diagnostics/recorder.hpp"

namespace qv {

class ProcessManager {
public:
    ProcessManager() = default;
    ProcessManager(const ProcessManager&) = delete;
    ProcessManager& operator=(const ProcessManager&) = delete;
    ~ProcessManager();

    // A slot that already holds a handle keeps it and the new copy is dropped (returns false).
    bool set_recorder(const Diagnostics& recorder);
    bool set_terminal_recorder(const Diagnostics& recorder);

    // A copy of the slot's handle, or nothing before it is set.
    std::optional<Diagnostics> recorder() const;
    std::optional<Diagnostics> terminal_recorder() const;

private:
    std::atomic<Diagnostics*> recorder_{nullptr};
    std::atomic<Diagnostics*> terminal_recorder_{nullptr};
};

}  // namespace qv
