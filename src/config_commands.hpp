#pragma once
// The bodies of the two configuration load commands. Each load is recorded as a
// "config.operation" (kind "load") and refreshes the recorder's table of known actions;
// the command layer routes the commands here and encodes the replies.

#include <string_view>

#include "app_shell.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "config_document.hpp"
#include "diagnostics/operation.hpp"

namespace qv {

// Begins a "config.operation" of the given kind ("load" or "save") with the registered
// recorder, or with none when no recorder is registered.
Operation begin_config_operation(const AppShell& app, std::string_view kind);

// A copy of the configuration, recorded as one load.
Result<AppConfig> load_config_with_operation(const AppShell& app);

// "load_config": the whole configuration, menu_bar_notice_sent included, each record's keys in
// declaration order.
Result<OrderedJson> load_config_command(const AppShell& app);

// "load_config_snapshot": {config, revision, store_epoch} without menu_bar_notice_sent.
Result<Json> load_config_snapshot_command(const AppShell& app);

}  // namespace qv
