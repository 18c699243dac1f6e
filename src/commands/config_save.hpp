#pragma once
// The front end's save: the one road by which the window changes config.json. It passes the
// admission gate as a configuration write, holds the definitions lock from before the commit
// until after "config-changed", records the save as a "config.operation", commits through the
// configuration owner and lets the runtime re-match every service against the new definitions.

#include <memory>
#include <string>

#include "common/error_codes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config_document.hpp"
#include "host/app_shell.hpp"

namespace qv {

struct SaveRequest {
    AppConfig config;
    std::string store_epoch;
    std::string expected_revision;
    std::string ui_write_id;
};

// {config, store_epoch, revision, ui_write_id} of the committed state, or the refusal text:
// "invalid-argument", the gate's "Update finalization is in progress.", "state-changed",
// "config-external-change", "capacity-exceeded" or "save-failed".
Result<OrderedJson> save_config_snapshot(const std::shared_ptr<AppShell>& app, SaveRequest request);

}  // namespace qv
