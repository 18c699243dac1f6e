#include "platform/threads.hpp"

#include <pthread.h>

namespace qv {

void set_thread_name(std::thread& thread, const char* name) {
    (void)::pthread_setname_np(thread.native_handle(), name);
}

}  // namespace qv
