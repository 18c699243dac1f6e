#include "shell/main_loop.hpp"

namespace qv::shell {

void post_to_main(std::function<void()> fn, int priority) {
    g_idle_add_full(
        priority,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace qv::shell
