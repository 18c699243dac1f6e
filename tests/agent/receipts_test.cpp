// Request times, creation digests and receipt pruning.

#include "agent/receipts.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr int64_t kNow = 1'772'366'400;  // 2026-03-01T12:00:00Z

TEST(CreationReceipts, RequestTimeWindowAndForms) {
    struct Case {
        const char* text;
        std::string outcome;  // the code, or "ok"
    };
    const Case cases[] = {
        {"2026-03-01T12:00:00Z", "ok"},
        {"2026-03-01T12:05:00Z", "ok"},                // exactly 300 s ahead
        {"2026-03-01T12:05:01Z", "invalid-argument"},  // 301 s ahead
        {"2026-02-22T12:00:00Z", "ok"},                // exactly 604,800 s old
        {"2026-02-22T11:59:59Z", "request-expired"},   // 604,801 s old
        {"2026-03-01t12:00:00z", "ok"},
        {"2026-03-01 12:00:00Z", "ok"},
        {"2026-03-01T13:04:59.999+01:00", "ok"},  // 12:04:59 UTC, fraction dropped
        {"2026-03-01T07:05:01-04:55", "ok"},
        {"2026-03-01T11:59:60Z", "ok"},                // a leap second
        {"2026-02-29T12:00:00Z", "invalid-argument"},  // 2026 is no leap year
        {"2026-03-01T24:00:00Z", "invalid-argument"},
        {"2026-03-01T12:00:00+24:00", "invalid-argument"},
        {"2026-03-01T12:00:00+0100", "invalid-argument"},
        {"2026-03-01T12:00:00", "invalid-argument"},
        {"2026-03-01T12:00:00Z ", "invalid-argument"},
        {"2026-03-01T12:00:00.Z", "invalid-argument"},
    };
    for (const Case& c : cases) {
        auto at = parse_request_created_at(Json{{"request_created_at", c.text}}, kNow);
        EXPECT_EQ(at.ok() ? "ok" : at.error(), c.outcome) << c.text;
    }
    EXPECT_EQ(parse_request_created_at(Json::object(), kNow).error(), "invalid-argument");
    EXPECT_EQ(parse_request_created_at(Json{{"request_created_at", 5}}, kNow).error(),
              "invalid-argument");
    EXPECT_EQ(*parse_rfc3339("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(*parse_rfc3339("2000-02-29T00:00:00Z"), 951'782'400);
}

TEST(CreationReceipts, DigestIgnoresModeTokenAndCreateDefaults) {
    const Json bare = Json::parse(R"({"mode":"preview","name":"shop","request_key":"k",
        "request_created_at":"2026-03-01T12:00:00Z"})");
    Json full = bare;
    full["mode"] = "apply";
    full["preview_token"] = std::string(64, 'a');
    full["description"] = "";
    full["services"] = Json::array();
    full["allow_duplicate_name"] = false;
    EXPECT_EQ(creation_digest(bare, "create_project"), creation_digest(full, "create_project"));
    EXPECT_EQ(dump_json(creation_digest_input(bare, "create_project")),
              R"({"arguments":{"allow_duplicate_name":false,"description":"","name":"shop",)"
              R"("request_created_at":"2026-03-01T12:00:00Z","request_key":"k","services":[]},)"
              R"("tool":"create_project"})");
    EXPECT_EQ(creation_digest(bare, "create_project"),
              sha256_hex(dump_json(creation_digest_input(bare, "create_project"))));

    Json other = bare;
    other["description"] = "x";
    EXPECT_NE(creation_digest(other, "create_project"), creation_digest(bare, "create_project"));
    // Another tool, and add_services without defaults.
    EXPECT_NE(creation_digest(bare, "add_services"), creation_digest(bare, "create_project"));
    EXPECT_EQ(dump_json(creation_digest_input(Json{{"mode", "apply"}, {"x", 1}}, "add_services")),
              R"({"arguments":{"x":1},"tool":"add_services"})");
}

TEST(CreationReceipts, PruningKeepsSevenDaysAndTheFuture) {
    std::vector<Json> receipts;
    for (const Json& at : {Json(kNow), Json(kNow - 604'800), Json(kNow - 604'801), Json(kNow + 10),
                           Json(-1), Json("1772366400"), Json(nullptr), Json(1.5)}) {
        receipts.push_back(Json{{"created_at", at}});
    }
    receipts.push_back(Json::object());
    receipts.push_back(Json("not an object"));
    prune_creation_receipts(receipts, kNow);
    std::vector<Json> kept;
    for (const Json& r : receipts) kept.push_back(r["created_at"]);
    EXPECT_EQ(kept, (std::vector<Json>{kNow, kNow - 604'800, kNow + 10}));
}

}  // namespace
}  // namespace qv
