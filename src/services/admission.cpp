#include "services/admission.hpp"

#include <algorithm>

namespace qv {

const char* update_blocker_name(UpdateBlocker blocker) {
    switch (blocker) {
        case UpdateBlocker::Services:
            return "services";
        case UpdateBlocker::Actions:
            return "actions";
        case UpdateBlocker::Terminals:
            return "terminals";
        case UpdateBlocker::ProjectOperations:
            return "project-operations";
        case UpdateBlocker::Editing:
            return "editing";
        case UpdateBlocker::ConfigSave:
            return "config-save";
        case UpdateBlocker::WindowHidden:
            return "window-hidden";
        case UpdateBlocker::StateUnavailable:
            return "state-unavailable";
    }
    return "state-unavailable";
}

OrderedJson to_json(const std::vector<UpdateBlocker>& blockers) {
    OrderedJson out = OrderedJson::array();
    for (auto b : blockers) out.push_back(update_blocker_name(b));
    return out;
}

Result<AdmissionGuard> admit(const std::shared_ptr<Admission>& gate, AdmissionKind kind) {
    auto lock = gate->state_.lock();
    if (!lock) return fail(lock.error());
    auto& st = **lock;
    if (st.finalizing) return fail(kFinalizingText);
    if (kind == AdmissionKind::RuntimeOperation) {
        ++st.runtime_operations;
    } else {
        ++st.configuration_writes;
    }
    return AdmissionGuard(gate, kind);
}

AdmissionGuard::AdmissionGuard(AdmissionGuard&& other) noexcept
    : gate_(std::move(other.gate_)), kind_(other.kind_) {}

AdmissionGuard& AdmissionGuard::operator=(AdmissionGuard&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
        kind_ = other.kind_;
    }
    return *this;
}

AdmissionGuard::~AdmissionGuard() {
    release();
}

void AdmissionGuard::release() {
    if (!gate_) return;
    auto gate = std::move(gate_);
    auto lock = gate->state_.lock();
    // A broken gate cannot be counted down; finalization then never begins, which is the safe side.
    if (!lock) return;
    auto& st = **lock;
    uint64_t& count =
        kind_ == AdmissionKind::RuntimeOperation ? st.runtime_operations : st.configuration_writes;
    if (count > 0) --count;
}

bool Admission::definitions_settled() {
    auto lock = state_.lock();
    if (!lock) return false;
    return (*lock)->configuration_writes == 0 && !(*lock)->definitions_unsettled;
}

void Admission::set_definitions_settled(bool settled) {
    auto lock = state_.lock();
    if (!lock) return;
    (*lock)->definitions_unsettled = !settled;
}

Result<std::vector<UpdateBlocker>> Admission::begin_finalization(
    bool automatic, const std::function<std::vector<UpdateBlocker>()>& scan) {
    auto lock = state_.lock();
    if (!lock) return fail(lock.error());
    auto& st = **lock;
    if (st.finalizing) return fail(kFinalizingText);

    std::vector<UpdateBlocker> blockers = scan ? scan() : std::vector<UpdateBlocker>{};
    if (st.runtime_operations > 0) blockers.push_back(UpdateBlocker::ProjectOperations);
    if (st.configuration_writes > 0 || st.definitions_unsettled) {
        blockers.push_back(UpdateBlocker::ConfigSave);
    }
    std::sort(blockers.begin(), blockers.end());
    blockers.erase(std::unique(blockers.begin(), blockers.end()), blockers.end());

    bool config_save =
        std::find(blockers.begin(), blockers.end(), UpdateBlocker::ConfigSave) != blockers.end();
    if (config_save || (automatic && !blockers.empty())) return blockers;
    // A finish the user asked for is held back by config-save alone.
    st.finalizing = true;
    return std::vector<UpdateBlocker>{};
}

void Admission::abort_finalization() {
    auto lock = state_.lock();
    if (!lock) return;
    (*lock)->finalizing = false;
}

Admission::State Admission::snapshot() {
    auto lock = state_.lock();
    if (!lock) return {};
    return **lock;
}

}  // namespace qv
