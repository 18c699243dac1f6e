#pragma once
// A ProcessManager with a recording shell (runtime_fixture.hpp) and an Updater over a plug-in a
// test chooses, with readers of the published statuses and of the updater's diagnostics. Every
// test checks at its end that the statuses left one by one in revision order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/runtime_fixture.hpp"
#include "update/updater.hpp"

namespace qv::test {

class UpdaterFixture : public RuntimeTest {
  protected:
    void use_plugin(std::shared_ptr<UpdatePlugin> plugin) {
        updater = std::make_shared<Updater>(std::move(plugin));
        shell->manage(updater);
    }

    void TearDown() override {
        auto all = statuses();
        for (size_t i = 1; i < all.size(); ++i) {
            uint64_t prev = all[i - 1]["revision"].get<uint64_t>();
            EXPECT_EQ(all[i]["revision"].get<uint64_t>(), std::min(prev + 1, kMaxUpdateRevision))
                << "event " << i;
        }
        RuntimeTest::TearDown();
    }

    std::vector<OrderedJson> statuses() const {
        std::vector<OrderedJson> out;
        for (const auto& e : shell->events_named("update-state")) out.push_back(e.payload);
        return out;
    }
    // The statuses without their revisions, as compact text.
    std::vector<std::string> bodies(size_t from = 0) const {
        std::vector<std::string> out;
        auto all = statuses();
        for (size_t i = from; i < all.size(); ++i) {
            all[i].erase("revision");
            out.push_back(dump_json(all[i]));
        }
        return out;
    }
    std::string current() {
        auto s = current_update_status(*updater);
        return s ? dump_json(to_json(*s)) : s.error();
    }
    // Waits for a status of `kind` (the first one published counts).
    OrderedJson wait_kind(const std::string& kind, int ms = 10000) {
        auto found = shell->wait_for_match(
            "update-state", [&](const OrderedJson& p) { return p["kind"] == kind; }, ms);
        EXPECT_TRUE(found) << "no status " << kind << " in " << ::testing::PrintToString(bodies());
        return found ? found->payload : OrderedJson();
    }
    // Waits until `count` statuses of `kind` have been published in all.
    void wait_count(const std::string& kind, size_t count, int ms = 10000) {
        EXPECT_TRUE(eventually(
            [&] {
                size_t n = 0;
                for (const auto& s : statuses()) n += s["kind"] == kind;
                return n >= count;
            },
            std::chrono::milliseconds(ms)))
            << ::testing::PrintToString(bodies());
    }
    // Waits until the last status is of one of `kinds`; its body.
    std::string settled_in(const std::vector<std::string>& kinds, int ms = 20000) {
        std::string last;
        eventually(
            [&] {
                auto all = statuses();
                if (all.empty()) return false;
                auto body = all.back();
                body.erase("revision");
                last = dump_json(body);
                auto kind = body["kind"].get<std::string>();
                return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
            },
            std::chrono::milliseconds(ms));
        return last;
    }

    std::vector<Event> updater_events() {
        std::vector<Event> out;
        for (auto& e : drain_events())
            if (e.event == EventName::UpdaterOperation) out.push_back(std::move(e));
        return out;
    }
    // "stage:outcome[:category]" of each closing event, in order.
    std::vector<std::string> closings(const std::vector<Event>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.outcome == Outcome::Requested || e.outcome == Outcome::Accepted) continue;
            out.push_back(fact(e, "stage") + ":" + std::string(to_text(e.outcome)) +
                          (e.facts.count("category") ? ":" + fact(e, "category") : ""));
        }
        return out;
    }

    UpdaterHandle updater;
};

}  // namespace qv::test
