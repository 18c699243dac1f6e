#pragma once
// Threads: naming them, so that they can be told apart in ps, top and debuggers, and the one
// way out when a thread the program cannot run without cannot be started.

#include <thread>

namespace qv {

// Sets the name of a running thread (at most 15 bytes are kept); failures are ignored.
void set_thread_name(std::thread& thread, const char* name);

// Prints the message to the error stream and aborts (which the panic hook records).
[[noreturn]] void fatal(const char* message);

}  // namespace qv
