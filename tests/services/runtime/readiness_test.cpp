#include "services/readiness.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Readiness, AcceptedUrlsAndTheirSerialization) {
    struct Case {
        const char* url;
        const char* href;
        uint16_t port;
    };
    const std::vector<Case> cases = {
        {"http://localhost:3000", "http://localhost:3000/", 3000},
        {"http://127.0.0.1:8080/health", "http://127.0.0.1:8080/health", 8080},
        {"http://[::1]:65535/a/b", "http://[::1]:65535/a/b", 65535},
        {"http://localhost:08080/", "http://localhost:8080/", 8080},
        {"http://localhost:80/x", "http://localhost/x", 80},
        {"http://localhost:3000/a/./b/../c", "http://localhost:3000/a/c", 3000},
        {"http://localhost:3000/a b", "http://localhost:3000/a%20b", 3000},
        {"http://localhost:3000/caf\xc3\xa9", "http://localhost:3000/caf%C3%A9", 3000},
    };
    for (const auto& c : cases) {
        auto r = validate_readiness("http", c.url);
        ASSERT_TRUE(r) << c.url;
        EXPECT_EQ(r->href, c.href) << c.url;
        EXPECT_EQ(r->port_or_default(), c.port) << c.url;
    }
}

TEST(Readiness, RefusedConfigurations) {
    struct Case {
        const char* mode;
        const char* url;
    };
    const std::vector<Case> cases = {
        {"HTTP", "http://localhost:3000"},
        {"https", "http://localhost:3000"},
        {"http", "https://localhost:3000"},
        {"http", "HTTP://localhost:3000"},
        {"http", "http://LOCALHOST:3000"},
        {"http", "http://localhost"},
        {"http", "http://localhost:/"},
        {"http", "http://localhost:0"},
        {"http", "http://localhost:65536"},
        {"http", "http://::1:3000"},
        {"http", "http://localhost:3000/?a=1"},
        {"http", "http://localhost:3000/#top"},
        {"http", "http://u@localhost:3000"},
        {"http", " http://localhost:3000"},
        {"http", "http://localhost:3000 "},
        {"http", "http://localhost:3000/a\\b"},
        {"http", "http://example.com:3000"},
        {"http", "http://localhost:3x00"},
        {"http", "http://localhost:3000\xc2\xa0"},        // a trailing no-break space
        {"http", "http://localhost:3000/a\xe2\x80\xa8"},  // a path ending in a line separator
    };
    for (const auto& c : cases) {
        auto r = validate_readiness(c.mode, c.url);
        ASSERT_FALSE(r) << c.mode << " " << c.url;
        EXPECT_EQ(r.error(), "invalid-readiness");
    }
}

TEST(Readiness, InitialState) {
    auto r = initial_readiness("http://localhost:3000");
    EXPECT_EQ(dump_json(to_json(r)),
              R"({"kind":"waiting","url":"http://localhost:3000","slow":false,"elapsed_ms":0,)"
              R"("last_result":"pending","http_status":null})");
}

}  // namespace
}  // namespace qv
