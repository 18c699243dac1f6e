#include "platform/fatal_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>

namespace qv {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

// Written once by the installing thread before any handler can run, read by the handlers.
std::atomic<FatalHook> g_hook{nullptr};
struct sigaction g_previous[kSignalCount];
std::terminate_handler g_previous_terminate = nullptr;

size_t index_of(int sig) {
    for (size_t i = 0; i < kSignalCount; ++i)
        if (kFatalSignals[i] == sig) return i;
    return 0;
}

// Puts the default action back and raises the signal again: it is blocked while this handler
// runs, so it is delivered, with the default action, as the handler returns. A fault raised
// by the kernel would also come back by itself when the instruction runs again.
void die_by_default(int sig) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void chain(int sig, siginfo_t* info, void* context) {
    const struct sigaction& previous = g_previous[index_of(sig)];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler == SIG_DFL) return die_by_default(sig);
    if (previous.sa_handler == SIG_IGN) {
        // An ignored fault of the kernel's own would only come back at once, for ever.
        if (info && info->si_code > 0) die_by_default(sig);
        return;
    }
    previous.sa_handler(sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    int saved = errno;
    if (FatalHook hook = g_hook.load(std::memory_order_acquire)) hook();
    errno = saved;
    chain(sig, info, context);
}

void on_terminate() {
    if (FatalHook hook = g_hook.load(std::memory_order_acquire)) hook();
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

// The installing thread's alternate signal stack, unless it already has one. Never freed: a
// handler may run on it until the process ends.
void ensure_alternate_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    long minimum = ::sysconf(_SC_SIGSTKSZ);
    size_t size = std::max<size_t>(minimum > 0 ? static_cast<size_t>(minimum) : 0, 64 * 1024);
    stack_t stack{};
    stack.ss_sp = new char[size];
    stack.ss_size = size;
    ::sigaltstack(&stack, nullptr);
}

}  // namespace

bool install_fatal_hook(FatalHook hook) {
    FatalHook expected = nullptr;
    if (!hook || !g_hook.compare_exchange_strong(expected, hook, std::memory_order_acq_rel))
        return false;
    ensure_alternate_stack();
    for (size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(kFatalSignals[i], &action, &g_previous[i]);
    }
    g_previous_terminate = std::set_terminate(on_terminate);
    return true;
}

long write_at_once(int fd, const void* bytes, size_t size, uint64_t offset) noexcept {
    return static_cast<long>(::pwrite(fd, bytes, size, static_cast<off_t>(offset)));
}

}  // namespace qv
