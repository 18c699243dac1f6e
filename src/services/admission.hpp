#pragma once
// The admission gate: counts the runtime operations and configuration writes in flight, keeps
// an update from being finalized while they run, and refuses new ones once finalization began.
// A guard holds no lock, so an operation may admit first and take other locks afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

inline constexpr const char* kFinalizingText = "Update finalization is in progress.";

enum class AdmissionKind { RuntimeOperation = 0, ConfigurationWrite = 1 };

// In sort order.
enum class UpdateBlocker {
    Services = 0,
    Actions = 1,
    Terminals = 2,
    ProjectOperations = 3,
    Editing = 4,
    ConfigSave = 5,
    WindowHidden = 6,
    StateUnavailable = 7,
};

const char* update_blocker_name(UpdateBlocker blocker);
OrderedJson to_json(const std::vector<UpdateBlocker>& blockers);

class Admission;

// One admitted operation or write; dropping it ends that admission.
class AdmissionGuard {
  public:
    AdmissionGuard(AdmissionGuard&& other) noexcept;
    AdmissionGuard& operator=(AdmissionGuard&& other) noexcept;
    AdmissionGuard(const AdmissionGuard&) = delete;
    AdmissionGuard& operator=(const AdmissionGuard&) = delete;
    ~AdmissionGuard();

    AdmissionKind kind() const { return kind_; }

  private:
    friend Result<AdmissionGuard> admit(const std::shared_ptr<Admission>& gate, AdmissionKind kind);
    AdmissionGuard(std::shared_ptr<Admission> gate, AdmissionKind kind)
        : gate_(std::move(gate)), kind_(kind) {}
    void release();

    std::shared_ptr<Admission> gate_;
    AdmissionKind kind_;
};

class Admission {
  public:
    struct State {
        uint64_t runtime_operations = 0;
        uint64_t configuration_writes = 0;
        bool finalizing = false;
        bool definitions_unsettled = false;
    };

    // True when no configuration write is in flight and the last save settled the definitions.
    bool definitions_settled();
    void set_definitions_settled(bool settled);

    // Starts update finalization, holding the gate's mutex throughout. `scan` looks at the
    // runtime's maps and the window (each under its own lock) and returns what it found; the gate
    // adds its own blockers. An empty list means finalization has begun.
    Result<std::vector<UpdateBlocker>> begin_finalization(
        bool automatic, const std::function<std::vector<UpdateBlocker>()>& scan);
    // Clears `finalizing`; the counts and the settled flag stay.
    void abort_finalization();

    // For callers that must keep `finalizing` from changing during a short change of runtime
    // state without admitting: the lock of the gate's state.
    Result<Guarded<State>::Lock> hold() { return state_.lock(); }

    State snapshot();

  private:
    friend class AdmissionGuard;
    friend Result<AdmissionGuard> admit(const std::shared_ptr<Admission>& gate, AdmissionKind kind);
    Guarded<State> state_;
};

// Admits one operation of `kind`, or refuses with kFinalizingText.
Result<AdmissionGuard> admit(const std::shared_ptr<Admission>& gate, AdmissionKind kind);

}  // namespace qv
