#include "shell/inspector.hpp"

#include <glib.h>

namespace qv::shell {

void close_remote_inspector(bool test_hooks) {
    if (test_hooks) return;
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

}  // namespace qv::shell
