// The tray's menu as data: its model, its layout, what makes it stale and the reading of a
// clicked item's identifier.

#include "shell/tray_menu.hpp"

#include <gtest/gtest.h>

namespace qv::shell {
namespace {

using Kind = TrayMenuEntry::Kind;
using S = TrayServiceState;

Project project(std::string id, std::string name) {
    Project p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
}

Service service(std::string id, std::string project_id, std::string name) {
    Service s;
    s.id = std::move(id);
    s.project_id = std::move(project_id);
    s.name = std::move(name);
    return s;
}

// Puts the wanted status in `status` and pins `process_status` to Running. A model that read the
// wrong field would title a Crashed service "Running", so the title checks would catch it.
ServiceStatus status(const std::string& id, ProcessStatus shown) {
    ServiceStatus s;
    s.service_id = id;
    s.status = shown;
    // What the process does is not what the tray follows.
    s.process_status = ProcessStatus::Running;
    return s;
}

// A config of `n` services spread over projects "a".."d", all idle unless statuses say otherwise.
AppConfig spread(size_t n) {
    AppConfig c;
    for (const char* p : {"a", "b", "c", "d"}) c.projects.push_back(project(p, p));
    // Deals services out in turn by `i % 4`, so a service's project follows from its number: s5 is
    // 5 % 4 = 1, project "b", and s3 is project "d". With n = 13, "a" gets four services (s0, s4,
    // s8, s12) and the others three. The cases below rely on this when they pick a service by id.
    for (size_t i = 0; i < n; ++i)
        c.services.push_back(
            service("s" + std::to_string(i), std::string(1, char('a' + i % 4)), "svc"));
    return c;
}

// Keeps the order of the projects, so comparing the result also checks how the model sorts them.
std::vector<std::string> names(const std::vector<TrayProject>& projects) {
    std::vector<std::string> out;
    for (const auto& p : projects) out.push_back(p.name);
    return out;
}

TEST(TrayMenu, EachDisplayedStatusGivesItsStateAndItsEnabledItems) {
    // One row per displayed status; an empty `shown` stands for a configured service that has no
    // status entry at all. Adopted reads as Running and Stopped as Idle, while a Starting service
    // can be stopped but not restarted.
    struct Case {
        std::optional<ProcessStatus> shown;
        const char* title;
        bool start, stop, restart;
    } cases[] = {
        {ProcessStatus::Idle, "web \u00b7 Idle", true, false, false},
        {ProcessStatus::Starting, "web \u00b7 Starting", false, true, false},
        {ProcessStatus::Running, "web \u00b7 Running", false, true, true},
        {ProcessStatus::Adopted, "web \u00b7 Running", false, true, true},
        {ProcessStatus::Stopped, "web \u00b7 Idle", true, false, false},
        {ProcessStatus::Crashed, "web \u00b7 Crashed", true, false, false},
        {std::nullopt, "web \u00b7 Idle", true, false, false},
    };
    AppConfig config;
    config.projects = {project("p", "Shop")};
    // The id holds colons on purpose: it has to appear unescaped at the end of each item
    // identifier, where the parser later takes it back whole.
    config.services = {service("id:with:colons", "p", "web")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        StatusMap statuses;
        // For the empty case the map stays empty, so the Idle title has to come from the model's
        // fallback and not from a status.
        if (c.shown) statuses.emplace("id:with:colons", status("id:with:colons", *c.shown));
        TrayMenu menu = build_tray_menu(tray_menu_model(config, statuses));
        TrayMenu expected = {
            {Kind::Item, "", "Shop", false, {}},
            {Kind::Submenu,
             "",
             c.title,
             true,
             {{Kind::Item, "svc:start:id:with:colons", "Start", c.start, {}},
              {Kind::Item, "svc:stop:id:with:colons", "Stop", c.stop, {}},
              {Kind::Item, "svc:restart:id:with:colons", "Restart", c.restart, {}}}},
            {Kind::Separator, "", "", true, {}},
            {Kind::Item, "tray-open", "Open Quorvane", true, {}},
            {Kind::Separator, "", "", true, {}},
            {Kind::Item, "tray-quit", "Quit Quorvane", true, {}},
        };
        // Compares the whole tree at once, so order, kinds, labels, enabled flags and children all
        // count, including the disabled project heading.
        EXPECT_EQ(menu, expected);
    }
}

TEST(TrayMenu, ProjectsWithoutServicesAndOrphanServicesAreNotListed) {
    AppConfig config;
    // "p1" has no service, and service "o" below names a project that does not exist. Both must
    // vanish without leaving an empty heading.
    config.projects = {project("p1", "Empty"), project("p2", "Shop")};
    config.services = {service("a", "p2", "web"), service("o", "gone", "orphan"),
                       service("b", "p2", "web")};
    TrayMenuModel model = tray_menu_model(config, {});
    // Must be an ASSERT, because the next check reads element 0 and would run past the end of an
    // empty list.
    ASSERT_EQ(model.upper_projects.size(), 1u);
    // Two services with one name: two entries, told apart by their ids.
    EXPECT_EQ(model.upper_projects[0],
              (TrayProject{"Shop", {{"a", "web", S::Idle}, {"b", "web", S::Idle}}}));
    EXPECT_TRUE(model.lower_projects.empty());

    // With no projects the menu starts at the Open item: there is no leading separator left over
    // from an empty section.
    EXPECT_EQ(build_tray_menu(tray_menu_model(AppConfig{}, {})),
              (TrayMenu{{Kind::Item, "tray-open", "Open Quorvane", true, {}},
                        {Kind::Separator, "", "", true, {}},
                        {Kind::Item, "tray-quit", "Quit Quorvane", true, {}}}));
}

// Up to 12 services all projects stay above the Open item. From 13 on, a project stays above if
// one of its services is crashed or starting, as the last two rows show, and the all-idle ones
// move below.
TEST(TrayMenu, ThirteenServicesMoveTheIdleProjectsBelowOpen) {
    struct Case {
        const char* name;
        AppConfig config;
        StatusMap statuses;
        std::vector<std::string> upper, lower;
    } cases[] = {
        {"12 idle", spread(12), {}, {"a", "b", "c", "d"}, {}},
        {"13 idle", spread(13), {}, {}, {"a", "b", "c", "d"}},
        {"13, one crashed in b",
         spread(13),
         {{"s5", status("s5", ProcessStatus::Crashed)}},
         {"b"},
         {"a", "c", "d"}},
        {"13, a starting in d",
         spread(13),
         {{"s3", status("s3", ProcessStatus::Starting)}},
         {"d"},
         {"a", "b", "c"}},
    };
    // An orphan counts toward the 13 even though it is listed nowhere.
    cases[1].config = spread(12);
    cases[1].config.services.push_back(service("orphan", "nowhere", "x"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayMenuModel model = tray_menu_model(c.config, c.statuses);
        // Both lists keep the configuration's order within themselves: with "b" taken out, the
        // lower list reads a, c, d.
        EXPECT_EQ(names(model.upper_projects), c.upper);
        EXPECT_EQ(names(model.lower_projects), c.lower);
    }

    // With 13 all idle every section follows "Open Quorvane", each after a separator.
    TrayMenu menu = build_tray_menu(tray_menu_model(spread(13), {}));
    // Guards the fixed indexes 0 to 2 and `size() - 2` below.
    ASSERT_GE(menu.size(), 3u);
    EXPECT_EQ(menu[0].id, "tray-open");
    EXPECT_EQ(menu[1].kind, Kind::Separator);
    EXPECT_EQ(menu[2].label, "a");
    EXPECT_EQ(menu[menu.size() - 2].kind, Kind::Separator);
    EXPECT_EQ(menu.back().id, "tray-quit");
    // Expects five: one before each of the four projects and one before the Quit item.
    size_t separators = 0;
    for (const auto& e : menu) separators += e.kind == Kind::Separator;
    EXPECT_EQ(separators, 5u);
}

// The expected pair is running first, crashed second. "run" and "adopt" make 2 and "boom" makes 1.
// "none" has no status and adds nothing, and "gone" is running but is not configured, so it is
// left out.
TEST(TrayMenu, CountsTakeConfiguredServicesOnly) {
    AppConfig config;
    config.projects = {project("p", "P")};
    config.services = {service("run", "p", "r"), service("adopt", "p", "a"),
                       service("wait", "p", "w"), service("boom", "p", "b"),
                       service("none", "p", "n")};
    StatusMap statuses = {
        {"run", status("run", ProcessStatus::Running)},
        {"adopt", status("adopt", ProcessStatus::Adopted)},
        // Running but waiting for readiness: shown as starting, not counted.
        {"wait", status("wait", ProcessStatus::Starting)},
        {"boom", status("boom", ProcessStatus::Crashed)},
        {"gone", status("gone", ProcessStatus::Running)},
    };
    EXPECT_EQ(tray_counts(config, statuses), (TrayCounts{2, 1}));
}

TEST(TrayMenu, TheSignatureFollowsIdsStatesAndProjectNamesOnly) {
    AppConfig config;
    config.projects = {project("p", "Web")};
    config.services = {service("web-a", "p", "a"), service("web-b", "p", "b")};
    // The service missing from each map counts as Idle, so the two maps mirror each other: one
    // running service in both, but a different one.
    StatusMap one = {{"web-a", status("web-a", ProcessStatus::Running)}};
    StatusMap other = {{"web-b", status("web-b", ProcessStatus::Running)}};
    // Goes through the model as the menu does, so a change that the model drops cannot show up in
    // the signature.
    auto signature = [](const AppConfig& c, const StatusMap& s) {
        return tray_menu_signature(tray_menu_model(c, s));
    };

    // A swap of states keeps the counts and changes the menu.
    EXPECT_EQ(tray_counts(config, one), tray_counts(config, other));
    EXPECT_NE(signature(config, one), signature(config, other));

    // Works on a copy, so that `config` stays the common base for the comparisons. A new service
    // name leaves the signature equal, which means that such a rename alone does not make an
    // installed menu stale.
    AppConfig renamed_service = config;
    renamed_service.services[0].name = "renamed";
    EXPECT_EQ(signature(renamed_service, one), signature(config, one));

    AppConfig renamed_project = config;
    renamed_project.projects[0].name = "Site";
    EXPECT_NE(signature(renamed_project, one), signature(config, one));

    // Names that would spell another model's text never pass for it.
    AppConfig two;
    // If names and ids were simply joined, both models could give the text X[a=Idle];Y[b=Idle]:
    // the first from two projects, the second from one project whose name already contains the
    // first part. The signature has to keep them apart.
    two.projects = {project("x", "X"), project("y", "Y")};
    two.services = {service("a", "x", "a"), service("b", "y", "b")};
    AppConfig crafted;
    crafted.projects = {project("x", "X[a=Idle];Y")};
    crafted.services = {service("b", "x", "b")};
    EXPECT_NE(signature(two, {}), signature(crafted, {}));
}

TEST(TrayMenu, ItemIdentifiersAreReadExactly) {
    using K = TrayClick::Kind;
    using O = TrayServiceOp;
    // An empty `click` means that the identifier is no tray item. Open and Quit carry no operation
    // or service, but the whole struct is compared, so those rows spell out O::Start and an empty
    // id.
    struct Case {
        const char* id;
        std::optional<TrayClick> click;
    } cases[] = {
        {"tray-open", TrayClick{K::Open, O::Start, ""}},
        {"tray-quit", TrayClick{K::Quit, O::Start, ""}},
        {"svc:start:web", TrayClick{K::Service, O::Start, "web"}},
        {"svc:stop:web", TrayClick{K::Service, O::Stop, "web"}},
        {"svc:restart:a:b::c", TrayClick{K::Service, O::Restart, "a:b::c"}},
        {"svc:start:", TrayClick{K::Service, O::Start, ""}},
        {"svc:start", std::nullopt},
        {"SVC:start:web", std::nullopt},
        {"svc:Start:web", std::nullopt},
        {"svc:kill:web", std::nullopt},
        {"svc::web", std::nullopt},
        {"service:start:web", std::nullopt},
        {"svc", std::nullopt},
        {"tray-open ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The service id is everything after the second colon, so "svc:restart:a:b::c" gives
        // "a:b::c". "svc:start:" still parses, with an empty id, while "svc:start" lacks the
        // second colon and is refused. Case and a trailing space matter too.
        EXPECT_EQ(parse_tray_item_id(c.id), c.click);
    }
}

}  // namespace
}  // namespace qv::shell
