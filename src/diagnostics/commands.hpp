#pragma once
// The bodies of the eight diagnostics commands: the checks each makes on the caller's side, the
// writer request it sends with its deadline, and the reply or DiagnosticsError it answers; the
// readers of a snapshot selection and of a front-end event, the scope labels, and the JSON forms
// of the replies. The command table routes to these with the registered handle.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "diagnostics/recorder.hpp"

namespace qv {

using DiagnosticsOutcome = Result<void, DiagnosticsError>;

DiagnosticsStatus diagnostics_status(const Diagnostics& diagnostics);
DiagnosticsOutcome diagnostics_set_enabled(const Diagnostics& diagnostics, bool enabled);
DiagnosticsOutcome diagnostics_clear(const Diagnostics& diagnostics);
DiagnosticsOutcome diagnostics_discard_snapshot(const Diagnostics& diagnostics,
                                                const std::string& id);
Result<SnapshotReply, DiagnosticsError> read_snapshot_request(const Diagnostics& diagnostics,
                                                              const std::string& id);
// The selection as the front end sent it: at most 2048 bytes of compact JSON, then decoded.
Result<SnapshotReply, DiagnosticsError> prepare_snapshot(const Diagnostics& diagnostics,
                                                         const Json& selection);
// Names a scope for the user, or nothing.
using ScopeLabeller = std::function<std::optional<std::string>(const Scope&)>;

// The writer's scopes, each labelled when a labeller is given (labels stay null otherwise).
Result<std::vector<ScopeEntry>, DiagnosticsError> list_scopes(const Diagnostics& diagnostics,
                                                              const ScopeLabeller& label);
// One event of the front end, given as JSON text; limited to 20 at once and 10 a second.
DiagnosticsOutcome record_frontend_event(const Diagnostics& diagnostics, std::string_view input);

// {"scope", "run"?, "from"?, "to"?, "incident"?}: any other key or a wrong kind refuses it.
Result<Selection> read_selection(const Json& value);

struct FrontendEvent {
    EventName event = EventName::UiReady;
    Facts facts;
};
// {"event": name, "facts"?: {...}} as text: other keys, repeated keys and trailing text refuse it.
Result<FrontendEvent> read_frontend_event(std::string_view text);

OrderedJson to_json(const std::vector<ScopeEntry>& entries);
// {"id", "bytes": [0-255...], "summary": {...}}, written directly (the bytes are many).
std::string to_json_text(const SnapshotReply& reply);

}  // namespace qv
