#include "protocol/schema.hpp"

#include <gtest/gtest.h>

#include "protocol/catalogue.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

// The fixture table that the ajv check (tests/protocol/ajv) runs too: both validators must give
// each case its expected answer, so they agree case by case.
TEST(SchemaValidator, AgreesWithTheCrossCheckTable) {
    auto text = test::read_text(QUORVANE_TEST_FIXTURES "/protocol/schema_cases.json");
    auto groups = parse_json(text);
    ASSERT_TRUE(groups.ok()) << groups.error();
    auto catalog = tool_catalog();
    ASSERT_TRUE(catalog.ok()) << catalog.error();
    size_t cases = 0;
    for (const Json& group : *groups) {
        const std::string& name = group.at("description").get_ref<const std::string&>();
        std::optional<CompiledSchema> own;
        const CompiledSchema* schema = nullptr;
        if (group.contains("schema")) {
            auto compiled = compile_schema(group.at("schema"));
            ASSERT_TRUE(compiled.ok()) << name << ": " << compiled.error();
            own = std::move(*compiled);
            schema = &*own;
        } else {
            const CompiledTool* tool = catalog->find(group.at("tool").get<std::string>());
            ASSERT_NE(tool, nullptr) << name;
            schema = group.at("side") == "inputSchema" ? &tool->input : &tool->output;
        }
        for (const Json& test : group.at("tests")) {
            ++cases;
            EXPECT_EQ(schema->valid(test.at("data")), test.at("valid").get<bool>())
                << name << " / " << test.at("description").get<std::string>();
        }
    }
    EXPECT_GT(cases, 150u);
}

// Forms that ajv-formats accepts beyond RFC 3339 (and so are left out of the shared table):
// our validator refuses them.
TEST(SchemaValidator, FormatsAreStrict) {
    auto schema = compile_schema(Json::parse(R"({
        "type": "object",
        "properties": {"id": {"type": "string", "format": "uuid"},
                       "at": {"type": "string", "format": "date-time"}}})"));
    ASSERT_TRUE(schema.ok()) << schema.error();
    const char* refused_times[] = {
        "2026-03-01 12:00:00Z",       // a space in place of "T"
        "2026-03-01T12:00:00+05",     // an offset without minutes
        "2026-03-01T12:00:00+0530",   // an offset without its colon
        "2026-03-01T24:00:60+00:01",  // hour 24 that a leap-second offset brings back to 23:59
    };
    for (const char* t : refused_times) EXPECT_FALSE(schema->valid(Json{{"at", t}})) << t;
    EXPECT_FALSE(schema->valid(Json{{"id", "urn:uuid:3f2a6c1e-9b4d-4c8e-a1f0-5d6e7f809a1b"}}));
    EXPECT_TRUE(schema->valid(Json{{"id", "3F2A6C1E-9B4D-4C8E-A1F0-5D6E7F809A1B"}}));
}

// Compiling refuses anything the validator would not check, so nothing is silently ignored.
TEST(SchemaValidator, CompilingRefusesWhatItCannotCheck) {
    struct Case {
        const char* name;
        const char* schema;
        const char* where;  // the refusal names the place
    };
    const Case cases[] = {
        {"an unknown keyword", R"({"type": "object", "patternProperties": {}})",
         "#/patternProperties"},
        {"a keyword in a subschema", R"({"properties": {"a": {"prefixItems": []}}})",
         "#/properties/a/prefixItems"},
        {"another format", R"({"type": "string", "format": "email"})", "#/format"},
        {"another pattern", R"({"type": "string", "pattern": "^a+$"})", "#/pattern"},
        {"a type list", R"({"type": ["string", "null"]})", "#/type"},
        {"an older dialect", R"({"$schema": "http://json-schema.org/draft-07/schema#"})",
         "#/$schema"},
        {"a nested dialect",
         R"({"properties": {"a": {"$schema": "https://json-schema.org/draft/2020-12/schema"}}})",
         "#/properties/a/$schema"},
        {"a reference outside $defs", R"({"$ref": "#/properties/a", "properties": {"a": true}})",
         "#/$ref"},
        {"a remote reference", R"({"$ref": "https://example.com/s.json"})", "#/$ref"},
        {"a missing definition", R"({"$ref": "#/$defs/Missing", "$defs": {}})", "#/$ref"},
        {"a refused keyword inside a definition",
         R"({"$ref": "#/$defs/A", "$defs": {"A": {"else": {}}}})", "#/$defs/A/else"},
        {"nested $defs", R"({"properties": {"a": {"$defs": {}}}})", "#/properties/a/$defs"},
        {"then without if", R"({"then": {"required": ["a"]}})", "#/then"},
        {"a negative length", R"({"type": "string", "minLength": -1})", "#/minLength"},
        {"a fractional count", R"({"type": "array", "maxItems": 2.5})", "#/maxItems"},
        {"an empty enum", R"({"enum": []})", "#/enum"},
        {"a schema that is a number", R"({"items": 1})", "#/items"},
    };
    for (const auto& c : cases) {
        auto compiled = compile_schema(Json::parse(c.schema));
        ASSERT_FALSE(compiled.ok()) << c.name;
        EXPECT_NE(compiled.error().find(c.where), std::string::npos)
            << c.name << ": " << compiled.error();
    }
}

TEST(SchemaValidator, AnnotationsAreAcceptedAndNeverAsserted) {
    auto schema = compile_schema(Json::parse(R"({
        "type": "object", "title": "t", "description": "d",
        "properties": {"n": {"type": "integer", "default": "not an integer"}}})"));
    ASSERT_TRUE(schema.ok()) << schema.error();
    EXPECT_TRUE(schema->valid(Json::object()));
    EXPECT_TRUE(schema->valid(Json{{"n", 5}}));
    EXPECT_FALSE(schema->valid(Json{{"n", "not an integer"}}));
}

}  // namespace
}  // namespace qv
