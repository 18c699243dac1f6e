#pragma once
// The bodies of the two configuration load commands. Each load is recorded as a
// "config.operation" (kind "load") and refreshes the recorder's table of known actions;
// the command layer routes the commands here and encodes the replies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config_document.hpp"
#include "diagnostics/operation.hpp"
#include "diagnostics/recorder.hpp"
#include "host/app_shell.hpp"
#include "model/model.hpp"

namespace qv {

// Begins a "config.operation" of the given kind ("load" or "save") with the registered
// recorder, or with none when no recorder is registered.
Operation begin_config_operation(const AppShell& app, std::string_view kind);

// Every configured action with its project, in configuration order.
std::vector<ActionOfProject> actions_of_projects(const std::vector<Project>& projects);

// Hands the recorder registered with the shell the actions of these projects.
void refresh_known_actions(const AppShell& app, const std::vector<Project>& projects);

// The label of a diagnostics scope: "Quorvane" for the app, the configured name of a project,
// service or action (the first match in configuration order), none for a terminal or an
// unknown id.
std::optional<std::string> scope_label(const Scope& scope, const AppConfig& config);

// A copy of the configuration, recorded as one load.
Result<AppConfig> load_config_with_operation(const AppShell& app);

// "load_config": the whole configuration, menu_bar_notice_sent included, each record's keys in
// declaration order.
Result<OrderedJson> load_config_command(const AppShell& app);

// "load_config_snapshot": {config, revision, store_epoch} without menu_bar_notice_sent.
Result<ConfigSnapshot> load_config_snapshot_command(const AppShell& app);

}  // namespace qv
