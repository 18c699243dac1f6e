// The configuration commands: the two loads and the front end's save.

#include "commands/config_save.hpp"
#include "commands/rows.hpp"
#include "config/config_commands.hpp"
#include "config/config_owner.hpp"
#include "model/model.hpp"

namespace qv {

namespace {

CommandSpec load_config_row() {
    return {"load_config", {}, CommandMode::Main, [](CommandCall& call) -> CommandResult {
                return reply_with(load_config_command(*call.app()),
                                  [](OrderedJson config) { return config; });
            }};
}

CommandSpec load_config_snapshot_row() {
    return {"load_config_snapshot", {}, CommandMode::Main, [](CommandCall& call) -> CommandResult {
                return reply_with(load_config_snapshot_command(*call.app()));
            }};
}

CommandSpec save_config_snapshot_row() {
    return {"save_config_snapshot",
            {record_param("config", reader_of(&read_config_argument)), text_param("storeEpoch"),
             text_param("expectedRevision"), text_param("uiWriteId")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                SaveRequest request{
                    call.arg<AppConfig>("config"), call.arg<std::string>("storeEpoch"),
                    call.arg<std::string>("expectedRevision"), call.arg<std::string>("uiWriteId")};
                return reply_with(save_config_snapshot(call.app(), std::move(request)),
                                  [](OrderedJson saved) { return saved; });
            }};
}

}  // namespace

std::vector<CommandSpec> config_rows() {
    return {load_config_row(), load_config_snapshot_row(), save_config_snapshot_row()};
}

}  // namespace qv
