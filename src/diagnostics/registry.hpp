#pragma once
// The event registry: one JSON document compiled into the program that fixes, per event kind,
// the scopes it may name and the facts it may carry, and `validate_event`, the gate every
// event passes before it is queued, stored or read back.

#include <string_view>

#include "common/json.hpp"
#include "diagnostics/event.hpp"

namespace qv {

// The registry's text exactly as compiled in.
std::string_view diagnostic_registry_text();

// 1 to 64 bytes of ASCII letters, digits, "+", "-" and ".": a program version as the store
// keeps it.
bool is_version_token(std::string_view text);

// The parsed document, shared by all threads; parsed once, on first use, never destroyed.
const Json& diagnostic_registry();

// True when the event may be stored. Takes no lock and changes nothing.
bool validate_event(const Event& event);

// Whether the front end may submit events of this kind (the entry's "frontend" is true).
bool frontend_may_submit(EventName kind);

}  // namespace qv
