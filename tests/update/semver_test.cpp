#include "update/semver.hpp"

#include <gtest/gtest.h>

#include "update/release_manifest.hpp"

namespace qv {
namespace {

TEST(SemVer, PrecedenceFollowsTheOrderOfSemVer2) {
    // Each version ranks strictly below the next (SemVer 2.0, item 11, plus the numeric parts).
    const std::vector<std::string> ascending = {"0.1.8",
                                                "0.1.9",
                                                "0.1.10",
                                                "0.2.0",
                                                "1.0.0-alpha",
                                                "1.0.0-alpha.1",
                                                "1.0.0-alpha.beta",
                                                "1.0.0-beta",
                                                "1.0.0-beta.2",
                                                "1.0.0-beta.11",
                                                "1.0.0-rc.1",
                                                "1.0.0",
                                                "1.9.0",
                                                "1.10.0",
                                                "2.0.0",
                                                "18446744073709551615.0.0"};
    for (size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = parse_semver(ascending[i]);
        auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_TRUE(compare_semver(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(compare_semver(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
    }
}

TEST(SemVer, BuildMetadataIsIgnored) {
    auto a = parse_semver("1.4.0+build.7");
    auto b = parse_semver("1.4.0+other");
    auto c = parse_semver("1.4.0-rc.1+x");
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(compare_semver(*a, *b) == 0);
    EXPECT_TRUE(compare_semver(*c, *a) < 0);
}

TEST(SemVer, MalformedTextsAreRefused) {
    for (const char* text :
         {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0+", "1.0.0-01",
          "1.0.0-a..b", "1.0.0-a_b", "1.0.0 ", " 1.0.0", "1.-1.0", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
    }
}

TEST(ReleaseManifest, TheOfferDependsOnPlatformAndPrecedence) {
    const std::string entry = R"({"url":"https://h/r.tar.gz","signature":"c2ln"})";
    auto doc = [&](const std::string& version, const std::string& platform) {
        return R"({"version":")" + version + R"(","pub_date":"2026-03-01T12:00:00Z","notes":"n",)" +
               R"("platforms":{")" + platform + R"(":)" + entry + "}}";
    };
    struct Case {
        std::string text;
        std::string current;
        bool offered;
    } cases[] = {
        {doc("1.4.0", "linux-x86_64"), "0.1.8", true},
        {doc("0.1.8", "linux-x86_64"), "0.1.8", false},          // the same version
        {doc("0.1.8+rebuild", "linux-x86_64"), "0.1.8", false},  // build metadata only
        {doc("0.1.7", "linux-x86_64"), "0.1.8", false},
        {doc("0.1.9-rc.1", "linux-x86_64"), "0.1.8", true},
        {doc("1.4.0", "windows-x86_64"), "0.1.8", false},  // no entry for this platform
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto manifest = read_release_manifest(c.text, "linux-x86_64");
        ASSERT_TRUE(manifest) << manifest.error();
        auto offer = offered_update(*manifest, c.current);
        ASSERT_TRUE(offer) << offer.error();
        ASSERT_EQ(offer->has_value(), c.offered);
        if (c.offered) {
            EXPECT_EQ((*offer)->url, "https://h/r.tar.gz");
            EXPECT_EQ((*offer)->signature, "c2ln");
            EXPECT_EQ((*offer)->version, manifest->version);
        }
    }
}

TEST(ReleaseManifest, MalformedManifestsFailTheCheck) {
    for (const char* text : {
             R"([])",
             R"({"platforms":{}})",
             R"({"version":"1.4","platforms":{}})",
             R"({"version":1,"platforms":{}})",
             R"({"version":"1.4.0"})",
             R"({"version":"1.4.0","platforms":[]})",
             R"({"version":"1.4.0","notes":7,"platforms":{}})",
             R"({"version":"1.4.0","version":"9.0.0","platforms":{}})",
             R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https://h/r"}}})",
             R"({"version":"1.4.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})",
             R"({"version":"1.4.0","platforms":{"linux-x86_64":"https://h/r"}})",
             R"({"version":"1.4.0","platforms":{}} trailing)",
         }) {
        EXPECT_FALSE(read_release_manifest(text, "linux-x86_64")) << text;
    }
    // Another platform's broken entry is not this program's business.
    EXPECT_TRUE(
        read_release_manifest(R"({"version":"1.4.0","platforms":{"other":7}})", "linux-x86_64"));
}

}  // namespace
}  // namespace qv
