#include "update/update_rows.hpp"

#include "update/updater.hpp"

namespace qv {

namespace {

ParamSpec updater_param() {
    return state_param<Updater>("updater");
}

UpdaterHandle updater_of(const CommandCall& call) {
    return call.state<Updater>("updater");
}

CommandResult update_state_row(CommandCall& call) {
    auto status = current_update_status(*updater_of(call));
    if (!status) return reject_text(status.error());
    return reply_value(to_json(*status));
}

CommandResult check_for_update_row(CommandCall& call) {
    return null_or_error(begin_update_check(call.app(), updater_of(call), CheckOrigin::Manual));
}

CommandResult install_update_row(CommandCall& call) {
    return null_or_error(install_update(call.app(), updater_of(call)));
}

CommandResult finish_update_row(CommandCall& call) {
    const auto* reason = call.opt_arg<UpdateBlocker>("reason");
    return null_or_error(finish_update(
        call.app(), updater_of(call), call.arg<std::string>("attemptId"),
        call.arg<FinishMode>("mode"), reason ? std::optional(*reason) : std::nullopt));
}

CommandResult restart_for_update_row(CommandCall& call) {
    return null_or_error(restart_for_update(call.app(), updater_of(call)));
}

}  // namespace

std::vector<CommandSpec> update_rows() {
    using M = CommandMode;
    return {
        {"update_state", {updater_param()}, M::Main, update_state_row},
        {"check_for_update", {updater_param()}, M::Main, check_for_update_row},
        {"install_update", {updater_param()}, M::Main, install_update_row},
        {"finish_update",
         {updater_param(), arg_param("attemptId", ArgKind::Text),
          record_param(
              "mode", enum_reader(&finish_mode_from_text, "one of `automatic`, `manual`, `defer`")),
          record_param("reason",
                       enum_reader(&update_blocker_from_text,
                                   "one of `services`, `actions`, `terminals`, "
                                   "`project-operations`, `editing`, `config-save`, "
                                   "`window-hidden`, `state-unavailable`"),
                       true)},
         M::Main,
         finish_update_row},
        {"restart_for_update", {updater_param()}, M::Main, restart_for_update_row},
    };
}

}  // namespace qv
