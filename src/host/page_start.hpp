#pragma once
// What the page says of the program's start, for whoever watches it: an update's new program
// reports its start ready only once its window is up (the page loaded and drew, the moment of
// "app.ui_ready"), and a page that failed (its root could not render) as failed. The desktop
// program registers it as managed state; the page's diagnostics events reach it.

#include <functional>

namespace qv {

struct PageStartSignals {
    std::function<void()> ready;
    std::function<void()> failed;
};

}  // namespace qv
