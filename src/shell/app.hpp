#pragma once
// The desktop program, put together: one instance per user, the kill-on-close guard, the
// application context, the window "main", the start-up, the event loop and the exit.
//
// Exit codes: 0 when the loop ends on a quit request or on SIGTERM, SIGINT or SIGHUP (the
// system's quit message), 0 for a launch handed over to the running instance, 101 for a fatal
// error while starting and for a failure that escapes an event handler.

#include <string>
#include <vector>

namespace qv::shell {

// Never returns.
[[noreturn]] void run(std::vector<std::string> args);

}  // namespace qv::shell
