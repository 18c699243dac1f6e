#include "agent/cursors.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"

namespace qv {
namespace {

constexpr int64_t kNow = 1'772'366'400;  // 2026-03-01T12:00:00Z
constexpr std::chrono::milliseconds kLifetime{300'000};

struct Pager {
    CursorKey key = new_cursor_key();
    int64_t now = kNow;
    PageScope scope{"c1", "list_services", Json{{"project_id", "p1"}}, "e1", "7", 0};

    Result<Json, PageError> page(std::span<const Json> items, Json extra = Json::object()) const {
        PageScope s = scope;
        for (const auto& [k, v] : extra.items()) s.arguments[k] = v;
        return paginate(PageContext{key, now, kLifetime}, s, items);
    }
};

std::vector<Json> numbered(size_t n) {
    std::vector<Json> items;
    for (size_t i = 0; i < n; ++i) items.push_back(Json{{"id", i}});
    return items;
}

// A cursor signed with the pager's key around any payload, to reach the checks after the signature.
std::string signed_cursor(const Pager& p, const Json& payload) {
    std::string text = dump_json(payload);
    auto mac =
        hmac_sha256(std::string_view(reinterpret_cast<const char*>(p.key.bytes.data()), 32), text);
    return to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()) + "." +
           to_hex(mac.data(), 32);
}

TEST(PageCursors, PageSizes) {
    struct Case {
        const char* name;
        size_t items;
        Json page_size;  // null: not sent
        size_t returned;
        bool more;
    };
    const Case cases[] = {
        {"empty list", 0, nullptr, 0, false},
        {"exactly the default", 50, nullptr, 50, false},
        {"one past the default", 51, nullptr, 50, true},
        {"page_size 10", 11, 10, 10, true},
        {"page_size 10.0 counts as 10", 11, 10.0, 10, true},
        {"a fraction falls back to 50", 60, 10.5, 50, true},
        {"a negative size falls back to 50", 60, -1, 50, true},
        {"more than the list", 3, 100, 3, false},
    };
    Pager p;
    for (const auto& c : cases) {
        auto items = numbered(c.items);
        Json extra = c.page_size.is_null() ? Json::object() : Json{{"page_size", c.page_size}};
        auto page = p.page(items, extra);
        ASSERT_TRUE(page.ok()) << c.name;
        EXPECT_EQ((*page)["items"].size(), c.returned) << c.name;
        EXPECT_EQ((*page)["next_cursor"].is_string(), c.more) << c.name;
        EXPECT_EQ((*page)["next_cursor"].is_null(), !c.more) << c.name;
    }
    auto empty = p.page({});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(dump_json(*empty), R"({"items":[],"next_cursor":null})");
}

TEST(PageCursors, FollowingCursorsVisitsEveryItemOnceAndReplaysAreAccepted) {
    Pager p;
    auto items = numbered(237);
    std::vector<Json> seen;
    Json extra = Json::object();
    std::string first_cursor;
    for (int size : {100, 7, 100, 100}) {  // the size may change between pages
        extra["page_size"] = size;
        auto page = p.page(items, extra);
        ASSERT_TRUE(page.ok());
        for (const Json& item : (*page)["items"]) seen.push_back(item);
        if ((*page)["next_cursor"].is_null()) break;
        extra["cursor"] = (*page)["next_cursor"];
        if (first_cursor.empty()) first_cursor = extra["cursor"];
    }
    EXPECT_EQ(seen, items);

    // Nothing changed: the same cursor gives the same page again.
    auto again = p.page(items, {{"cursor", first_cursor}, {"page_size", 7}});
    auto once_more = p.page(items, {{"cursor", first_cursor}, {"page_size", 7}});
    ASSERT_TRUE(again.ok() && once_more.ok());
    EXPECT_EQ((*again)["items"], (*once_more)["items"]);
    EXPECT_EQ((*again)["items"][0]["id"], 100);
}

TEST(PageCursors, StaleWhenAnythingBoundHasChanged) {
    Pager issuer;
    auto items = numbered(120);
    auto first = issuer.page(items);
    ASSERT_TRUE(first.ok());
    const std::string cursor = (*first)["next_cursor"];
    size_t dot = cursor.find('.');

    auto flip = [](std::string s, size_t at) {
        s[at] = s[at] == '0' ? '1' : '0';
        return s;
    };
    std::string upper = cursor;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* name;
        std::function<void(Pager&, std::string&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"unchanged", [](Pager&, std::string&) {}, true},
        {"upper-case hex", [&](Pager&, std::string& c) { c = upper; }, true},
        {"at its last second", [](Pager& p, std::string&) { p.now += 300; }, true},
        {"a second after", [](Pager& p, std::string&) { p.now += 301; }, false},
        {"after a commit", [](Pager& p, std::string&) { p.scope.config_revision = "8"; }, false},
        {"another store epoch", [](Pager& p, std::string&) { p.scope.store_epoch = "e2"; }, false},
        {"after a grant edit", [](Pager& p, std::string&) { p.scope.permission_revision = 1; },
         false},
        {"another connection", [](Pager& p, std::string&) { p.scope.connection_id = "c2"; }, false},
        {"another tool", [](Pager& p, std::string&) { p.scope.tool = "list_actions"; }, false},
        {"another project", [](Pager& p, std::string&) { p.scope.arguments["project_id"] = "p2"; },
         false},
        {"after a restart (new key)", [](Pager& p, std::string&) { p.key = new_cursor_key(); },
         false},
        {"payload changed", [&](Pager&, std::string& c) { c = flip(c, dot - 10); }, false},
        {"signature changed", [&](Pager&, std::string& c) { c = flip(c, c.size() - 1); }, false},
        {"signature cut short", [](Pager&, std::string& c) { c.resize(c.size() - 2); }, false},
        {"a second full stop", [](Pager&, std::string& c) { c += ".00"; }, false},
        {"no full stop", [&](Pager&, std::string& c) { c.erase(dot, 1); }, false},
        {"odd hex length", [&](Pager&, std::string& c) { c.erase(0, 1); }, false},
        {"not hex", [](Pager&, std::string& c) { c[0] = 'g'; }, false},
    };
    for (const auto& c : cases) {
        Pager p = issuer;
        std::string text = cursor;
        c.change(p, text);
        auto page = p.page(items, {{"cursor", text}});
        if (c.accepted) {
            ASSERT_TRUE(page.ok()) << c.name;
            EXPECT_EQ((*page)["items"][0]["id"], 50) << c.name;
        } else {
            ASSERT_FALSE(page.ok()) << c.name;
            EXPECT_EQ(page_error_code(page.error()), "stale-cursor") << c.name;
        }
    }
}

// Validly signed payloads whose contents break a later rule.
TEST(PageCursors, SignedPayloadsAreStillChecked) {
    Pager p;
    auto items = numbered(10);
    const std::string binding = cursor_binding(p.scope);
    struct Case {
        const char* name;
        Json payload;
        long first;  // -1: stale; -2: an empty page
    };
    const Case cases[] = {
        {"offset at the end gives an empty page",
         {{"binding", binding}, {"expires", kNow}, {"offset", 10}},
         -2},
        {"offset past the end", {{"binding", binding}, {"expires", kNow}, {"offset", 11}}, -1},
        {"negative offset", {{"binding", binding}, {"expires", kNow}, {"offset", -1}}, -1},
        {"fractional expiry counts as 0",
         {{"binding", binding}, {"expires", kNow + 0.5}, {"offset", 1}},
         -1},
        {"expiry beyond 64 bits counts as 0",
         {{"binding", binding}, {"expires", UINT64_MAX}, {"offset", 1}},
         -1},
        {"no binding", {{"expires", kNow}, {"offset", 1}}, -1},
        {"not an object", Json::array({binding, kNow, 1}), -1},
        {"a good one", {{"binding", binding}, {"expires", kNow}, {"offset", 4}}, 4},
    };
    for (const auto& c : cases) {
        auto page = p.page(items, {{"cursor", signed_cursor(p, c.payload)}});
        if (c.first == -1) {
            EXPECT_FALSE(page.ok()) << c.name;
            continue;
        }
        ASSERT_TRUE(page.ok()) << c.name;
        if (c.first == -2)
            EXPECT_TRUE((*page)["items"].empty()) << c.name;
        else
            EXPECT_EQ((*page)["items"][0]["id"], c.first) << c.name;
    }
}

TEST(PageCursors, BindingIgnoresOnlyCursorAndPageSize) {
    PageScope a{"c1", "list_services", Json{{"project_id", "p1"}}, "e1", "7", 3};
    PageScope b = a;
    b.arguments["cursor"] = "x";
    b.arguments["page_size"] = 10;
    EXPECT_EQ(cursor_binding(a), cursor_binding(b));
    EXPECT_EQ(cursor_binding(a),
              sha256_hex(R"(["c1","list_services",{"project_id":"p1"},"e1","7",3])"));
}

Json item_of_size(size_t bytes) {
    // {"t":"..."} is 8 bytes around its text
    return Json{{"t", std::string(bytes - 8, 'x')}};
}

TEST(PageCursors, LargeItemsShrinkThePage) {
    Pager p;
    std::vector<Json> items(5, item_of_size(100'000));
    auto page = p.page(items);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ((*page)["items"].size(), 2u);
    EXPECT_LT(dump_json(*page).size(), kPageDataLimit);
    auto next = p.page(items, {{"cursor", (*page)["next_cursor"]}});
    ASSERT_TRUE(next.ok());
    EXPECT_EQ((*next)["items"].size(), 2u);

    // {"items":[ITEM],"next_cursor":null} is 31 bytes around the item.
    std::vector<Json> fits = {item_of_size(kPageDataLimit - 1 - 31)};
    auto one = p.page(fits);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(dump_json(*one).size(), kPageDataLimit - 1);
    std::vector<Json> too_big = {item_of_size(kPageDataLimit - 31)};
    auto refused = p.page(too_big);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(page_error_code(refused.error()), "capacity-exceeded");
}

}  // namespace
}  // namespace qv
