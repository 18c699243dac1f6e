#pragma once
// The process's one fatal-error hook. It runs first when the program dies of std::terminate
// (an exception escaping the top of a thread included) or of a fatal signal (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT; handled on an alternate stack so that a stack overflow of the
// installing thread still reaches it), and then the handler that was in force before runs as
// it would have. The hook may use only async-signal-safe calls.

#include <cstddef>
#include <cstdint>

namespace qv {

using FatalHook = void (*)() noexcept;

// Installs the hook once per process; false (and nothing changes) when one is installed.
bool install_fatal_hook(FatalHook hook);

// One positioned write, async-signal-safe; the bytes written or -1.
long write_at_once(int fd, const void* bytes, size_t size, uint64_t offset) noexcept;

}  // namespace qv
