#include "platform/threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace qv {

void set_thread_name(std::thread& thread, const char* name) {
    (void)::pthread_setname_np(thread.native_handle(), name);
}

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

}  // namespace qv
