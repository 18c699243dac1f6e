// The desktop entry a launcher reads names the window the program opens, so the dock shows the
// running program under the entry's name and icon.

#include <gtest/gtest.h>

#include "e2e/window_fixture.hpp"

namespace qv::e2e {
namespace {

class Package : public WindowTest {};

TEST_F(Package, TheWindowsClassIsTheOneTheDesktopEntryNames) {
    std::string entry =
        test::read_text(fs::path(QUORVANE_BINARY_DIR) / "com.mirtoll.quorvane.desktop");
    auto at = entry.find("\nStartupWMClass=");
    ASSERT_NE(at, std::string::npos) << entry;
    at += 16;
    std::string wm_class = entry.substr(at, entry.find('\n', at) - at);

    start();
    std::string id = window_id();
    ASSERT_FALSE(id.empty());
    // WM_CLASS(STRING) = "<instance>", "<class>": a dock matches the entry on the instance.
    std::string property = x_tool("xprop", {"-id", id, "WM_CLASS"});
    EXPECT_NE(property.find("= \"" + wm_class + "\", "), std::string::npos) << property;
}

}  // namespace
}  // namespace qv::e2e
