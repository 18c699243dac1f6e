#include "shell/tray_notice.hpp"

#include <optional>

#include "config/config_owner.hpp"
#include "services/admission.hpp"
#include "services/definitions.hpp"
#include "services/process.hpp"
#include "shell/tray_menu.hpp"

namespace qv::shell {

namespace {

constexpr const char* kTrayPlace = "system tray";

size_t running_count(const std::map<std::string, ServiceStatus>& statuses) {
    size_t n = 0;
    for (const auto& [id, s] : statuses) n += tray_service_state(&s) == TrayServiceState::Running;
    return n;
}

// Admitted, under the definitions lock: the commit, the gate told how it ended, and on success
// "config-changed". The committed snapshot, or nothing.
std::optional<ConfigSnapshot> commit_notice_flag(AppShell& app, ProcessManager& manager) {
    auto definitions = manager.definitions_lock.lock();
    if (!definitions) {
        manager.admission->set_definitions_settled(false);
        return std::nullopt;
    }
    auto owner = app.state<ConfigOwner>();
    if (!owner) return std::nullopt;
    auto committed =
        owner->transact(CommitGuard{WriterKind::Internal, std::nullopt}, menu_bar_notice_change());
    // Another notice task that set the flag first leaves the definitions as settled as it found.
    manager.admission->set_definitions_settled(committed.ok() ||
                                               committed.error() == kAlreadySentText);
    if (!committed) return std::nullopt;
    (void)publish_config_changed(app,
                                 CommittedRevision{committed->store_epoch, committed->revision},
                                 "native", std::nullopt);
    return std::move(*committed);
}

}  // namespace

std::string tray_notice_title() {
    return std::string("Quorvane is still running in the ") + kTrayPlace;
}

std::string tray_notice_body(size_t n) {
    if (n == 1)
        return std::string("1 service is still running. Quit Quorvane from the ") + kTrayPlace +
               " to stop it.";
    return std::to_string(n) + " services are still running. Quit Quorvane from the " + kTrayPlace +
           " to stop them.";
}

void send_tray_notice(AppShell& app) {
    auto config = current_config(app);
    if (!config) return;
    auto manager = app.state<ProcessManager>();
    if (!manager) return;
    auto statuses = all_service_statuses(*manager);
    if (!statuses) return;
    size_t n = running_count(*statuses);
    if (n == 0 || config->menu_bar_notice_sent) return;

    std::optional<ConfigSnapshot> committed;
    {
        auto admitted = admit(manager->admission, AdmissionKind::ConfigurationWrite);
        if (!admitted) return;
        committed = commit_notice_flag(app, *manager);
    }
    // Shown only once the flag is committed and every lock and the admission are let go.
    if (committed) app.notify(tray_notice_title(), tray_notice_body(n));
}

}  // namespace qv::shell
