#pragma once
// The close-to-tray notice: the first time the window is closed while services run, the user is
// told once that the program goes on in the tray. That it was said is recorded in config.json
// (menu_bar_notice_sent) as an ordinary configuration write, before the notice is shown, so it is
// never said again, in this run or a later one.

#include <cstddef>
#include <string>

#include "host/app_shell.hpp"

namespace qv::shell {

std::string tray_notice_title();
// For n services still running (n >= 1).
std::string tray_notice_body(size_t n);

// Runs in a task after a close request; never reports a failure. n counts every runtime status
// that is running or adopted, configured or not.
void send_tray_notice(AppShell& app);

}  // namespace qv::shell
