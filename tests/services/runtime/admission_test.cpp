#include "services/admission.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using B = UpdateBlocker;

std::vector<std::string> names(const std::vector<UpdateBlocker>& list) {
    std::vector<std::string> out;
    for (auto b : list) out.push_back(update_blocker_name(b));
    return out;
}

TEST(Admission, GuardsCountAndReleaseByKind) {
    auto gate = std::make_shared<Admission>();
    {
        auto a = admit(gate, AdmissionKind::RuntimeOperation);
        auto b = admit(gate, AdmissionKind::RuntimeOperation);
        auto c = admit(gate, AdmissionKind::ConfigurationWrite);
        ASSERT_TRUE(a && b && c);
        auto st = gate->snapshot();
        EXPECT_EQ(st.runtime_operations, 2u);
        EXPECT_EQ(st.configuration_writes, 1u);
        EXPECT_FALSE(gate->definitions_settled());  // a write is in flight
        AdmissionGuard moved = std::move(*a);       // moving keeps one admission
        EXPECT_EQ(gate->snapshot().runtime_operations, 2u);
    }
    auto st = gate->snapshot();
    EXPECT_EQ(st.runtime_operations, 0u);
    EXPECT_EQ(st.configuration_writes, 0u);
    EXPECT_TRUE(gate->definitions_settled());
}

TEST(Admission, FinalizationRefusesAdmissionsUntilAborted) {
    auto gate = std::make_shared<Admission>();
    auto early = admit(gate, AdmissionKind::RuntimeOperation);
    ASSERT_TRUE(early);
    // A manual finish ignores everything but config-save.
    auto begun = gate->begin_finalization(false, [] { return std::vector<B>{B::Services}; });
    ASSERT_TRUE(begun);
    EXPECT_TRUE(begun->empty());
    for (auto kind : {AdmissionKind::RuntimeOperation, AdmissionKind::ConfigurationWrite}) {
        auto refused = admit(gate, kind);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Update finalization is in progress.");
    }
    auto again = gate->begin_finalization(false, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Update finalization is in progress.");
    // A guard admitted before finalization still lowers its count.
    { AdmissionGuard drop = std::move(*early); }
    EXPECT_EQ(gate->snapshot().runtime_operations, 0u);

    gate->abort_finalization();
    EXPECT_TRUE(admit(gate, AdmissionKind::ConfigurationWrite));
    auto after = gate->begin_finalization(false, {});
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
}

TEST(Admission, BlockerListsAutomaticAndManual) {
    struct Case {
        const char* name;
        std::vector<B> scanned;
        int runtime_ops;
        int config_writes;
        bool unsettled;
        bool automatic;
        std::vector<std::string> expected;
        bool finalizing_after;
    };
    const std::vector<Case> cases = {
        {"action and starting service, automatic",
         {B::Actions, B::Services},
         0,
         0,
         false,
         true,
         {"services", "actions"},
         false},
        {"same, manual", {B::Actions, B::Services}, 0, 0, false, false, {}, true},
        {"write in flight, manual",
         {B::Terminals},
         0,
         1,
         false,
         false,
         {"terminals", "config-save"},
         false},
        {"failed save, automatic", {}, 0, 0, true, true, {"config-save"}, false},
        {"failed save, manual", {}, 0, 0, true, false, {"config-save"}, false},
        {"project operations once",
         {B::ProjectOperations, B::ProjectOperations},
         1,
         0,
         false,
         true,
         {"project-operations"},
         false},
        {"hidden window, automatic",
         {B::WindowHidden},
         0,
         0,
         false,
         true,
         {"window-hidden"},
         false},
        {"nothing, automatic", {}, 0, 0, false, true, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Admission>();
        std::vector<AdmissionGuard> guards;
        for (int i = 0; i < c.runtime_ops; ++i)
            guards.push_back(std::move(*admit(gate, AdmissionKind::RuntimeOperation)));
        for (int i = 0; i < c.config_writes; ++i)
            guards.push_back(std::move(*admit(gate, AdmissionKind::ConfigurationWrite)));
        gate->set_definitions_settled(!c.unsettled);
        auto result = gate->begin_finalization(c.automatic, [&] { return c.scanned; });
        ASSERT_TRUE(result);
        EXPECT_EQ(names(*result), c.expected);
        EXPECT_EQ(gate->snapshot().finalizing, c.finalizing_after);
    }
}

TEST(Admission, SettledFollowsTheLastSave) {
    auto gate = std::make_shared<Admission>();
    gate->set_definitions_settled(false);
    EXPECT_FALSE(gate->definitions_settled());
    gate->set_definitions_settled(true);
    EXPECT_TRUE(gate->definitions_settled());
    EXPECT_EQ(dump_json(to_json({B::Services, B::ConfigSave})), R"(["services","config-save"])");
}

}  // namespace
}  // namespace qv
