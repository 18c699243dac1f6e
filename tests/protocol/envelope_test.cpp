// Failure envelopes, the code table and the UTC time text.

#include "protocol/envelope.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Envelope, FailureEnvelopeHasNullMetadataAndTheCodesWords) {
    EXPECT_EQ(dump_json(failure_envelope("unauthorized", 1772366400000)),
              R"({"app_instance_id":null,"config_revision":null,"error":{"code":"unauthorized",)"
              R"("message":"This connection is not authorized. Copy the current connection text )"
              R"(from Options → MCP.","retryable":false},"observed_at":"2026-03-01T12:00:00Z",)"
              R"("ok":false,"schema_version":1,"store_epoch":null})");

    struct Case {
        std::string code;
        std::string message;
        bool retryable;
    };
    const Case cases[] = {
        {"stale-cursor", kSharedErrorMessage, false},
        {"timeout", kSharedErrorMessage, true},
        {"save-failed", kSharedErrorMessage, true},
        {"state-changed", "State changed. Read current definitions/status before a new request.",
         true},
        {"app-unavailable", "Open Quorvane and enable MCP for this connection.", true},
        {"outcome-unknown",
         "Read current state before retrying. For creation, reuse the original request key.",
         false},
        {"not-owned",
         "This service belongs to an external process. Control it directly in Quorvane.", false},
        {"Unauthorized", kSharedErrorMessage, false},
        {"no-such-code", kSharedErrorMessage, false},
    };
    for (const Case& c : cases) {
        Json e = failure_envelope(c.code);
        EXPECT_EQ(e["error"]["code"], c.code);
        EXPECT_EQ(e["error"]["message"], c.message) << c.code;
        EXPECT_EQ(e["error"]["retryable"], c.retryable) << c.code;
        EXPECT_FALSE(envelope_ok(e));
    }
    int retryable = 0;
    for (auto code : error_codes()) retryable += error_retryable(code) ? 1 : 0;
    EXPECT_EQ(error_codes().size(), 21u);
    EXPECT_EQ(retryable, 4);
}

TEST(Envelope, OnlyTheBooleanTrueIsSuccess) {
    EXPECT_TRUE(envelope_ok(Json{{"ok", true}}));
    EXPECT_FALSE(envelope_ok(Json{{"ok", 1}}));
    EXPECT_FALSE(envelope_ok(Json{{"ok", "true"}}));
    EXPECT_FALSE(envelope_ok(Json::object()));
    EXPECT_FALSE(envelope_ok(Json::array()));
}

TEST(Envelope, UtcTimestamp) {
    EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_timestamp(-5000), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_timestamp(86399999), "1970-01-01T23:59:59Z");
    EXPECT_EQ(utc_timestamp(951782400000), "2000-02-29T00:00:00Z");
    EXPECT_EQ(utc_timestamp(4107542399000), "2100-02-28T23:59:59Z");
    EXPECT_EQ(utc_timestamp(253402300799999), "9999-12-31T23:59:59Z");
    EXPECT_EQ(utc_timestamp(1772366400000), "2026-03-01T12:00:00Z");
}

}  // namespace
}  // namespace qv
