#pragma once
// The agent tool `update_service`: the trusted local connection edits one saved service's name,
// folder, command or readiness check, based on the app instance and configuration revision it
// last read. It only saves; a running service keeps its old command until its next start, and
// the result says whether such a restart is now due.
//
// Runs inside a dispatched request: the host mutex and the definitions lock held, admitted as a
// configuration write.

#include "agent/host.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

// The result data (project_id, service_id, name, redacted path, command and readiness,
// definition_redacted, changed, restart_required, commit_revision, started) or an error code.
Result<Json> handle_update_service(ToolCall& call);

}  // namespace qv
