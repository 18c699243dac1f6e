#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "update/app_manifest.hpp"
#include "update/release_manifest.hpp"
#include "update_fixture.hpp"

namespace qv {
namespace {

using test::SigningKey;

TEST(Minisign, BothSignatureFormsOfMinisignVerify) {
    SigningKey key;
    const std::string data = test::make_archive(test::release_entries("#!/bin/sh\necho 1\n"));
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
        std::string sig = key.sign(data, "quorvane 1.4.0", legacy);
        auto parsed = read_minisign_signature(sig);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_EQ(parsed->trusted_comment, "quorvane 1.4.0");
        auto ok = verify_release_signature(key.public_key(), sig, data, "quorvane 1.4.0");
        EXPECT_TRUE(ok) << ok.error();
    }
}

TEST(Minisign, EveryMismatchFailsVerification) {
    SigningKey key, other;
    const std::string data(4096, 'x');
    const std::string sig = key.sign(data, "quorvane 1.4.0");
    std::string flipped = data;
    flipped[2000] ^= 0x01;
    std::string legacy_flipped = data;
    legacy_flipped[0] ^= 0x80;
    const std::string legacy_sig = key.sign(data, "quorvane 1.4.0", true);

    struct Case {
        const char* what;
        std::string key;
        std::string sig;
        std::string data;
        std::string comment;
    } cases[] = {
        {"a flipped byte", key.public_key(), sig, flipped, "quorvane 1.4.0"},
        {"a flipped byte, legacy", key.public_key(), legacy_sig, legacy_flipped, "quorvane 1.4.0"},
        {"one byte missing", key.public_key(), sig, data.substr(1), "quorvane 1.4.0"},
        {"the wrong key", other.public_key(), sig, data, "quorvane 1.4.0"},
        {"another version named", key.public_key(), sig, data, "quorvane 1.5.0"},
        {"a signature that is not base64", key.public_key(), "!!" + sig, data, "quorvane 1.4.0"},
        {"a key that is not base64", "#" + key.public_key(), sig, data, "quorvane 1.4.0"},
        {"an empty signature", key.public_key(), "", data, "quorvane 1.4.0"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(verify_release_signature(c.key, c.sig, c.data, c.comment)) << c.what;
    }
}

TEST(Minisign, AlteredTrustedCommentBreaksTheGlobalSignature) {
    SigningKey key;
    const std::string data = "release";
    // Re-encode the signature file with the comment changed but the global signature kept.
    auto sig = read_minisign_signature(key.sign(data, "quorvane 1.4.0"));
    ASSERT_TRUE(sig);
    auto k = read_minisign_public_key(key.public_key());
    ASSERT_TRUE(k);
    ASSERT_TRUE(verify_minisign(*k, *sig, data));
    sig->trusted_comment = "quorvane 9.9.9";
    EXPECT_FALSE(verify_minisign(*k, *sig, data));
}

TEST(Minisign, TheBuiltInKeyIsAMinisignKey) {
    EXPECT_EQ(std::string(kUpdatePublicKey).size(), 152u);
    EXPECT_TRUE(read_minisign_public_key(kUpdatePublicKey));
    EXPECT_EQ(std::string(kUpdateEndpoint).rfind("https://", 0), 0u);
    EXPECT_TRUE(std::string(kUpdateEndpoint).ends_with("/updates/latest.json"));
    EXPECT_EQ(release_trusted_comment("1.4.0"), "quorvane 1.4.0");
}

}  // namespace
}  // namespace qv
