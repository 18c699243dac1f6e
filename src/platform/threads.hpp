#pragma once
// Naming threads, so that they can be told apart in ps, top and debuggers.

#include <thread>

namespace qv {

// Sets the name of a running thread (at most 15 bytes are kept); failures are ignored.
void set_thread_name(std::thread& thread, const char* name);

}  // namespace qv
