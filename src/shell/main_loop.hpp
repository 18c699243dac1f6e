#pragma once
// Handing work to the GTK main loop from any thread.

#include <glib.h>

#include <functional>

namespace qv::shell {

// Runs fn on the main loop at this priority; nothing runs once the loop has ended.
void post_to_main(std::function<void()> fn, int priority = G_PRIORITY_HIGH);

}  // namespace qv::shell
