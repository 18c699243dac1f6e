#include "update/update_rows.hpp"

#include <fmt/format.h>

#include "update/updater.hpp"

namespace qv {

namespace {

ParamSpec updater_param() {
    return state_param<Updater>("updater");
}

UpdaterHandle updater_of(const CommandCall& call) {
    return call.state<Updater>("updater");
}

// An enumeration argument: its text, or an object whose only member's key is the text (the
// member's value is ignored).
template <class T>
RecordReader enum_reader(std::optional<T> (*from_text)(std::string_view), const char* expected) {
    return [from_text, expected](const Json& value) -> Result<std::any> {
        const Json* name = &value;
        Json key;
        if (value.is_object()) {
            if (value.size() != 1) {
                return fail(
                    fmt::format("invalid length {}, expected map with a single key", value.size()));
            }
            key = value.begin().key();
            name = &key;
        } else if (!value.is_string()) {
            return fail(fmt::format("invalid type: {}, expected string or map", json_kind(value)));
        }
        const std::string& text = name->get_ref<const std::string&>();
        auto parsed = from_text(text);
        if (!parsed) return fail(fmt::format("unknown variant `{}`, expected {}", text, expected));
        return std::any(*parsed);
    };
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
