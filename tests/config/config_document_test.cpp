#include "config/config_document.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

const std::string kEpoch = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kConnection = "c0ffee00-1234-4abc-8def-0123456789ab";

std::string fixture(const std::string& name) {
    return test::read_text(std::filesystem::path(QUORVANE_TEST_FIXTURES) / "model" / name);
}

Json parse(const std::string& text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value.ok()) << text;
    return value.ok() ? *value : Json();
}

// A valid native section; the receipts and the revision are the parts tests vary.
Json native_json(const Json& receipts = Json::array(), const Json& revision = "0") {
    return Json{{"schema_version", 1},
                {"store_epoch", kEpoch},
                {"revision", revision},
                {"creation_receipts", receipts},
                {"created_projects", Json::object()}};
}

Json receipt(const std::string& connection, const std::string& request) {
    return Json{{"connection_id", connection},
                {"request_key", request},
                {"created_at", 1700000000000},
                {"digest", std::string(64, 'a')},
                {"result", {{"project_id", kEpoch}, {"services", Json::array()}}}};
}

Result<ConfigDocument> read_with_native(const Json& native) {
    return parse_config_document(Json{{"_quorvane_native", native}});
}

std::string nested_arrays(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ConfigDocumentText, RefusesUnreadableFiles) {
    struct Case {
        const char* name;
        std::string text;
    };
    // check_view carries any value, so nesting depth is measured from the document's top.
    const Case refused[] = {
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"line comment", "{\"projects\":[] // none\n}"},
        {"block comment", "/* saved */ {}"},
        {"trailing comma", R"({"projects":[],})"},
        {"trailing comma in a list", R"({"projects":[{"id":"p","name":"x"},]})"},
        {"invalid UTF-8", "{\"last_project_id\":\"\xC3\x28\"}"},
        {"nesting past 128 levels", R"({"display":{"check_view":)" + nested_arrays(127) + "}}"},
        {"top-level array", "[]"},
        {"top-level array of the fields", R"([[],[],{},null,false])"},
        {"top-level string", R"("config")"},
        {"top-level null", "null"},
        {"empty file", ""},
        {"text after the value", "{} x"},
        {"two values", "{}{}"},
    };
    for (const auto& c : refused) EXPECT_FALSE(read_config_document(c.text).ok()) << c.name;

    auto deepest = read_config_document(R"({"display":{"check_view":)" + nested_arrays(126) + "}}");
    ASSERT_TRUE(deepest.ok()) << deepest.error();
    EXPECT_TRUE(read_config_document(" \r\n\t{}\r\n").ok());
}

TEST(ConfigDocumentText, RepeatedKeysKeepTheLast) {
    auto doc = read_config_document(
        R"({"last_project_id":"a","last_project_id":"b","menu_bar_notice_sent":true,)"
        R"("menu_bar_notice_sent":false})");
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->config.last_project_id, "b");
    EXPECT_FALSE(doc->config.menu_bar_notice_sent);
}

TEST(ConfigDocument, EmptyObjectIsAnEmptyConfigurationWithAFreshNativeSection) {
    auto doc = read_config_document("{}");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->config, AppConfig{});
    EXPECT_EQ(doc->native.schema_version, 1u);
    EXPECT_EQ(doc->native.revision, "0");
    EXPECT_TRUE(is_uuid_text(doc->native.store_epoch));
    EXPECT_TRUE(doc->native.creation_receipts.empty());
    EXPECT_TRUE(doc->native.created_projects.empty());
    auto again = read_config_document("{}");
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->native.store_epoch, doc->native.store_epoch);
}

TEST(ConfigDocument, RefusesBrokenFields) {
    const char* refused[] = {
        R"({"groups":[],"projects":[]})",
        R"({"projects":null})",
        R"({"projects":{}})",
        R"({"projects":["p"]})",
        R"({"groups":[{"id":"p"}]})",
        R"({"services":null})",
        R"({"services":[{"id":"s"}]})",
        R"({"display":null})",
        R"({"display":"dark"})",
        R"({"display":{"text_scale":"1.15"}})",
        R"({"last_project_id":7})",
        R"({"last_project_id":["p"]})",
        R"({"menu_bar_notice_sent":"true"})",
        R"({"menu_bar_notice_sent":null})",
        R"({"_quorvane_native":null})",
        R"({"_quorvane_native":"native"})",
    };
    for (const char* text : refused) EXPECT_FALSE(read_config_document(text).ok()) << text;
}

TEST(ConfigDocument, GroupsIsASecondNameOfProjects) {
    auto doc = read_config_document(R"({"groups":[{"id":"p","name":"Shop"}],"theme":"x"})");
    ASSERT_TRUE(doc.ok()) << doc.error();
    ASSERT_EQ(doc->config.projects.size(), 1u);
    EXPECT_EQ(doc->config.projects[0].name, "Shop");
    Json value = to_document(doc->config);
    EXPECT_TRUE(value.contains("projects"));
    EXPECT_FALSE(value.contains("groups"));
    EXPECT_FALSE(value.contains("theme"));
}

TEST(ConfigDocument, LastProjectIdNullReadsAsNoneAndIsWrittenAsNull) {
    auto doc = read_config_document(R"({"last_project_id":null})");
    ASSERT_TRUE(doc.ok());
    EXPECT_FALSE(doc->config.last_project_id.has_value());
    EXPECT_TRUE(to_document(doc->config)["last_project_id"].is_null());
}

TEST(NativeSection, FieldRules) {
    struct Case {
        const char* name;
        Json native;
        bool passes;
    };
    auto with = [](const char* key, Json value) {
        Json n = native_json();
        n[key] = std::move(value);
        return n;
    };
    Json sixth = native_json();
    sixth["extra"] = 1;
    Json without = native_json();
    without.erase("created_projects");
    const Case cases[] = {
        {"valid", native_json(), true},
        {"sixth key", sixth, false},
        {"no created_projects", without, false},
        {"schema_version 2", with("schema_version", 2), false},
        {"schema_version 1.0", with("schema_version", 1.0), false},
        {"schema_version text", with("schema_version", "1"), false},
        {"schema_version -1", with("schema_version", -1), false},
        {"revision 7", with("revision", "7"), true},
        {"revision max", with("revision", "18446744073709551615"), true},
        {"revision 07", with("revision", "07"), false},
        {"revision 00", with("revision", "00"), false},
        {"revision empty", with("revision", ""), false},
        {"revision +7", with("revision", "+7"), false},
        {"revision -1", with("revision", "-1"), false},
        {"revision trailing blank", with("revision", "7 "), false},
        {"revision past 2^64-1", with("revision", "18446744073709551616"), false},
        {"revision as a number", with("revision", 7), false},
        {"store_epoch bare upper case", with("store_epoch", "3F2504E04F8941D39A0C0305E82C3301"),
         true},
        {"store_epoch in braces", with("store_epoch", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"),
         true},
        {"store_epoch URN", with("store_epoch", "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301"),
         true},
        {"store_epoch not a UUID", with("store_epoch", "3f2504e0-4f89-41d3-9a0c"), false},
        {"store_epoch null", with("store_epoch", nullptr), false},
        {"receipts not an array", with("creation_receipts", Json::object()), false},
        {"receipt not an object", with("creation_receipts", Json::array({"r"})), false},
        {"created_projects pair", with("created_projects", {{kEpoch, kConnection}}), true},
        {"created_projects value not a UUID", with("created_projects", {{kEpoch, "agent"}}), false},
        {"created_projects key not a UUID", with("created_projects", {{"p1", kConnection}}), false},
        {"created_projects value a number", with("created_projects", {{kEpoch, 1}}), false},
        {"created_projects an array", with("created_projects", Json::array()), false},
        {"array of five", Json::array({1, kEpoch, "3", Json::array(), Json::object()}), true},
        {"array of four", Json::array({1, kEpoch, "3", Json::array()}), false},
        {"array of six", Json::array({1, kEpoch, "3", Json::array(), Json::object(), 0}), false},
    };
    for (const auto& c : cases) {
        auto doc = read_with_native(c.native);
        EXPECT_EQ(doc.ok(), c.passes) << c.name << (doc.ok() ? "" : ": " + doc.error());
    }
}

TEST(NativeSection, IsKeptAsWritten) {
    Json native = native_json(Json::array(), "18446744073709551615");
    native["store_epoch"] = "3F2504E04F8941D39A0C0305E82C3301";
    auto doc = read_with_native(native);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(to_document(doc->native), native);
    EXPECT_EQ(parse_revision_text(doc->native.revision), UINT64_MAX);

    // Reading a value the caller keeps copies the receipts; reading one handed over moves them.
    const Json document{
        {"_quorvane_native", native_json(Json::array({receipt(kConnection, kEpoch)}))}};
    const Json before = document;
    auto copied = parse_config_document(document);
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(document, before);
    auto moved = parse_config_document(Json(document));
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->native, copied->native);
    EXPECT_EQ(copied->native.creation_receipts.at(0), receipt(kConnection, kEpoch));

    Native fresh = new_native_section();
    EXPECT_EQ(fresh.schema_version, 1u);
    EXPECT_EQ(fresh.revision, "0");
    ASSERT_EQ(fresh.store_epoch.size(), 36u);
    EXPECT_EQ(fresh.store_epoch[14], '4');
    EXPECT_EQ(fresh.store_epoch.find_first_of("ABCDEF"), std::string::npos);
}

TEST(CreationReceipts, MemberRules) {
    struct Case {
        const char* name;
        const char* member;  // a member of the receipt, or "result" paths below
        Json value;
        bool passes;
    };
    const Case cases[] = {
        {"created_at -5", "created_at", -5, true},
        {"created_at i64 max", "created_at", INT64_MAX, true},
        {"created_at i64 min", "created_at", INT64_MIN, true},
        {"created_at 1.5", "created_at", 1.5, false},
        {"created_at 1.0", "created_at", 1.0, false},
        {"created_at past i64", "created_at", UINT64_MAX, false},
        {"created_at text", "created_at", "1", false},
        {"digest 63", "digest", std::string(63, 'a'), false},
        {"digest 65", "digest", std::string(65, 'a'), false},
        {"digest letter past f", "digest", std::string(63, 'a') + "g", false},
        {"digest mixed case", "digest", std::string(32, 'F') + std::string(32, '0'), true},
        {"connection_id not a UUID", "connection_id", "agent", false},
        {"request_key missing", "request_key", nullptr, false},
        {"result not an object", "result", Json::array(), false},
        {"result project_id not a UUID",
         "result",
         {{"project_id", "p"}, {"services", Json::array()}},
         false},
        {"result without services", "result", {{"project_id", kEpoch}}, false},
        {"result service without UUID id",
         "result",
         {{"project_id", kEpoch}, {"services", Json::array({Json{{"id", "s"}}})}},
         false},
        {"result with services",
         "result",
         {{"project_id", kEpoch}, {"services", Json::array({Json{{"id", kConnection}, {"n", 1}}})}},
         true},
        {"extra member", "note", Json{{"kept", true}}, true},
    };
    for (const auto& c : cases) {
        Json r = receipt(kConnection, kEpoch);
        if (c.value.is_null()) {
            r.erase(c.member);
        } else {
            r[c.member] = c.value;
        }
        auto doc = read_with_native(native_json(Json::array({r})));
        EXPECT_EQ(doc.ok(), c.passes) << c.name;
        if (doc.ok()) {
            // Kept whole, extra members included.
            EXPECT_EQ(to_document(doc->native)["creation_receipts"][0], r) << c.name;
        }
    }
}

TEST(CreationReceipts, PairsAreUniqueAsWritten) {
    const std::string upper = "C0FFEE00-1234-4ABC-8DEF-0123456789AB";
    const std::string other = "0b7e1d2c-3a4f-4b5c-8d6e-9f0a1b2c3d4e";
    EXPECT_FALSE(read_with_native(native_json(Json::array({receipt(kConnection, kEpoch),
                                                           receipt(kConnection, kEpoch)})))
                     .ok());
    EXPECT_TRUE(read_with_native(native_json(Json::array(
                                     {receipt(kConnection, kEpoch), receipt(other, kEpoch)})))
                    .ok());
    EXPECT_TRUE(read_with_native(native_json(Json::array(
                                     {receipt(kConnection, kEpoch), receipt(upper, kEpoch)})))
                    .ok());
}

TEST(CreationReceipts, AConnectionHoldsAtMost256) {
    std::vector<Json> receipts;
    for (int i = 0; i < 256; ++i) receipts.push_back(receipt(kConnection, uuid_v4()));
    receipts.push_back(receipt(uuid_v4(), uuid_v4()));  // another connection does not count
    EXPECT_TRUE(check_creation_receipts(receipts).ok());
    EXPECT_TRUE(read_with_native(native_json(Json(receipts))).ok());

    receipts.push_back(receipt(kConnection, uuid_v4()));
    EXPECT_FALSE(check_creation_receipts(receipts).ok());
    EXPECT_FALSE(read_with_native(native_json(Json(receipts))).ok());
}

TEST(CreationReceipts, TheListIsAtMost2MiBAsCompactJson) {
    // Receipts from many connections, padded by an extra member to land exactly on the limit.
    std::vector<Json> receipts;
    for (int i = 0; i < 900; ++i) {
        Json r = receipt(uuid_v4(), uuid_v4());
        r["pad"] = std::string(1800, 'x');
        receipts.push_back(std::move(r));
    }
    size_t size = compact_json_size(receipts);
    EXPECT_EQ(size, dump_json(Json(receipts)).size());
    ASSERT_LT(size, kMaxCreationReceiptsBytes);
    auto& pad = receipts.back()["pad"].get_ref<std::string&>();
    pad += std::string(kMaxCreationReceiptsBytes - size, 'x');
    ASSERT_EQ(dump_json(Json(receipts)).size(), kMaxCreationReceiptsBytes);
    EXPECT_TRUE(check_creation_receipts(receipts).ok());
    EXPECT_TRUE(read_with_native(native_json(Json(receipts))).ok());

    pad += "x";
    EXPECT_FALSE(check_creation_receipts(receipts).ok());
    EXPECT_FALSE(read_with_native(native_json(Json(receipts))).ok());
}

TEST(CreationReceipts, CompactSizeIsTheLengthOfTheCompactText) {
    const std::vector<Json> samples[] = {
        {},
        {Json::object()},
        {receipt(kConnection, kEpoch), Json::array()},
        {parse(
            R"({"q\"k":"a\"b\\c\n\t\u0001\u001f\u007f","caf\u00e9":["\u00e9\u4e2d\ud83d\ude00"]})")},
        {parse(
            R"({"n":[0,-1,7,-9223372036854775808,18446744073709551615,1.5,-0.25,1e300,100.0]})")},
        {parse(R"({"b":[true,false,null,[],{},[[{}]]],"e":""})")},
    };
    for (const auto& values : samples) {
        Json list = Json::array();
        for (const auto& v : values) list.push_back(v);
        EXPECT_EQ(compact_json_size(values), dump_json(list).size()) << dump_json(list);
    }
}

TEST(ConfigDocumentRendering, EmptyConfigurationGolden) {
    Native native;
    native.store_epoch = kEpoch;
    auto text = render_config_document(AppConfig{}, native);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, fixture("empty-config.json"));
}

TEST(ConfigDocumentRendering, FullConfigurationGolden) {
    // The input has unknown keys, aliases, array forms, a repeated key, unsorted keys and
    // escapes; the golden file is its one rendering, and rendering the golden gives itself.
    auto doc = read_config_document(fixture("full-input.json"));
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->config.display.text_scale, 1.15f);
    EXPECT_TRUE(doc->config.menu_bar_notice_sent);
    auto text = render_config_document(doc->config, doc->native);
    ASSERT_TRUE(text.ok());
    const std::string golden = fixture("full-config.json");
    EXPECT_EQ(*text, golden);

    auto again = read_config_document(golden);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->config, doc->config);
    EXPECT_EQ(again->native, doc->native);
    auto rerendered = render_config_document(again->config, again->native);
    ASSERT_TRUE(rerendered.ok());
    EXPECT_EQ(*rerendered, golden);
}

// Whatever reads must render, and the rendering must read back as the same document: a
// writer that could put down what its reader refuses would lose the whole file at next start.
TEST(ConfigDocumentRendering, EveryReadableMutationRoundTrips) {
    const std::string base = fixture("full-input.json");
    std::mt19937 random(20240501);
    const std::string alphabet = "{}[]\",:0123456789.-+eE tfnul\\x\x01\xC3\xA9";
    int readable = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = base;
        int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = random() % text.size();
            switch (random() % 3) {
                case 0:
                    text[at] = alphabet[random() % alphabet.size()];
                    break;
                case 1:
                    text.erase(at, 1 + random() % 8);
                    break;
                default:
                    text.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
            }
        }
        auto doc = read_config_document(text);
        if (!doc) continue;
        ++readable;
        auto rendered = render_config_document(doc->config, doc->native);
        ASSERT_TRUE(rendered.ok()) << text;
        auto again = read_config_document(*rendered);
        ASSERT_TRUE(again.ok()) << *rendered;
        EXPECT_EQ(again->config, doc->config) << text;
        EXPECT_EQ(again->native, doc->native) << text;
    }
    EXPECT_GT(readable, 100);  // the mutations must also reach the record readers
}

TEST(ConfigDocumentRendering, TextThatCannotBeEncodedFailsInsteadOfBeingAltered) {
    AppConfig config;
    config.last_project_id = std::string("bad \xC3\x28 text");
    auto text = render_config_document(config, new_native_section());
    EXPECT_FALSE(text.ok());
}

TEST(ConfigArgument, ObjectOrArrayOfAtMostFiveValues) {
    auto object = read_config_argument(
        parse(R"({"projects":[{"id":"p","name":"x"}],"menu_bar_notice_sent":true,)"
              R"("_quorvane_native":null,"display":{"flavour":"dark"}})"));
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_EQ(object->projects.size(), 1u);
    EXPECT_TRUE(object->menu_bar_notice_sent);
    EXPECT_EQ(object->display.flavour, Flavour::Dark);

    auto full = read_config_argument(
        parse(R"([[["p","x"]],[["s","p","n","","c"]],{"project_view":"list"},"p",true])"));
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->projects.at(0).id, "p");
    EXPECT_EQ(full->services.at(0).command, "c");
    EXPECT_EQ(full->display.project_view, ProjectView::List);
    EXPECT_EQ(full->last_project_id, "p");
    EXPECT_TRUE(full->menu_bar_notice_sent);

    auto shorter = read_config_argument(parse(R"([[],[],{},null])"));
    ASSERT_TRUE(shorter.ok());
    EXPECT_EQ(*shorter, AppConfig{});
    auto empty = read_config_argument(parse("[]"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, AppConfig{});

    const char* refused[] = {
        R"([[],[],{},null,false,0])",
        R"([null])",
        R"([[],[],null])",
        R"([[],[],{},7])",
        R"([[],[],{},null,"false"])",
        R"({"projects":[],"groups":[]})",
        R"("config")",
        "null",
    };
    for (const char* text : refused) EXPECT_FALSE(read_config_argument(parse(text)).ok()) << text;
}

TEST(ConfigSnapshot, CarriesTheConfigurationWithoutTheNoticeFlagOrNativeParts) {
    auto doc = read_config_document(fixture("full-input.json"));
    ASSERT_TRUE(doc.ok());
    ConfigSnapshot snapshot = make_config_snapshot(doc->config, doc->native);
    EXPECT_EQ(snapshot.store_epoch, "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}");
    EXPECT_EQ(snapshot.revision, "42");
    Json value = to_document(snapshot);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"config", "revision", "store_epoch"}));
    Json expected = to_document(doc->config);
    expected.erase("menu_bar_notice_sent");
    EXPECT_EQ(value["config"], expected);
    EXPECT_EQ(dump_json(value).find("creation_receipts"), std::string::npos);
}

TEST(LoadReply, WritesTheConfigurationInDeclarationOrder) {
    auto doc = read_config_document(
        R"({"menu_bar_notice_sent":true,"display":{"text_scale":1.15,"check_view":[1]},)"
        R"("services":[["s","p","n","","c"]],"projects":[{"name":"x","id":"p"}]})");
    ASSERT_TRUE(doc.ok());
    std::string out;
    append_json(doc->config, out);
    EXPECT_EQ(out, R"({"projects":[{"id":"p","name":"x","description":"","logo":null,"checks":[],)"
                   R"("actions":[],"action_groups":[],"links":[],"collapsed":[],"banner":""}],)"
                   R"("services":[{"id":"s","project_id":"p","name":"n","path":"","command":"c",)"
                   R"("readiness":null}],"display":{"text_scale":1.15,"flavour":"system",)"
                   R"("language":"en","check_view":[1],"project_view":"tiles","editor":""},)"
                   R"("last_project_id":null,"menu_bar_notice_sent":true})");
}

}  // namespace
}  // namespace qv
