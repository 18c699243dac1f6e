// The capture mode at start-up: which variable values and configurations start the fixture, what
// is printed otherwise, and the window brought forward only after the delay.

#include "shell/capture_mode.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "support/configured_runtime_fixture.hpp"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

// An error stream that can be read back.
class Notices {
  public:
    Notices() : file_(open_memstream(&data_, &size_)) {}
    ~Notices() {
        std::fclose(file_);
        std::free(data_);
    }
    std::FILE* file() { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(data_, size_);
    }

  private:
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

constexpr const char* kNotFixture =
    "quorvane: QUORVANE_SITE_CAPTURE ignored because the dev config is not the checked capture "
    "fixture\n";

class Capture : public test::ConfiguredRuntimeTest {
  protected:
    std::atomic<int> presented{0};

    void run(const char* variable, std::chrono::milliseconds delay = 50ms) {
        run_capture_mode(shell,
                         CaptureSettings{variable, notices.file(), [this] { ++presented; }, delay});
    }

    // Two fixture projects (the second without services) and their services.
    AppConfig fixture() {
        AppConfig c;
        c.projects = {project("capture-web", "Web"), project("capture-empty", "Empty")};
        c.services = {saved_service("capture-web-a", "capture-web", long_sleep()),
                      saved_service("capture-web-b", "capture-web", long_sleep())};
        return c;
    }

    Notices notices;
};

TEST_F(Capture, AnyOtherValueDoesNothingAndSaysNothing) {
    save(fixture());
    for (const char* value :
         {static_cast<const char*>(nullptr), "", "0", "11", " 1", "1 ", "true"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        run(value, 0ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(notices.text(), "");
    EXPECT_EQ(presented, 0);
    EXPECT_TRUE(shell->events_named("service-status").empty());
}

TEST_F(Capture, AConfigurationThatIsNotTheFixtureIsRefusedWithANotice) {
    struct Case {
        const char* name;
        std::function<void(AppConfig&)> change;
    } cases[] = {
        {"no projects", [](AppConfig& c) { c = AppConfig{}; }},
        {"a service without the prefix", [](AppConfig& c) { c.services[1].id = "web-b"; }},
        {"the prefix in capitals", [](AppConfig& c) { c.projects[1].id = "Capture-empty"; }},
        {"an id shorter than the prefix", [](AppConfig& c) { c.services[0].id = "capture"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config = fixture();
        c.change(config);
        EXPECT_FALSE(is_capture_fixture(config));
        save(config);
        run("1");
    }
    std::string expected;
    for (size_t i = 0; i < std::size(cases); ++i) expected += kNotFixture;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(notices.text(), expected);
    EXPECT_EQ(presented, 0);
    EXPECT_TRUE(shell->events_named("service-status").empty());
}

TEST_F(Capture, AnUnreadableConfigurationIsNamedInTheNotice) {
    auto bare = std::make_shared<RecordingShell>(shell->folders());
    bare->manage(manager);
    run_capture_mode(bare, CaptureSettings{"1", notices.file(), [this] { ++presented; }, 0ms});
    EXPECT_EQ(notices.text(),
              "quorvane: could not load the site-capture fixture: Configuration owner "
              "unavailable.\n");
    EXPECT_EQ(presented, 0);
}

TEST_F(Capture, TheFixtureStartsEveryProjectAndTheWindowComesLater) {
    save(fixture());
    run("1", 400ms);
    // Asked for only after the delay, which has not passed when the start-up goes on.
    EXPECT_EQ(presented, 0);
    EXPECT_TRUE(wait_status("capture-web-a", "running"));
    EXPECT_TRUE(wait_status("capture-web-b", "running"));
    EXPECT_TRUE(test::eventually([&] { return presented == 1; }));
    EXPECT_EQ(notices.text(), "");
}

}  // namespace
}  // namespace qv::shell
