// The page's store in the real window, driven through its actions: edits reach config.json and
// come back after a restart of the program, the flavour reaches the document, and a service
// started from the store runs, stops and leaves everything as it was for the next start.

#include <gtest/gtest.h>

#include "e2e/window_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv::e2e {
namespace {

class Store : public WindowTest {
  protected:
    // The program again on the same folders.
    void restart() {
        // Code 0 is required before start(); otherwise ASSERT leaves the helper and no new program
        // is started.
        ASSERT_EQ(quit(), 0) << program->error_text();
        start();
    }
};

TEST_F(Store, AnEditLandsInConfigJsonAndSurvivesARestart) {
    start();
    js("const p = S().addProject({ name: 'Shop', description: 'The shop' });"
       "S().addLink(p, { label: 'Docs', url: 'https://docs.example.com' });"
       "S().setDisplay({ text_scale: 1.15, project_view: 'list' });");
    // The edits were made in the page, while the checks below read the file directly, so the
    // pending saves have to be written first.
    flush_saves();
    Json file = config_file();
    ASSERT_EQ(file["projects"].size(), 1u) << file;
    EXPECT_EQ(file["projects"][0]["name"], "Shop");
    EXPECT_EQ(file["projects"][0]["links"][0]["url"], "https://docs.example.com");
    EXPECT_EQ(file["display"]["text_scale"], 1.15);
    EXPECT_EQ(file["display"]["project_view"], "list");

    restart();
    // Picks out names and labels, so the comparison doesn't depend on generated ids.
    EXPECT_EQ(js("return S().projects.map((p) => [p.name, p.description, p.links.map((l) => "
                 "l.label)]);"),
              Json::parse(R"([["Shop", "The shop", ["Docs"]]])"));
    // The first value is the number in the store and the last is a CSS property, which always
    // reads as a string. That is why 1.15 appears both bare and quoted.
    EXPECT_EQ(js("return [S().display.text_scale, S().display.project_view, "
                 "document.documentElement.style.getPropertyValue('--text-scale')];"),
              Json::parse(R"([1.15, "list", "1.15"])"));
    js("S().goHome();");
    EXPECT_TRUE(page_eventually("return !!document.querySelector('[data-project-list]')", true));
}

TEST_F(Store, BothFlavoursSetTheDocumentAttributes) {
    start();
    // One script serves both flavours. It runs only after data-flavour has changed, so the three
    // values belong to the same flavour. The trim drops white space that a custom property may
    // keep.
    const std::string read = R"(
        const root = document.documentElement;
        return [root.getAttribute("data-flavour"), root.getAttribute("data-platform"),
                getComputedStyle(root).getPropertyValue("--surface-base").trim()];)";
    js("S().setDisplay({ flavour: 'light' });");
    ASSERT_TRUE(
        page_eventually("return document.documentElement.getAttribute('data-flavour')", "light"));
    Json light = js(read);
    js("S().setDisplay({ flavour: 'dark' });");
    ASSERT_TRUE(
        page_eventually("return document.documentElement.getAttribute('data-flavour')", "dark"));
    Json dark = js(read);
    // Linux takes the Windows branch of every platform-keyed behaviour.
    EXPECT_EQ(light[1], "windows");
    EXPECT_EQ(dark[1], "windows");
    EXPECT_NE(light[2], dark[2]) << light << dark;
    // Seven characters is the length of a colour such as #ffffff. An undefined property would read
    // as an empty string and fail here.
    EXPECT_EQ(light[2].get<std::string>().size(), 7u) << light;
}

TEST_F(Store, AServiceRunsStopsAndEverythingIsAsItWasAfterARestart) {
    start();
    fs::path pid_file = folders.root / "service.pid";
    // The single quotes leave $$ to the inner sh, which writes its own pid. exec then replaces
    // that shell with sleep under the same pid, so the file names the process that keeps running.
    // The script returns the project id first and the service id second.
    Json ids = js(R"(
        const p = S().addProject({ name: "Shop" });
        S().addService({ project_id: p, name: "web", path: arguments[0],
                         command: "sh -c 'echo $$ > " + arguments[1] + "; echo ready; exec sleep 600'" });
        S().openProject(p);
        return [p, S().services[0].id];)",
                  Json::array({folders.root.path().string(), pid_file.string()}));
    const std::string id = ids[1];
    js("S().startProject(arguments[0]);", Json::array({ids[0]}));
    // Reads the state from two places in the store, and both must agree. The ?. keeps the script
    // from throwing while there is no entry yet.
    const std::string state =
        "return [S().statuses[arguments[0]]?.state, "
        "S().runtimeViews[arguments[0]]?.status];";
    ASSERT_TRUE(test::eventually(
        [&] {
            return js(state, Json::array({id})) == Json::array({"running", "running"});
        },
        20s))
        << js("return [S().serviceErrors, S().appError];");
    // The redirection creates the file before echo fills it, so the wait is for content; stoi
    // would throw on an empty string.
    ASSERT_TRUE(test::eventually([&] { return !test::read_text(pid_file).empty(); }, 10s));
    const pid_t pid = std::stoi(test::read_text(pid_file));
    EXPECT_FALSE(test::process_gone(pid));

    js("S().stopService(arguments[0]);", Json::array({id}));
    ASSERT_TRUE(test::eventually(
        [&] {
            return js(state, Json::array({id})) == Json::array({"stopped", "stopped"});
        },
        20s))
        << js(state, Json::array({id}));
    // Checks the process itself, beyond what the store reports about it.
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }));
    flush_saves();

    const std::string definitions = "return [S().projects, S().services, S().display];";
    // Taken after the stop and the flush, so it holds what the next start should load. Whole
    // objects are compared, ids included.
    Json before = js(definitions);
    restart();
    EXPECT_EQ(js(definitions), before);
    // Nothing runs after the restart; the service shows as never started in this run.
    EXPECT_EQ(js("return [S().statuses[arguments[0]] ?? null, S().runtimeViews[arguments[0]] ?? "
                 "null];",
                 Json::array({id})),
              Json::array({nullptr, nullptr}));
}

}  // namespace
}  // namespace qv::e2e
