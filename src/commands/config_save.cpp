#include "commands/config_save.hpp"

#include <string_view>

#include "common/crypto.hpp"
#include "config/config_commands.hpp"
#include "config/config_owner.hpp"
#include "services/admission.hpp"
#include "services/definitions.hpp"
#include "services/process.hpp"

namespace qv {

namespace {

// A UUID in one of the four text forms, where the URN form takes its prefix in lower case only.
bool is_write_id(const std::string& text) {
    constexpr std::string_view kUrnPrefix = "urn:uuid:";
    if (text.size() == 36 + kUrnPrefix.size() && text.rfind(kUrnPrefix, 0) != 0) return false;
    return is_uuid_text(text);
}

// The commit itself, under the definitions lock: the owner's checks and atomic replacement.
Result<ConfigSnapshot> commit_frontend_save(AppShell& app, SaveRequest& request) {
    auto owner = app.state<ConfigOwner>();
    if (!owner) return fail(kSaveFailedText);
    CommitGuard guard{WriterKind::FrontendSave,
                      Expectation{request.store_epoch, request.expected_revision}};
    return owner->transact(guard, frontend_save_change(std::move(request.config)));
}

}  // namespace

Result<OrderedJson> save_config_snapshot(const std::shared_ptr<AppShell>& app,
                                         SaveRequest request) {
    if (!is_write_id(request.ui_write_id)) return fail(kInvalidArgumentText);
    auto manager = app->state<ProcessManager>();
    if (!manager) return fail(kSaveFailedText);

    // Declared in release order: the operation closes first, then the definitions lock goes,
    // then the admission.
    auto admitted = admit(manager->admission, AdmissionKind::ConfigurationWrite);
    if (!admitted) return fail(admitted.error());
    auto definitions = manager->definitions_lock.lock();
    if (!definitions) {
        // A writer failed while holding the lock and may have left the runtime half re-matched:
        // nothing is committed on top of that, and the save counts as failed.
        manager->admission->set_definitions_settled(false);
        return fail(kSaveFailedText);
    }
    Operation operation = begin_config_operation(*app, "save");
    operation.accept();

    auto committed = commit_frontend_save(*app, request);
    manager->admission->set_definitions_settled(committed.ok());
    if (!committed) {
        operation.finish(Outcome::Failed);
        return fail(committed.error());
    }
    // Never fails the save: the commit has happened and the runtime's re-match is its own.
    (void)publish_config_changed(*app,
                                 CommittedRevision{committed->store_epoch, committed->revision},
                                 "ui", request.ui_write_id);
    operation.finish(Outcome::Succeeded);

    OrderedJson reply = to_json(*committed);
    reply["ui_write_id"] = request.ui_write_id;
    return reply;
}

}  // namespace qv
