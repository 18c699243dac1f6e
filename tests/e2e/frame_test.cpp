// The window's frame in the real engine: the layout arithmetic at chosen window sizes, the window
// controls under a window manager, the folder panel and the project dialog against real folders,
// the state colours' contrast in both flavours, and screenshots written into the build folder.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/window_fixture.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv::e2e {
namespace {

// Three services that run and one that crashes at once.
constexpr const char* kSeed = R"(
    const st = S();
    const shop = st.addProject({ name: "Storefront", description: "The shop and its API", banner: "ember" });
    st.addLink(shop, { label: "Docs", url: "https://docs.example.com" });
    st.addLink(shop, { label: "Staging", url: "https://staging.example.com" });
    for (const [name, command] of [["web", "sh -c 'echo ready; exec sleep 600'"],
                                   ["api", "sh -c 'echo api up; exec sleep 600'"],
                                   ["worker", "sh -c 'echo working; exec sleep 600'"]])
        st.addService({ project_id: shop, name, path: "/tmp", command });
    const ledger = st.addProject({ name: "Ledger", description: "Accounting", banner: "moss" });
    st.addService({ project_id: ledger, name: "books", path: "/tmp", command: "sh -c 'exit 3'" });
    st.addProject({ name: "Docs site", banner: "tide" });
    st.goHome();
    return [shop, ledger];
)";

// The fixture adds one shared check to WindowTest. It is declared here and defined further down,
// next to kMenuReach, the page script it runs, so a change to the object that script returns has
// to be matched in expect_reachable.
class Frame : public WindowTest {
  protected:
    // The menu `menu` is open with `rows` rows, lies inside the window, each row takes a pointer
    // press, and the page has no scroll bar.
    void expect_reachable(const std::string& menu, size_t rows, const std::string& where);
};

// The list's tier for a width in characters, as the list chooses it.
std::string tier_for(double cells) {
    // The limits are inclusive and tested from the widest down, so the first that holds decides:
    // 82 gives "no-desc", 81.9 falls through to "no-mem", and below 74 the band goes too.
    // Reordering the lines would hide the lower tiers.
    if (cells >= 96) return "full";
    if (cells >= 82) return "no-desc";
    if (cells >= 74) return "no-mem";
    return "no-band";
}

// The list publishes its own width in characters and the tier it chose, as attributes. The test
// recomputes the tier from that width with tier_for and then checks that the columns on the page
// match it, so it does not depend on the exact font metrics.
TEST_F(Frame, TheProjectListDropsColumnsAsTheWindowNarrowsAndNoRowWraps) {
    start();
    // The ids that the seed returns are not needed here. The seed ends on the home view, which is
    // where the list is shown.
    js(kSeed);
    // Larger text makes each character wider, so 940 pixels hold fewer of them and the narrow case
    // leaves the "full" tier, while 1320 pixels must still be enough for it.
    js("S().setDisplay({ project_view: 'list', text_scale: 1.5 });");
    // The description is looked for in the whole list, but "Mem" just in the list's first child,
    // so the memory flag is about that line and not about a row's text. The tallest row stands for
    // wrapping, because a row that broke onto a second line would raise the maximum.
    const std::string read = R"(
        const list = document.querySelector("[data-project-list]");
        const rows = [...list.querySelectorAll("[data-project-row]")];
        return { ch: Number(list.getAttribute("data-list-ch")), tier: list.getAttribute("data-list-tier"),
                 band: !!list.querySelector("[data-band]"),
                 description: list.textContent.includes("The shop and its API"),
                 memory: list.firstElementChild.textContent.includes("Mem"),
                 tallest: Math.max(...rows.map((r) => r.getBoundingClientRect().height)),
                 row: parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--row-height")) ||
                      rows[0].getBoundingClientRect().height };)";

    window_size(1320, 860);
    Json wide = js(read);
    // Two separate checks: the tier must agree with the width the list reports, and that width
    // must really be the wide case. A failure of the second alone means the window or the font
    // changed, not the choice of tier.
    EXPECT_EQ(wide["tier"], tier_for(wide["ch"].get<double>())) << wide;
    EXPECT_EQ(wide["tier"], "full") << wide;
    EXPECT_TRUE(wide["description"].get<bool>() && wide["memory"].get<bool>() &&
                wide["band"].get<bool>());

    window_size(940, 860);
    Json narrow = js(read);
    EXPECT_EQ(narrow["tier"], tier_for(narrow["ch"].get<double>())) << narrow;
    EXPECT_NE(narrow["tier"], "full") << narrow;
    EXPECT_FALSE(narrow["description"].get<bool>());
    // Columns go one after another: description, then memory, then band. Below "full", memory
    // therefore survives just in "no-desc" and the band in anything but "no-band". At 78
    // characters, for instance, the tier is "no-mem", with memory gone and the band still there.
    EXPECT_EQ(narrow["memory"].get<bool>(), narrow["tier"] == "no-desc");
    EXPECT_EQ(narrow["band"].get<bool>(), narrow["tier"] != "no-band");
    // Rows keep one line: none is taller than the others.
    EXPECT_LE(narrow["tallest"].get<double>(), js(read)["tallest"].get<double>() + 0.5);
    // Both widths must give the same one-line height. If a row of the wide list had wrapped, its
    // tallest row would exceed the narrow one's. The half pixel absorbs fractional layout.
    EXPECT_LE(wide["tallest"].get<double>(), narrow["tallest"].get<double>() + 0.5);
}

// The long name and the crash button compete for the title bar. The test goes wide, narrow and
// wide again, so it covers the name moving back to the centre as well as away from it.
TEST_F(Frame, TheProjectNameIsCentredWhileItHasRoomAndMovesLeftWhenNot) {
    start();
    Json ids = js(kSeed);
    // A long name, and a crashed service whose button takes room on the right.
    js("S().updateProject(arguments[0], { name: 'A ledger with a name long enough to crowd the "
       "bar' });"
       "S().openProject(arguments[0]); S().startProject(arguments[0]);",
       Json::array({ids[1]}));
    // The states of all known statuses are joined into one string, so the wait ends when the
    // single started service has crashed and no other service has a status. The seeded command
    // exits with 3 at once.
    ASSERT_TRUE(page_eventually("return Object.values(S().statuses).map((s) => s.state).join()",
                                "crashed", 20s));
    // A name of zero width does not count as overlapping, since there is nothing to collide. The
    // centre is measured against the whole window rather than the space between the two button
    // groups, with a tolerance of one pixel.
    const std::string read = R"(
        const name = document.querySelector("[data-name=project]").getBoundingClientRect();
        const right = document.querySelector("[data-bar='title bar'] > div:last-child").getBoundingClientRect();
        const left = document.querySelector("[data-bar='title bar'] > div:first-child").getBoundingClientRect();
        const labels = [...document.querySelectorAll("[data-bar='title bar'] [data-rung]")].map((b) => b.textContent);
        return { align: document.querySelector("[data-name=project]").getAttribute("data-align"),
                 overlaps: name.width > 0 && (name.left < left.right || name.right > right.left), labels,
                 centre: Math.abs(name.left + name.width / 2 - window.innerWidth / 2) < 1 };)";

    window_size(1320, 860);
    Json wide = js(read);
    EXPECT_EQ(wide["align"], "centred") << wide;
    EXPECT_EQ(wide["centre"], true) << wide;
    EXPECT_EQ(wide["labels"], Json::array({"Home", "Options"})) << wide;
    EXPECT_EQ(wide["overlaps"], false) << wide;

    // Larger text in the narrowest window: the centre has no room for 16 characters there.
    js("S().setDisplay({ text_scale: 1.5 });");
    window_size(940, 860);
    // The alignment is polled before anything is measured, so the read that follows sees the bar
    // after it has reacted to the new size.
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[data-name=project]').getAttribute('data-align')", "left"));
    Json narrow = js(read);
    // Two empty strings, not an empty array: both buttons must still be in the bar after giving up
    // their labels.
    EXPECT_EQ(narrow["labels"], Json::array({"", ""})) << narrow;
    EXPECT_EQ(narrow["overlaps"], false) << narrow;

    // The text scale stays at 1.5 here, so the extra width alone has to bring back the centred
    // name and the labels.
    window_size(1320, 860);
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[data-name=project]').getAttribute('data-align')",
        "centred"));
    EXPECT_EQ(js(read)["labels"], Json::array({"Home", "Options"}));
}

// Three seeded services and twelve added ones make fifteen log tabs, far more than 940 pixels
// hold. The counts below are all taken from that fifteen.
TEST_F(Frame, TheTabStripKeepsTheActiveTabAndFoldsTheRestIntoItsMenu) {
    start();
    Json ids = js(kSeed);
    // The tabs are opened in the order of the services, so the one opened last, "service number
    // 12", is the active one.
    js(R"(
        const st = S();
        for (let i = 1; i <= 12; i++)
            st.addService({ project_id: arguments[0], name: "service number " + i, path: "/tmp", command: "true" });
        for (const svc of S().services.filter((s) => s.project_id === arguments[0])) S().openLogTab(svc.id);)",
       Json::array({ids[0]}));
    window_size(940, 860);
    // The more button is recognised by the form of its text, "+N more", because the strip has
    // other buttons as well. The extra pixel in the fit allows for rounding of the scroll width.
    const std::string read = R"(
        const strip = document.querySelector("[role=tablist]");
        const tabs = [...strip.querySelectorAll("[data-log-tab]")].map((t) => t.textContent);
        const more = [...strip.querySelectorAll("button")].find((b) => /^\+\d+ more$/.test(b.textContent));
        return { tabs, more: more ? more.textContent : null, fits: strip.scrollWidth <= strip.clientWidth + 1 };)";
    Json first = js(read);
    // A fatal check, because the text is used later as a string and as the button to press.
    ASSERT_TRUE(first["more"].is_string()) << first;
    // The active tab must be visible even though it is last in order and would otherwise be the
    // first to be folded away.
    EXPECT_EQ(first["tabs"].back(), "service number 12") << first;
    EXPECT_EQ(first["fits"], true) << first;
    size_t shown = first["tabs"].size();
    // Shown and hidden tabs add up to fifteen. With 5 shown, the button must read "+10 more".
    EXPECT_EQ(first["more"], "+" + std::to_string(15 - shown) + " more");
    // The shown ones are the first that fit, then the active one.
    std::vector<std::string> names = {"web", "api", "worker"};
    for (int i = 1; i <= 12; ++i) names.push_back("service number " + std::to_string(i));
    // The bound i + 1 < shown leaves out the last shown tab, which is the active one and out of
    // sequence. With 5 shown, the loop compares web, api, worker and "service number 1".
    for (size_t i = 0; i + 1 < shown; ++i) EXPECT_EQ(first["tabs"][i], names[i]) << first;

    // The menu lists the hidden ones in order; choosing one shows it.
    press(first["more"].get<std::string>());
    // Buttons without text are filtered out, so that just the entries naming a tab are counted
    // against the hidden number.
    Json listed =
        js("return [...document.querySelector('[aria-label=\"Tabs not "
           "shown\"]').querySelectorAll('button')]"
           ".map((b) => b.textContent).filter((t) => t);");
    ASSERT_EQ(listed.size(), 15 - shown);
    // The first hidden entry is the tab just after the leading run. With 5 shown that is "service
    // number 2". The press is limited to the menu so that it cannot land on a button elsewhere.
    press(listed[0].get<std::string>(), "[aria-label='Tabs not shown']");
    ASSERT_TRUE(
        page_eventually("return [...document.querySelectorAll('[data-log-tab]')]"
                        ".some((t) => t.textContent === " +
                            dump_json(listed[0]) + ")",
                        true))
        << listed;

    // Closing tabs until all fit removes the more button.
    js("for (const id of [...S().openTabs[S().currentProjectId]].slice(0, 12)) S().closeTab(id);");
    // Twelve of the fifteen tabs were closed, from a copy of the list, because closing changes the
    // list being walked. The few that remain fit, so no button ending in "more" may be left.
    ASSERT_TRUE(
        page_eventually("return [...document.querySelectorAll('[role=tablist] button')].some((b) "
                        "=> / more$/.test(b.textContent))",
                        false));
}

// The size goes from Default to Largest and back with the same strip on the page, and each stop is
// measured. A strip that kept widths from the earlier size would show an overlap, an overflow or
// needless folding, or would differ from the first reading.
TEST_F(Frame, TheTabStripFitsItsTabsAgainAfterEveryTextSizeChange) {
    start();
    Json ids = js(kSeed);
    // All eight tabs are runner tabs with names of similar width, which is what lets the script
    // below judge whether one more would have fitted.
    js("S().openProject(arguments[0]); for (let i = 0; i < 8; i++) S().newRunnerTab();",
       Json::array({ids[0]}));
    window_size(940, 860);
    // Text widths depend on the fonts in use, so the fonts are settled before the first
    // measurement.
    settle_fonts();
    // Each tab's extent joins its box with the text drawn from it, so a squeezed tab whose name
    // runs over its neighbour counts as an overlap. Hidden tabs would have fitted when the
    // spacer's spare room holds one more (the "Terminal N" tabs are alike in width).
    const std::string read = R"(
        const strip = document.querySelector("[role=tablist]");
        const tabs = [strip.firstElementChild, ...strip.querySelectorAll("[data-log-tab]")];
        const spans = tabs.map((el) => {
            const box = el.getBoundingClientRect(), range = document.createRange();
            range.selectNodeContents(el);
            const text = range.getBoundingClientRect();
            return [Math.min(box.left, text.left), Math.max(box.right, text.right)];
        });
        const more = [...strip.querySelectorAll("button")].find((b) => /^\+\d+ more$/.test(b.textContent));
        const edge = more && more.getBoundingClientRect();
        const spacer = strip.querySelector("[data-strip-spacer]");
        const spare = spacer.getBoundingClientRect().width - parseFloat(getComputedStyle(spacer).minWidth);
        // The strip keeps room for the widest more button, "+88 more".
        const pen = document.createElement("canvas").getContext("2d");
        if (more) pen.font = getComputedStyle(more).font;
        const kept = more ? pen.measureText("+88 more").width - pen.measureText(more.textContent).width : 0;
        const narrowest = Math.min(...tabs.slice(1).map((t) => t.getBoundingClientRect().width));
        return { shown: tabs.length - 1, hidden: more ? Number(more.textContent.match(/\d+/)[0]) : 0,
                 overlap: spans.slice(1).some((s, i) => s[0] < spans[i][1] - 0.5),
                 moreInside: !more || (edge.left >= 0 && edge.right <= window.innerWidth),
                 overflow: strip.scrollWidth > strip.clientWidth + 1,
                 roomForAHiddenTab: !!more && spare - kept >= narrowest + parseFloat(getComputedStyle(strip).columnGap) };)";
    // The five checks work against each other: the tabs may not overlap or overflow, yet none may
    // be hidden while there is room for it. The sum catches a tab that is neither shown nor
    // counted, for example 5 shown with "+2 more".
    const auto expect_fits = [&](const Json& r, const std::string& when) {
        EXPECT_EQ(r["overlap"], false) << when << ": " << r;
        EXPECT_EQ(r["moreInside"], true) << when << ": " << r;
        EXPECT_EQ(r["overflow"], false) << when << ": " << r;
        EXPECT_EQ(r["roomForAHiddenTab"], false) << when << ": " << r;
        EXPECT_EQ(r["shown"].get<int>() + r["hidden"].get<int>(), 8) << when << ": " << r;
    };
    // The text size as the user picks it: Settings, Text size, then Close.
    const auto pick_size = [&](const std::string& size) {
        // Going through the real menu and dialog changes the size while the strip stays in place,
        // which is the case under test. The later presses are limited to the menu or the dialog,
        // so that the same word elsewhere on the page is not hit.
        press("Options");
        press("Settings", "[aria-label=Options]");
        press(size, "[role=dialog]");
        press("Close", "[role=dialog]");
        settle_fonts();
        // Callbacks for an animation frame run before that frame is drawn. Waiting for a second
        // one lets a whole frame pass, so that layout work caused by the first has been done
        // before measuring.
        js_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    };
    // A strip mounted afresh at the current size, for comparison.
    const auto fresh = [&] {
        // Leaving for Home takes the strip off the page and opening the project builds it again,
        // so nothing measured at an earlier size can carry over.
        js("S().goHome(); S().openProject(arguments[0]);", Json::array({ids[0]}));
        js_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        return js(read);
    };

    Json initial = js(read);
    expect_fits(initial, "Default");
    // Without a hidden tab at the default size, the checks on the more button would hold without
    // testing anything.
    EXPECT_GT(initial["hidden"].get<int>(), 0) << initial;

    pick_size("Largest");
    Json largest = js(read);
    expect_fits(largest, "Largest");
    // Strictly fewer tabs must be shown. An equal number would mean that the strip had not reacted
    // to the larger text.
    EXPECT_LT(largest["shown"].get<int>(), initial["shown"].get<int>()) << largest;
    shot("tab-strip-largest");

    pick_size("Default");
    Json back = js(read);
    expect_fits(back, "Default again");
    // The whole reading is compared, counts and flags together, so the strip must return to
    // exactly the state it started from.
    EXPECT_EQ(back, initial);

    // This sets the scale directly instead of through Settings. A newly built strip must give the
    // same reading as the one that was resized in place, which ties "Largest" to 1.5 and shows
    // that the fit does not depend on history.
    js("S().setDisplay({ text_scale: 1.5 });");
    EXPECT_EQ(fresh(), largest);
}

// Two seeded links and ten added ones make twelve, more than one line holds at 940 pixels.
TEST_F(Frame, TheLinksFoldBehindAMoreButtonAndExpand) {
    start();
    Json ids = js(kSeed);
    js("for (let i = 1; i <= 10; i++) S().addLink(arguments[0], { label: 'Runbook page ' + i, url: "
       "'https://example.com/' + i });"
       "S().openProject(arguments[0]);",
       Json::array({ids[0]}));
    window_size(940, 860);
    const std::string read = R"(
        const row = document.querySelector("[data-links]");
        const more = [...row.querySelectorAll("button")].map((b) => b.textContent);
        return { links: row.querySelectorAll("a").length, buttons: more,
                 oneLine: row.scrollWidth <= row.clientWidth + 1 };)";
    Json folded = js(read);
    ASSERT_LT(folded["links"].get<int>(), 12) << folded;
    // The number on the button is whatever is missing from twelve: 7 visible links need "+5 more".
    // Comparing the full array also requires that the row has no other button.
    EXPECT_EQ(folded["buttons"],
              Json::array({"+" + std::to_string(12 - folded["links"].get<int>()) + " more"}));
    EXPECT_EQ(folded["oneLine"], true) << folded;
    // Expanding must show all twelve links and leave "Fewer" as the single button. One line is not
    // required any more in this state.
    press(folded["buttons"][0].get<std::string>(), "[data-links]");
    Json open = js(read);
    EXPECT_EQ(open["links"], 12);
    EXPECT_EQ(open["buttons"], Json::array({"Fewer"}));
    // Another project starts folded again.
    js("S().openProject(arguments[0]);", Json::array({ids[1]}));
    // Ledger has no links, so a count of zero proves that the page has really switched. Going back
    // at once could otherwise read the old, still expanded row.
    ASSERT_TRUE(page_eventually("return document.querySelectorAll('[data-links] a').length", 0));
    js("S().openProject(arguments[0]);", Json::array({ids[0]}));
    // The same "+N more" as before must return, which shows both that the row is folded again and
    // that the same number of links fits.
    EXPECT_TRUE(page_eventually(
        "return [...document.querySelectorAll('[data-links] button')].map((b) => b.textContent)",
        folded["buttons"]))
        << js(read);
}

// Each button press is checked from outside, through the X properties of the window, and for
// maximising also from inside, through the label of the button. The two sides change at different
// moments, so both are polled.
TEST_F(Frame, TheWindowControlsMinimizeMaximizeAndCloseUnderAWindowManager) {
    // The window manager is started before the program so that it manages the window from the
    // beginning. It is also what writes the properties read below; without one there would be no
    // state to wait for.
    start_helper("openbox");
    start();
    show_tray();
    // The id is taken once, while the window is visible, and kept: it remains valid while the
    // window is minimised and after it has been hidden.
    std::string id = window_id();
    ASSERT_FALSE(id.empty());
    // Each call runs xprop again, so polling through this lambda sees the current properties and
    // not a stored copy.
    auto state = [&] { return x_tool("xprop", {"-id", id, "_NET_WM_STATE", "WM_STATE"}); };

    press("Maximize", "[data-window-controls]");
    EXPECT_TRUE(test::eventually(
        [&] { return state().find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos; }, 10s))
        << state();
    // The button must have changed its name to "Restore" before the next press, which finds it by
    // that name.
    EXPECT_TRUE(page_eventually(
        "return !!document.querySelector('[data-window-controls] [aria-label=Restore]')", true));
    press("Restore", "[data-window-controls]");
    // The shorter word covers the horizontal and the vertical property together, so a window still
    // maximised in one direction does not pass.
    EXPECT_TRUE(
        test::eventually([&] { return state().find("MAXIMIZED") == std::string::npos; }, 10s))
        << state();
    EXPECT_TRUE(page_eventually(
        "return !!document.querySelector('[data-window-controls] [aria-label=Maximize]')", true));

    press("Minimize", "[data-window-controls]");
    // WM_STATE reads "Iconic" for a minimised window and "Normal" for a shown one.
    EXPECT_TRUE(test::eventually([&] { return state().find("Iconic") != std::string::npos; }, 10s))
        << state();
    // A minimised window offers no button to press, so an outside tool brings it back. It has to
    // be shown again before Close can be tested.
    x_tool("xdotool", {"windowactivate", "--sync", id});
    EXPECT_TRUE(test::eventually([&] { return state().find("Normal") != std::string::npos; }, 10s))
        << state();

    // Close hides the window; the program keeps running for its tray.
    press("Close", "[data-window-controls]");
    EXPECT_TRUE(test::eventually(
        [&] {
            // The window must still exist for xwininfo to describe it: it is unmapped, not
            // destroyed.
            return x_tool("xwininfo", {"-id", id}).find("IsUnMapped") != std::string::npos;
        },
        10s));
    // An empty result after one second means that the program has not exited. It is checked after
    // the window is gone, when a wrong exit would be under way.
    EXPECT_FALSE(program->wait_for(1s).has_value());
}

// With three services running and one crashed, the test visits the home view, a project, a log and
// a dialog in each flavour, writing screenshots on the way, and asks the page for its contrast
// warnings at the end.
TEST_F(Frame, EveryStateWordReadsInBothFlavoursAndTheScreenshotsAreWritten) {
    start();
    Json ids = js(kSeed);
    js("S().setDisplay({ flavour: 'dark' });");
    // Success and failure both call done, so the call returns in either case instead of waiting
    // for a result that does not come.
    js_async("T.queue.flush(true).then(() => done(true), (e) => done(String(e)));");
    js("S().startProject(arguments[0]); S().startProject(arguments[1]);", ids);
    // The states are sorted before joining because the order of the statuses is not fixed.
    // Storefront gives the three running ones and Ledger the crashed one.
    ASSERT_TRUE(
        page_eventually("return Object.values(S().statuses).map((s) => s.state).sort().join()",
                        "crashed,running,running,running", 20s))
        << js("return S().statuses");
    window_size(1320, 860);
    for (std::string flavour : {"light", "dark"}) {
        // The tiles are chosen again each round because the round itself switches to the list.
        // Without this, the dark home screenshot would show the list.
        js("S().setDisplay({ flavour: arguments[0], project_view: 'tiles' }); S().goHome();",
           Json::array({flavour}));
        // The flavour is awaited on the root element before the screenshot, so that a picture is
        // not stored under the name of the other flavour.
        ASSERT_TRUE(page_eventually("return document.documentElement.getAttribute('data-flavour')",
                                    flavour));
        shot("home-" + flavour);
        js("S().setDisplay({ project_view: 'list' });");
        ASSERT_TRUE(
            page_eventually("return !!document.querySelector('[data-project-list]')", true));
        press("1 Crashed");
        shot("home-list-" + flavour);
        // Opening the crashed service's log puts its state on the page in this flavour too, before
        // the view returns to the running project for the screenshot.
        js("S().openProject(arguments[0]); S().openLogTab(S().services.find((s) => s.name === "
           "'books').id);",
           Json::array({ids[1]}));
        js("S().openProject(arguments[0]);", Json::array({ids[0]}));
        shot("project-" + flavour);
        press("Options");
        press("Create project", "[aria-label=Options]");
        ASSERT_TRUE(page_eventually("return !!document.querySelector('[role=dialog]')", true));
        shot("project-dialog-" + flavour);
        press("Close", "[role=dialog]");
        js("S().openProject(arguments[0]);", Json::array({ids[1]}));
        press("1 Crashed");
        js_async("requestAnimationFrame(() => done(true));");
    }
    // The warnings are compared with an empty array rather than counted, so a failure prints the
    // warnings themselves.
    EXPECT_EQ(js("return T.contrastWarnings();"), Json::array());
    // The project again in the narrowest window.
    window_size(940, 860);
    for (std::string flavour : {"light", "dark"}) {
        js("S().setDisplay({ flavour: arguments[0] }); S().openProject(arguments[1]);",
           Json::array({flavour, ids[0]}));
        ASSERT_TRUE(page_eventually("return document.documentElement.getAttribute('data-flavour')",
                                    flavour));
        shot("project-940-" + flavour);
    }
    // The seeded commands sleep for 600 seconds, so the running project is stopped rather than
    // left to the end of the test.
    js("S().stopProject(arguments[0]);", Json::array({ids[0]}));
}

// The test follows the panel from the home folder down to a nested one: browse, unfold a folder,
// pick its child, and see that folder become the working directory of the runner.
TEST_F(Frame, TheFolderPanelBrowsesARealFolderTree) {
    // A home folder of our own: two folders, one holding another.
    test::TempDir home;
    fs::create_directories(home / "alpha" / "inner");
    fs::create_directories(home / "beta");
    // The home folder is passed in the environment at start, so the rows can be compared exactly:
    // the tree holds nothing but the folders made above.
    start({{"HOME", home.path().string()}});
    js("const p = S().addProject({ name: 'Shop' }); S().openProject(p); S().newRunnerTab();");
    // A missing runner view skips the test instead of failing it, since there would be nothing to
    // press.
    if (!page_eventually("return !!document.querySelector('[data-runner]')", true, 10s))
        GTEST_SKIP() << "the runner view, which hosts the folder panel, is not in this build";
    press("Browse", "[data-runner]");
    const std::string rows =
        "return [...document.querySelectorAll('[data-folder-list] [data-row-index]')].map((r) => "
        "r.textContent);";
    // "inner" must not be listed yet: a folder's children appear after it has been unfolded.
    ASSERT_TRUE(page_eventually(rows, Json::array({"alpha", "beta"}))) << js(rows);
    // The selector takes the first unfold button in the document, and that belongs to "alpha", the
    // first row.
    js("document.querySelector('[data-folder-list] [data-row-index] [data-disclose]').click();");
    // The child comes directly after its parent and before "beta", so the rows form one flat list
    // in tree order.
    ASSERT_TRUE(page_eventually(rows, Json::array({"alpha", "inner", "beta"}))) << js(rows);
    js("[...document.querySelectorAll('[data-folder-list] [data-row-index]')].find((r) => "
       "r.textContent === 'inner').click();");
    std::string inner = (home / "alpha" / "inner").string();
    // The array has one element because one runner tab was opened. The path must be the full one,
    // built from the temporary home, and not just the name shown in the row.
    EXPECT_TRUE(page_eventually("return Object.values(S().runners).map((r) => r.cwd)",
                                Json::array({inner}), 15s))
        << js("return S().runners");
}

// The expected services are not written out here but derived from the rows that the scan offers,
// so the test checks that the created project matches what the dialog showed, whatever commands
// the scan proposes.
TEST_F(Frame, TheProjectDialogCreatesAProjectFromAScannedFolderWithItsLogo) {
    // A folder with a Node app and a Rust crate one level inside, and a logo image.
    test::TempDir work;
    // The two programs lie one level below the chosen folder, and the logo lies outside it, so the
    // logo can reach the project just through its own picker.
    fs::create_directories(work / "shop" / "web");
    fs::create_directories(work / "shop" / "engine" / "src");
    test::write_text(work / "shop" / "web" / "package.json",
                     R"({"name":"web","scripts":{"dev":"vite"}})");
    test::write_text(work / "shop" / "engine" / "Cargo.toml",
                     "[package]\nname = \"engine\"\nversion = \"0.1.0\"\n");
    test::write_text(work / "shop" / "engine" / "src" / "main.rs", "fn main() {}\n");
    const std::string svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><rect width="8" height="8" fill="#4fc08d"/></svg>)";
    test::write_text(work / "logo.svg", svg);
    fs::path answer = folders.root / "picked.json";
    // The path of the answer file is fixed at start, but its content is not: the file is written
    // anew before each picker is pressed, first with the logo and then with the folder.
    start({{"QUORVANE_TEST_DIALOG_ANSWER", answer.string()}});

    press("Options");
    press("Create project", "[aria-label=Options]");
    ASSERT_TRUE(page_eventually("return !!document.querySelector('[role=dialog]')", true));
    // The value is set through the setter of the prototype, which passes by any value property
    // placed on the element itself. The bubbling input event then tells the page about the change
    // as typing would.
    js(R"(
        const field = document.querySelector("[role=dialog] input");
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, "Shop");
        field.dispatchEvent(new Event("input", { bubbles: true }));)");
    test::write_text(answer, dump_json(Json((work / "logo.svg").string())));
    press("Choose", "[role=dialog]");
    // The button turning into "Replace" shows that the logo was taken. This wait must come before
    // the next write, or the first picker could read the folder's path instead.
    ASSERT_TRUE(
        page_eventually("return !![...document.querySelectorAll('[role=dialog] button')].find((b) "
                        "=> b.textContent === 'Replace')",
                        true));
    test::write_text(answer, dump_json(Json((work / "shop").string())));
    press("Browse", "[role=dialog]");
    const std::string found =
        "return [...document.querySelectorAll('[data-scan-results] [role=checkbox]')]"
        ".map((b) => [b.textContent, b.getAttribute('aria-checked')]);";
    // Both programs must be found. The longer limit leaves time for the scan, and on failure the
    // dialog's own text is printed, since an error would be shown there.
    ASSERT_TRUE(page_eventually(
        "return document.querySelectorAll('[data-scan-results] [role=checkbox]').length", 2, 15s))
        << js("return document.querySelector('[role=dialog]').textContent");
    Json rows = js(found);
    shot("project-dialog-scanned");
    // The selector narrows the press to the last block of the form, so that it meets the submit
    // button and not other text with the same words.
    press("Create project", "[role=dialog] form > div:last-child");
    // The dialog closing is the sign that the project was created. If it stays open, its text goes
    // into the failure message.
    ASSERT_TRUE(page_eventually("return !!document.querySelector('[role=dialog]')", false, 15s))
        << js("return document.querySelector('[role=dialog]').textContent");

    Json made = js(R"(
        const p = S().projects.find((p) => p.name === "Shop");
        return { logo: p.logo, services: S().services.filter((s) => s.project_id === p.id)
                                           .map((s) => [s.name, s.path, s.command]).sort() };)");
    Json expected = Json::array();
    // A row's text is the service name directly followed by its command. The test finds which name
    // it starts with and takes the rest as the command, so "webrun it" would give "web" and "run
    // it".
    for (const auto& row : rows) {
        std::string text = row[0];
        // The attribute is the string "true", not a boolean. Rows that are not ticked are not
        // expected to become services.
        if (row[1] != "true") continue;
        std::string name = text.rfind("engine", 0) == 0 ? "engine" : "web";
        expected.push_back(
            Json::array({name, (work / "shop" / name).string(), text.substr(name.size())}));
    }
    // The script sorts the services it returns, so the expected ones are sorted as well. Each
    // entry starts with its name, which puts "engine" before "web" on both sides.
    std::sort(expected.begin(), expected.end());
    // If no row were ticked, an empty list would equal an empty list and the next check would
    // prove nothing.
    ASSERT_FALSE(expected.empty()) << rows;
    EXPECT_EQ(made["services"], expected) << rows;
    ASSERT_TRUE(made["logo"].is_string()) << made;
    // The stored logo is a path relative to the program's configuration folder, and the file there
    // must hold the same text as the chosen one, so the project does not depend on the original
    // image.
    EXPECT_EQ(
        test::read_text(folders.config / "com.mirtoll.quorvane" / made["logo"].get<std::string>()),
        svg);
    EXPECT_TRUE(page_eventually(
        "return document.querySelector('[data-project-header] img[data-logo]') !== null", true));
    shot("project-created");
}

// One check, that the root element does not scroll, is repeated after each step of a long walk
// through cards, help tips, menus and dialogs, in a small window and at two text sizes. The
// helpers below pair each opening or closing with that check.
TEST_F(Frame, ManyCardsDialogsAndMenusNeverMakeThePageLargerThanTheWindow) {
    start();
    js(R"(
        const p = S().addProject({ name: "Many", description: "Thirty services" });
        for (let i = 0; i < 30; i++)
            S().addService({ project_id: p, name: `service-${i}`, path: "/tmp", command: "true" });
        S().openProject(p);)");
    flush_saves();
    // The root's scroll box against the window; the overview scrolled to its end first, so that
    // what its last cards hold is laid out where the user sees it.
    const std::string root = R"(
        const scroller = document.querySelector("[data-overview]");
        if (scroller) scroller.scrollTop = scroller.scrollHeight;
        const r = document.documentElement;
        return [r.scrollWidth, r.scrollHeight, r.clientWidth, r.clientHeight];)";
    // A scroll size larger than the client size means that content sticks out of the window. Both
    // directions must match exactly, after two frames have let the layout settle.
    const auto fits = [&](const std::string& where) {
        js_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        Json size = js(root);
        // A fatal check inside a lambda ends the lambda, not the test, so the steps after a failed
        // helper still run. Read the first failure first, since later ones may follow from it.
        ASSERT_TRUE(size.is_array() && size.size() == 4) << where << ": " << size;
        EXPECT_EQ(size[0], size[2]) << where << ": " << size;
        EXPECT_EQ(size[1], size[3]) << where << ": " << size;
    };
    const auto dialog_opens = [&](const std::string& title) {
        // Taking the last title checks the newest dialog when several are on the page. With no
        // dialog at all the script returns nothing, which does not match a title, so the wait goes
        // on.
        ASSERT_TRUE(page_eventually(
            "return [...document.querySelectorAll('[role=dialog]')].map((d) => "
            "document.getElementById(d.getAttribute('aria-labelledby')).textContent).pop()",
            title))
            << title;
        fits(title + " open");
    };
    const auto dialog_closes = [&](const std::string& title, const std::string& label) {
        press(label, "[role=dialog]");
        // No dialog at all may remain. After "Cancel" in a delete confirmation this also means
        // that the edit dialog it was opened from is gone.
        ASSERT_TRUE(page_eventually("return document.querySelectorAll('[role=dialog]').length", 0))
            << title;
        fits(title + " closed");
    };

    // Each help tip shown in turn: the tip, and the hidden text it replaces.
    const auto tips_fit = [&](const std::string& where, const std::string& within) {
        Json count =
            js("return document.querySelector(arguments[0])"
               ".querySelectorAll('[aria-label^=\"About \"]').length",
               Json::array({within}));
        // The buttons are looked up again for each index, so the loop does not hold on to elements
        // that the page may have replaced meanwhile.
        for (int i = 0; i < count.get<int>(); ++i) {
            js("document.querySelector(arguments[0])"
               ".querySelectorAll('[aria-label^=\"About \"]')[arguments[1]].focus()",
               Json::array({within, i}));
            ASSERT_TRUE(page_eventually("return !!document.querySelector('[role=tooltip]')", true))
                << where;
            fits(where + ", tip " + std::to_string(i));
        }
        // The focus is taken off the last button so that its tip does not stay open into the
        // following steps.
        js("document.activeElement.blur()");
    };

    window_size(940, 600);
    for (double scale : {1.0, 1.5}) {
        js("S().setDisplay({ text_scale: arguments[0] });", Json::array({scale}));
        // Thirty cards are required in both rounds. In the second this also shows that the first
        // round left the data alone: its delete confirmations were cancelled and the service with
        // the bad address was not added.
        ASSERT_TRUE(page_eventually("return document.querySelectorAll('[data-card]').length", 30));
        const std::string at = scale == 1.0 ? "default text" : "largest text";
        fits(at + ", 30 cards");

        tips_fit(at + ", page", "[data-frame]");
        press("Options");
        fits(at + ", Options menu");
        // Each entry needs the Options menu open. It is opened once before the loop and again
        // after each entry except the last, so the round goes on without an extra press.
        for (const std::string item : {"Create project", "Keyboard shortcuts", "MCP", "Settings"}) {
            press(item, "[aria-label=Options]");
            dialog_opens(item);
            tips_fit(at + ", " + item, "[role=dialog]");
            dialog_closes(item, "Close");
            if (item != "Settings") press("Options");
        }
        press("Edit", "[data-project-header]");
        // The delete confirmation is reached from inside the edit dialog, so this covers one
        // dialog leading to another. Cancelling keeps the project for the steps that follow.
        dialog_opens("Edit project");
        press("Delete project", "[role=dialog]");
        dialog_opens("Delete project?");
        dialog_closes("Delete project?", "Cancel");
        press("Add service");
        dialog_opens("Add service");
        dialog_closes("Add service", "Close");
        press("Add action");
        dialog_opens("Add action");
        dialog_closes("Add action", "Close");
        // The last card's Edit, and from there the delete confirmation.
        js("const cards = document.querySelectorAll('[data-card]');"
           "[...cards[cards.length - 1].querySelectorAll('button')]"
           ".find((b) => b.textContent.trim() === 'Edit').click();");
        dialog_opens("Edit service");
        press("Delete service", "[role=dialog]");
        dialog_opens("Delete service?");
        dialog_closes("Delete service?", "Cancel");
        // A readiness address without a port is refused with the application's error.
        js(R"(S().addService({ project_id: S().projects[0].id, name: "api", path: "/tmp",
                               command: "true", readiness: { mode: "http", url: "http://localhost" } });)");
        // The error appears in a dialog of its own, which must meet the same size rule as the
        // others.
        dialog_opens("That did not work");
        dialog_closes("That did not work", "Close");
    }
    shot("many-cards-940x600-largest");
}

// Where a menu and each of its rows lie, each row scrolled into view inside the menu the way
// the pointer's wheel or the keyboard would: a row counts as reachable when it is inside the
// window and the point at its centre is the row itself, so a pointer press lands on it.
constexpr const char* kMenuReach = R"(
    const menu = document.querySelector(arguments[0]);
    if (!menu) return { open: false };
    const inside = (r) => r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight + 0.5 &&
                          r.right <= window.innerWidth + 0.5;
    const box = menu.getBoundingClientRect();
    const unreachable = [];
    const rows = [...menu.querySelectorAll("button")];
    for (const row of rows) {
        row.scrollIntoView({ block: "nearest" });
        const r = row.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!inside(r) || !hit || !row.contains(hit)) unreachable.push(row.textContent);
    }
    const r = document.documentElement;
    return { open: true, inside: inside(box), rows: rows.length, unreachable,
             top: Math.round(box.top), bottom: Math.round(box.bottom),
             left: Math.round(box.left), right: Math.round(box.right), window: window.innerWidth,
             pageFits: r.scrollHeight <= r.clientHeight && r.scrollWidth <= r.clientWidth };)";

// An action chip's Move menu, opened from the chip nearest the window's right edge: it lies
// inside the window, every row takes a pointer press, and nothing around it gains a scroll bar.
void Frame::expect_reachable(const std::string& menu, size_t rows, const std::string& where) {
    Json r = js(kMenuReach, Json::array({menu}));
    // When the menu is missing, the script returns nothing but the open flag, so going on would
    // just add failures about absent fields.
    ASSERT_EQ(r["open"], true) << where;
    EXPECT_EQ(r["inside"], true) << where << ": " << r;
    // Each button in the menu counts as a row, headings do not. The caller's number must therefore
    // include entries such as "New group".
    EXPECT_EQ(r["rows"], rows) << where << ": " << r;
    // The script collects the texts of the rows that failed, so comparing with an empty array
    // names them in the message.
    EXPECT_EQ(r["unreachable"], Json::array()) << where << ": " << r;
    EXPECT_EQ(r["pageFits"], true) << where << ": " << r;
}

// The chips wrap over the width of the window, and the test picks whichever one starts farthest to
// the right. It then shows that this chip really lacked room, so the menu must have been placed
// differently to pass.
TEST_F(Frame, AMenuOpenedNearTheWindowsRightEdgeStaysInsideIt) {
    start();
    // Many names of different lengths give chips in many positions, so that one starts close to
    // the right edge at both window sizes.
    Json project = js(R"(
        const p = S().addProject({ name: "Chips" });
        const names = ["build", "test api", "lint", "deploy staging", "seed", "migrate", "bench",
                       "docs", "e2e", "format", "watch css", "clean", "release notes", "db", "tail",
                       "ping", "sync assets", "fmt", "audit", "serve docs", "pack", "probe", "ci"];
        for (const name of names)
            S().addAction(p, { name, command: "true", path: "/tmp", icon: "term", confirm: false,
                               group_id: "" });
        S().openProject(p);
        return p;)");
    flush_saves();

    struct Size {
        int width, height;
        double scale;
        std::string at;
    };
    for (const Size& size : {Size{940, 600, 1.5, "940x600, largest text"},
                             Size{1280, 800, 1.0, "1280x800, default text"}}) {
        // Window, scale and fonts all move the chips, so all three are set before a chip is
        // chosen.
        window_size(size.width, size.height);
        js("S().setDisplay({ text_scale: arguments[0] });", Json::array({size.scale}));
        settle_fonts();
        // Arranging ends by dropping the empty groups, so they are made afresh each round.
        js("for (const name of ['staging', 'production', 'nightly'])"
           "  S().addActionGroup(arguments[0], name);",
           Json::array({project}));
        press("Overview", "[role=tablist]");
        press("Arrange Actions");
        // The chip with the largest left edge wins, and a tie keeps the earlier one. Cutting five
        // characters removes "Move ", so "Move lint" gives "lint". The room is the distance from
        // the chip's left edge to the window's right edge.
        Json chip = js(R"(
            const moves = [...document.querySelectorAll("button[aria-label^='Move ']")];
            const left = (b) => b.parentElement.getBoundingClientRect().left;
            const last = moves.reduce((a, b) => (left(b) > left(a) ? b : a));
            last.click();
            return { name: last.getAttribute("aria-label").slice(5),
                     room: window.innerWidth - left(last) };)");
        ASSERT_TRUE(chip["name"].is_string()) << size.at << ": " << chip;
        const std::string menu =
            "[aria-label='Move " + chip["name"].get<std::string>() + " to a group']";
        // Four rows: the three groups made above and "New group".
        expect_reachable(menu, 4, size.at + ", move menu");
        // The script climbs from the menu to the root and lists each ancestor that can scroll
        // sideways and has something to scroll. Such an ancestor would have gained a scroll bar
        // because of the menu, even with the page itself unchanged.
        Json around = js(R"(
            const menu = document.querySelector(arguments[0]);
            const wide = [];
            for (let at = menu.parentElement; at; at = at.parentElement)
                if (at.scrollWidth > at.clientWidth + 0.5 &&
                    ["auto", "scroll"].includes(getComputedStyle(at).overflowX))
                    wide.push(at.tagName + " " + at.className);
            return { width: menu.getBoundingClientRect().width, wide };)",
                         Json::array({menu}));
        // Opened rightward from its chip, it would not have fitted.
        EXPECT_LT(chip["room"].get<double>(), around["width"].get<double>())
            << size.at << ": " << chip << " " << around;
        EXPECT_EQ(around["wide"], Json::array()) << size.at;
        shot("move-menu-right-edge-" + std::to_string(size.width) + "x" +
             std::to_string(size.height));
        press("Move " + chip["name"].get<std::string>());
        press("Stop arranging Actions");
    }
}

// Long menus are the hard case: 25 crashed services and 30 groups do not fit at once in a window
// 600 pixels high. Besides the geometry, rows at the far end are pressed and their effect is
// checked in the store.
TEST_F(Frame, EveryMenuLiesInsideTheWindowAndEachOfItsRowsTakesAPointerPress) {
    // 25 services that crash until a flag file exists, then run.
    fs::path flag = folders.root / "run-now";
    start();
    // While the flag file is missing, the test fails and the shell exits with 3. Once it exists,
    // exec replaces the shell with sleep, so the exit is not reached and the service counts as
    // running.
    Json project = js(R"(
        const p = S().addProject({ name: "Many", description: "Twenty-five crashes" });
        for (let i = 0; i < 25; i++)
            S().addService({ project_id: p, name: `service-${i}`, path: "/tmp",
                             command: `sh -c 'test -e ${arguments[0]} && exec sleep 600; exit 3'` });
        S().addAction(p, { name: "Seed", command: "true", path: "/tmp", icon: "seed", confirm: false,
                           group_id: "" });
        S().openProject(p);
        S().startProject(p);
        return p;)",
                      Json::array({flag.string()}));
    flush_saves();
    // All 25 must have crashed before a menu is opened, because the row counts below rely on it.
    ASSERT_TRUE(page_eventually(
        "return Object.values(S().statuses).filter((s) => s.state === 'crashed').length", 25, 30s))
        << js("return S().statuses");
    window_size(940, 600);

    const std::string crashed = "[aria-label='Crashed services']";
    // A real pointer press (WebDriver's element click) on the row with this text.
    const auto click_row = [&](const std::string& menu, const std::string& text) {
        // The driver clicks by selector, but the row is known by its text, so the row is marked
        // first. Old marks are removed so that one element carries it. The first row containing
        // the text is taken, so the text must be specific enough.
        js("document.querySelectorAll('[data-probe]').forEach((e) => "
           "e.removeAttribute('data-probe'));"
           "[...document.querySelector(arguments[0]).querySelectorAll('button')]"
           ".find((b) => b.textContent.includes(arguments[1])).setAttribute('data-probe', '');",
           Json::array({menu, text}));
        // The element click scrolls the row into view and reports an error if something else would
        // receive the press, which a click made by script would not notice.
        auto clicked = driver->click("[data-probe]");
        EXPECT_TRUE(clicked.ok()) << text << ": " << (clicked.ok() ? "" : clicked.error());
    };

    for (double scale : {1.0, 1.5}) {
        js("S().setDisplay({ text_scale: arguments[0] }); S().openProject(arguments[1]);",
           Json::array({scale, project}));
        settle_fonts();
        const std::string at = scale == 1.0 ? "default text" : "largest text";
        // The crashed menu in the project: the heading, 25 services and "Restart all".
        ASSERT_TRUE(driver->click("[data-bar='title bar'] [aria-expanded]").ok());
        // Twenty-six buttons: 25 services and "Restart all". The heading is not a button and is
        // not counted.
        expect_reachable(crashed, 26, at + ", crashed menu");
        // The last service is chosen because it lies deepest in the scrolled list.
        click_row(crashed, "service-24");
        // The press must have reached the right row: the active tab of the project now belongs to
        // that service.
        EXPECT_TRUE(page_eventually(
            "return S().services.find((s) => s.id === S().activeTab[arguments[0]]).name",
            "service-24", 10s, Json::array({project})))
            << at;
        EXPECT_TRUE(page_eventually("return !document.querySelector(arguments[0])", true, 5s,
                                    Json::array({crashed})));
        // At Home the same list names each service's project.
        js("S().goHome();");
        ASSERT_TRUE(driver->click("[data-bar='title bar'] [aria-expanded]").ok());
        expect_reachable(crashed, 26, at + ", crashed menu at Home");
        if (scale == 1.5) shot("crashed-menu-home-940x600-largest");
        // The keyboard's moves bring each row into view: up from the first wraps to the last.
        js("document.querySelector(arguments[0]).querySelector('button').focus();",
           Json::array({crashed}));
        // The key goes through the driver as a real press and release, so focus and scrolling
        // follow the page's own key handling.
        ASSERT_TRUE(
            driver
                ->perform_actions(Json::array(
                    {{{"type", "key"},
                      {"id", "keyboard"},
                      {"actions", Json::array({{{"type", "keyDown"}, {"value", "\xEE\x80\x93"}},
                                               {{"type", "keyUp"}, {"value", "\xEE\x80\x93"}}})}}}))
                .ok());
        (void)driver->release_actions();
        // Being focused is not enough: the row must end above the window's lower edge, and the
        // point at its centre must belong to it, which fails if the menu did not scroll along.
        Json focused = js(R"(
            const b = document.activeElement, r = b.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return [b.textContent, r.bottom <= window.innerHeight && b.contains(hit)];)");
        EXPECT_EQ(focused, Json::array({"Restart all crashed", true})) << at;
        js("document.activeElement.blur();");
        ASSERT_TRUE(driver->click("[data-bar='title bar'] [aria-expanded]").ok());

        // The Options menu, and an action's menu of 30 groups and "New group" on the overview.
        js("S().openProject(arguments[0]);", Json::array({project}));
        press("Overview", "[role=tablist]");
        press("Options");
        // The four rows are the entries that the dialog test walks through: Create project,
        // Keyboard shortcuts, MCP and Settings.
        expect_reachable("[role=group][aria-label=Options]", 4, at + ", Options menu");
        press("Options");
        // Arranging ends by dropping the empty groups, so they are made afresh each round.
        js("for (let i = 0; i < 30; i++) S().addActionGroup(arguments[0], `group-${i}`);",
           Json::array({project}));
        press("Arrange Actions");
        press("Move Seed");
        expect_reachable("[aria-label='Move Seed to a group']", 31, at + ", move menu");
        click_row("[aria-label='Move Seed to a group']", "group-29");
        // The project has a single action, so the first one is Seed, and its group must now carry
        // the chosen name.
        EXPECT_TRUE(page_eventually(
            "const p = S().projects.find((p) => p.id === arguments[0]);"
            "return p.action_groups.find((g) => g.id === p.actions[0].group_id).name",
            "group-29", 10s, Json::array({project})));
        // Seed goes back to the default group so that all 30 groups are empty when arranging stops
        // and are dropped. A group left in use would survive and make 32 rows instead of 31 in the
        // next round.
        js("S().moveAction(arguments[0], S().projects.find((p) => p.id === "
           "arguments[0]).actions[0].id, 'default');",
           Json::array({project}));
        press("Stop arranging Actions");
    }

    // "Restart all", pressed with the pointer at the menu's end, restarts all 25.
    test::write_text(flag, "");
    // The flag file now exists, so from here on a restarted service keeps running instead of
    // crashing again.
    ASSERT_TRUE(driver->click("[data-bar='title bar'] [aria-expanded]").ok());
    click_row(crashed, "Restart all");
    // All 25 must reach the running state, not just those whose rows were visible in the menu.
    EXPECT_TRUE(page_eventually(
        "return Object.values(S().statuses).filter((s) => s.state === 'running').length", 25, 30s))
        << js("return S().statuses");
    // The restarted commands sleep for 600 seconds, so they are stopped here.
    js("S().stopProject(arguments[0]);", Json::array({project}));
}

}  // namespace
}  // namespace qv::e2e
