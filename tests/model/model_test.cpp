#include "model/model.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

namespace qv {
namespace {

Json parse(const std::string& text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error());
    return value.ok() ? *value : Json();
}

template <class T>
std::string text_of(const T& record, void (*writer)(const T&, std::string&)) {
    std::string out;
    writer(record, out);
    return out;
}

// --- projects, groups and links ---

TEST(ProjectRecord, MinimalProjectTakesDefaultsAndIsWrittenWhole) {
    auto p = read_project(parse(R"({"id":"p","name":"Shop"})"));
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->description, "");
    EXPECT_FALSE(p->logo.has_value());
    EXPECT_TRUE(p->checks.empty() && p->actions.empty() && p->action_groups.empty() &&
                p->links.empty() && p->collapsed.empty());
    EXPECT_EQ(p->banner, "");

    EXPECT_EQ(text_of(*p, append_json),
              R"({"id":"p","name":"Shop","description":"","logo":null,"checks":[],"actions":[],)"
              R"("action_groups":[],"links":[],"collapsed":[],"banner":""})");
    EXPECT_EQ(dump_json(to_document(*p)),
              R"({"action_groups":[],"actions":[],"banner":"","checks":[],"collapsed":[],)"
              R"("description":"","id":"p","links":[],"logo":null,"name":"Shop"})");
}

TEST(ProjectRecord, RefusesWrongKindsAndMissingKeys) {
    const char* refused[] = {
        R"({"name":"x"})",
        R"({"id":"p"})",
        R"({"id":"p","Name":"x"})",
        R"({"id":null,"name":"x"})",
        R"({"id":"p","name":null})",
        R"({"id":"p","name":"x","description":null})",
        R"({"id":"p","name":"x","banner":null})",
        R"({"id":"p","name":"x","logo":3})",
        R"({"id":"p","name":"x","checks":null})",
        R"({"id":"p","name":"x","checks":{}})",
        R"({"id":"p","name":"x","collapsed":["group:a",3]})",
        R"({"id":"p","name":"x","actions":[{"id":"a","name":"b"}]})",
        R"({"id":"p","name":"x","action_groups":[{"id":"g"}]})",
        R"({"id":"p","name":"x","links":[{"id":"l","label":"L"}]})",
        R"({"id":"p","name":"x","links":null})",
        R"("p")",
        R"(null)",
        R"(7)",
        R"(["p"])",
        R"(["p","x","","",[],[],[],[],[],"",11])",
        R"(["p","x",null])",
    };
    for (const char* text : refused) EXPECT_FALSE(read_project(parse(text)).ok()) << text;
}

TEST(ProjectRecord, AcceptedVariants) {
    auto both = read_project(parse(R"({"id":"p","Name":"x","name":"y","extra":[1]})"));
    ASSERT_TRUE(both.ok()) << both.error();
    EXPECT_EQ(both->name, "y");
    std::string written = text_of(*both, append_json);
    EXPECT_EQ(written.find("Name"), std::string::npos);
    EXPECT_EQ(written.find("extra"), std::string::npos);

    auto repeated = read_project(parse(R"({"id":"p","name":"first","name":"second"})"));
    ASSERT_TRUE(repeated.ok());
    EXPECT_EQ(repeated->name, "second");

    auto logos = read_project(parse(R"({"id":"p","name":"x","logo":""})"));
    ASSERT_TRUE(logos.ok());
    ASSERT_TRUE(logos->logo.has_value());
    EXPECT_EQ(to_document(*logos)["logo"], Json(""));
    auto no_logo = read_project(parse(R"({"id":"p","name":"x","logo":null})"));
    ASSERT_TRUE(no_logo.ok());
    EXPECT_FALSE(no_logo->logo.has_value());

    auto link = read_project_link(parse(R"({"id":"l","url":"https://x"})"));
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link->label, "");

    // The array forms: a project needs its first two values, groups both, links all three.
    auto short_form = read_project(parse(R"(["p","x"])"));
    ASSERT_TRUE(short_form.ok()) << short_form.error();
    EXPECT_EQ(short_form->id, "p");
    auto full_form = read_project(parse(
        R"(["p","x","d","logo.png",[1],[["a","b","c"]],[["g","G"]],[["l","L","u"]],["c"],"moss"])"));
    ASSERT_TRUE(full_form.ok()) << full_form.error();
    EXPECT_EQ(full_form->actions.at(0).command, "c");
    EXPECT_EQ(full_form->links.at(0).url, "u");
    EXPECT_EQ(full_form->banner, "moss");
    EXPECT_TRUE(read_action_group(parse(R"(["g","G"])")).ok());
    EXPECT_FALSE(read_action_group(parse(R"(["g"])")).ok());
    EXPECT_FALSE(read_action_group(parse(R"(["g","G","x"])")).ok());
    EXPECT_TRUE(read_project_link(parse(R"(["l","L","u"])")).ok());
    EXPECT_FALSE(read_project_link(parse(R"(["l","L"])")).ok());
}

TEST(ProjectRecord, ChecksAreCarriedVerbatim) {
    const std::string checks = R"([{"b":[1,1.5,-2,1e2],"a":null},1,1.5,null,[[]],"s",true,{}])";
    auto p = read_project(parse(R"({"id":"p","name":"x","checks":)" + checks + "}"));
    ASSERT_TRUE(p.ok()) << p.error();
    const std::string expected = R"([{"a":null,"b":[1,1.5,-2,100.0]},1,1.5,null,[[]],"s",true,{}])";
    EXPECT_EQ(dump_json(to_document(*p)["checks"]), expected);
    EXPECT_EQ(dump_json(to_json(*p)["checks"]), expected);
    // Integers stay integers and fractions stay fractions after another round.
    auto again = read_project(to_document(*p));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *p);
}

TEST(ProjectRecord, ListsRefuseAsAWhole) {
    EXPECT_FALSE(read_projects(parse(R"({"id":"p","name":"x"})")).ok());
    EXPECT_FALSE(read_projects(parse(R"([{"id":"p","name":"x"},"p2"])")).ok());
    auto two = read_projects(parse(R"([{"id":"b","name":"x"},{"id":"a","name":"y"}])"));
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two->at(0).id, "b");  // list order, not id order
}

// --- actions ---

TEST(ProjectActionRecord, DefaultsRefusalsAndBothKeyOrders) {
    auto a = read_project_action(parse(R"({"id":"a","name":"n","command":"c","colour":3})"));
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(
        text_of(*a, append_json),
        R"({"id":"a","name":"n","command":"c","path":"","icon":"","confirm":false,"group_id":""})");
    EXPECT_EQ(
        dump_json(to_document(*a)),
        R"({"command":"c","confirm":false,"group_id":"","icon":"","id":"a","name":"n","path":""})");

    const char* refused[] = {
        R"({"id":"a","name":"n","command":"c","path":null})",
        R"({"id":"a","name":"n","command":"c","confirm":"true"})",
        R"({"id":"a","name":"n","command":"c","confirm":1})",
        R"({"id":"a","name":"n","command":"c","confirm":null})",
        R"({"id":"a","Name":"n","command":"c"})",
        R"({"id":"a","name":"n"})",
        R"(["a","n"])",
        R"(["a","n","c","","",false,"",8])",
        R"(["a","n","c","","","yes"])",
        R"(true)",
    };
    for (const char* text : refused) EXPECT_FALSE(read_project_action(parse(text)).ok()) << text;

    auto array_form = read_project_action(parse(R"(["a","n","c"])"));
    ASSERT_TRUE(array_form.ok());
    EXPECT_EQ(*array_form, (ProjectAction{"a", "n", "c", "", "", false, ""}));
    auto repeated = read_project_action(parse(R"({"id":"1","id":"2","name":"","command":""})"));
    ASSERT_TRUE(repeated.ok());
    EXPECT_EQ(repeated->id, "2");

    EXPECT_FALSE(
        read_project_actions(
            parse(R"([["a","n","c"],{"id":"b","name":"n","command":"c"},{"id":"x","name":"n"}])"))
            .ok());
}

// --- services ---

TEST(ServiceRecord, ReadsAliasesReadinessAndArrayForms) {
    auto s = read_service(
        parse(R"({"id":"s","group_id":"p","name":"web","path":"","command":"npm run dev"})"));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->project_id, "p");
    EXPECT_FALSE(s->readiness.has_value());
    EXPECT_EQ(
        text_of(*s, append_json),
        R"({"id":"s","project_id":"p","name":"web","path":"","command":"npm run dev","readiness":null})");

    auto with = read_service(
        parse(R"({"id":"s","project_id":"p","name":"n","path":"/x","command":"c",)"
              R"("readiness":{"url":"http://localhost:3000","mode":"tcp","retries":3}})"));
    ASSERT_TRUE(with.ok()) << with.error();
    ASSERT_TRUE(with->readiness.has_value());
    EXPECT_EQ(with->readiness->mode, "tcp");  // kept; the runtime refuses to start it
    EXPECT_EQ(dump_json(to_document(*with)),
              R"({"command":"c","id":"s","name":"n","path":"/x","project_id":"p",)"
              R"("readiness":{"mode":"tcp","url":"http://localhost:3000"}})");
    EXPECT_EQ(text_of(*with, append_json),
              R"({"id":"s","project_id":"p","name":"n","path":"/x","command":"c",)"
              R"("readiness":{"mode":"tcp","url":"http://localhost:3000"}})");

    auto nulls = read_service(parse(R"(["s","p","n","","c",null])"));
    ASSERT_TRUE(nulls.ok());
    EXPECT_FALSE(nulls->readiness.has_value());
    auto arrays = read_service(parse(R"(["s","p","n","","c",["http","http://x"]])"));
    ASSERT_TRUE(arrays.ok());
    EXPECT_EQ(arrays->readiness, (ReadinessConfig{"http", "http://x"}));
    auto five = read_service(parse(R"(["s","p","n","","c"])"));
    ASSERT_TRUE(five.ok());
    EXPECT_FALSE(five->readiness.has_value());
}

TEST(ServiceRecord, RefusesAsAWhole) {
    const char* refused[] = {
        R"({"id":"s","project_id":"p","group_id":"p","name":"n","path":"","command":"c"})",
        R"({"id":"s","project_id":"p","name":"n","command":"c"})",
        R"({"id":"s","project_id":"p","name":"n","path":null,"command":"c"})",
        R"({"id":"s","name":"n","path":"","command":"c"})",
        R"({"id":"s","project_id":"p","name":"n","path":"","command":"c","readiness":{"mode":"http"}})",
        R"({"id":"s","project_id":"p","name":"n","path":"","command":"c","readiness":"http"})",
        R"({"id":"s","project_id":"p","name":"n","path":"","command":"c","readiness":{"mode":1,"url":""}})",
        R"(["s","p","n","","c",null,7])",
        R"(["s","p","n",""])",
        R"(["s","p","n","","c",["http"]])",
        R"(["s","p","n","","c",["http","u","x"]])",
        R"("s")",
    };
    for (const char* text : refused) EXPECT_FALSE(read_service(parse(text)).ok()) << text;

    EXPECT_FALSE(read_services(parse(R"([["s","p","n","","c"],["t","p","n"]])")).ok());
    EXPECT_FALSE(read_readiness_config(parse(R"({"url":"u"})")).ok());
}

// --- display preferences ---

TEST(DisplayPrefsRecord, EmptyObjectGivesDefaults) {
    auto d = read_display_prefs(parse("{}"));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, DisplayPrefs{});
    EXPECT_EQ(
        dump_json(to_document(*d)),
        R"({"editor":"","flavour":"system","language":"en","project_view":"tiles","text_scale":1})");
    EXPECT_EQ(
        text_of(*d, append_json),
        R"({"text_scale":1,"flavour":"system","language":"en","project_view":"tiles","editor":""})");
}

TEST(DisplayPrefsRecord, ChoicesFallBackToTheirDefaultsAndNeverRefuse) {
    struct Case {
        const char* json;
        Flavour flavour;
        DisplayLanguage language;
        ProjectView view;
    };
    const Case cases[] = {
        {R"({"flavour":"dark","language":"th","project_view":"list"})", Flavour::Dark,
         DisplayLanguage::Th, ProjectView::List},
        {R"({"flavour":"light"})", Flavour::Light, DisplayLanguage::En, ProjectView::Tiles},
        {R"({"flavour":"Dark","language":"fr","project_view":"Grid"})", Flavour::System,
         DisplayLanguage::En, ProjectView::Tiles},
        {R"({"flavour":" dark","language":"th ","project_view":"List"})", Flavour::System,
         DisplayLanguage::En, ProjectView::Tiles},
        {R"({"flavour":null,"language":3,"project_view":true})", Flavour::System,
         DisplayLanguage::En, ProjectView::Tiles},
        {R"({"flavour":["dark"],"language":{},"project_view":[]})", Flavour::System,
         DisplayLanguage::En, ProjectView::Tiles},
        {R"({"flavour":{"dark":null},"language":{"th":null},"project_view":{"list":null}})",
         Flavour::Dark, DisplayLanguage::Th, ProjectView::List},
        {R"({"flavour":{"dark":1},"language":{"th":null,"en":null},"project_view":{"List":null}})",
         Flavour::System, DisplayLanguage::En, ProjectView::Tiles},
    };
    for (const auto& c : cases) {
        auto d = read_display_prefs(parse(c.json));
        ASSERT_TRUE(d.ok()) << c.json;
        EXPECT_EQ(d->flavour, c.flavour) << c.json;
        EXPECT_EQ(d->language, c.language) << c.json;
        EXPECT_EQ(d->project_view, c.view) << c.json;
    }
}

TEST(DisplayPrefsRecord, TextScaleIsA32BitFloatInShortestForm) {
    struct Case {
        const char* json;
        float value;
        const char* written;
    };
    const Case cases[] = {
        {"1.15", 1.15f, "1.15"},
        {"1.149999976158142", 1.15f, "1.15"},
        {"2", 2.0f, "2"},
        {"1.0", 1.0f, "1"},
        {"-1", -1.0f, "-1"},
        {"0", 0.0f, "0"},
        {"1.3", 1.3f, "1.3"},
        {"0.1", 0.1f, "0.1"},
        {"3.4028234663852886e38", FLT_MAX, "3.4028235e+38"},
        // Just below the halfway point to the next power of two still rounds to the largest float.
        {"3.4028235677973362e38", FLT_MAX, "3.4028235e+38"},
        {"1e-45", 1e-45f, "1e-45"},
    };
    for (const auto& c : cases) {
        auto d = read_display_prefs(parse(std::string(R"({"text_scale":)") + c.json + "}"));
        ASSERT_TRUE(d.ok()) << c.json;
        EXPECT_EQ(d->text_scale, c.value) << c.json;
        EXPECT_EQ(dump_json(to_document(*d)["text_scale"]), c.written) << c.json;
        EXPECT_EQ(dump_json(to_json(*d)["text_scale"]), c.written) << c.json;
        // What is written reads back as the same float.
        auto again = read_display_prefs(to_document(*d));
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->text_scale, c.value) << c.json;
    }
    // Values that would become an infinite float, wrong kinds and null refuse the record.
    const char* refused[] = {"3.4028235677973366e38",
                             "1e39",
                             "-1e39",
                             "1.7976931348623157e308",
                             R"("1.15")",
                             "null",
                             "true",
                             "[1]"};
    for (const char* json : refused) {
        EXPECT_FALSE(read_display_prefs(parse(std::string(R"({"text_scale":)") + json + "}")).ok())
            << json;
    }
    // Beyond a double the JSON reader itself refuses.
    EXPECT_FALSE(parse_json(R"({"text_scale":1e400})").ok());
}

TEST(DisplayPrefsRecord, EditorCheckViewAndUnknownKeys) {
    EXPECT_FALSE(read_display_prefs(parse(R"({"editor":null})")).ok());
    EXPECT_FALSE(read_display_prefs(parse(R"({"editor":3})")).ok());
    auto editor = read_display_prefs(parse(R"({"editor":"code --wait -n","zoom":2})"));
    ASSERT_TRUE(editor.ok());
    EXPECT_EQ(editor->editor, "code --wait -n");
    EXPECT_FALSE(to_document(*editor).contains("zoom"));

    auto absent = read_display_prefs(parse(R"({"check_view":null})"));
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->check_view.has_value());
    EXPECT_FALSE(to_document(*absent).contains("check_view"));
    EXPECT_FALSE(to_json(*absent).contains("check_view"));

    auto kept = read_display_prefs(
        parse(R"({"text_scale":1.5,"check_view":{"mode":[1,[2.5,{"x":null}]],"on":true}})"));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(dump_json(to_document(*kept)),
              R"({"check_view":{"mode":[1,[2.5,{"x":null}]],"on":true},"editor":"",)"
              R"("flavour":"system","language":"en","project_view":"tiles","text_scale":1.5})");
    EXPECT_EQ(
        text_of(*kept, append_json),
        R"({"text_scale":1.5,"flavour":"system","language":"en",)"
        R"("check_view":{"mode":[1,[2.5,{"x":null}]],"on":true},"project_view":"tiles","editor":""})");

    for (const char* scalar : {"0", "\"text\"", "false", "[]"}) {
        auto d = read_display_prefs(parse(std::string(R"({"check_view":)") + scalar + "}"));
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(d->check_view.has_value()) << scalar;
        EXPECT_EQ(dump_json(*d->check_view), scalar);
    }
}

TEST(DisplayPrefsRecord, ArrayFormAndOtherKinds) {
    auto d = read_display_prefs(parse(R"([1.3,"dark","th",{"a":1},"list","vim"])"));
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->text_scale, 1.3f);
    EXPECT_EQ(d->flavour, Flavour::Dark);
    EXPECT_EQ(d->editor, "vim");
    auto shorter = read_display_prefs(parse(R"([1.5,"light"])"));
    ASSERT_TRUE(shorter.ok());
    EXPECT_EQ(shorter->project_view, ProjectView::Tiles);
    EXPECT_FALSE(read_display_prefs(parse(R"([1,"dark","en",null,"tiles","",0])")).ok());
    EXPECT_FALSE(read_display_prefs(parse(R"([null])")).ok());
    for (const char* text : {"null", "1", "\"x\"", "true"})
        EXPECT_FALSE(read_display_prefs(parse(text)).ok()) << text;
}

}  // namespace
}  // namespace qv
