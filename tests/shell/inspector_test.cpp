// The remote inspector's variables at start-up, in the program users run and in a test build.

#include "shell/inspector.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::shell {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(Inspector, OnlyATestBuildKeepsTheInspectorVariables) {
    struct Case {
        bool test_hooks;
        std::optional<std::string> server, http_server;
    };
    for (const Case& c : {Case{false, std::nullopt, std::nullopt},
                          Case{true, "127.0.0.1:4444", "127.0.0.1:4445"}}) {
        ::setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444", 1);
        ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:4445", 1);
        ::setenv("WEBKIT_OTHER_SETTING", "kept", 1);
        close_remote_inspector(c.test_hooks);
        EXPECT_EQ(variable("WEBKIT_INSPECTOR_SERVER"), c.server) << c.test_hooks;
        EXPECT_EQ(variable("WEBKIT_INSPECTOR_HTTP_SERVER"), c.http_server) << c.test_hooks;
        EXPECT_EQ(variable("WEBKIT_OTHER_SETTING"), "kept");
    }
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    ::unsetenv("WEBKIT_OTHER_SETTING");
}

}  // namespace
}  // namespace qv::shell
