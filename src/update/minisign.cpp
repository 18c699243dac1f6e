#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

Status ready() {
    // Thread-safe and idempotent.
    if (sodium_init() < 0) return fail("libsodium cannot be initialised");
    return {};
}

// Standard base64 with padding, the whole text and nothing else.
Result<std::string> decode_base64(std::string_view text, const std::string& what) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return fail(what + " is not base64");
    }
    out.resize(len);
    return out;
}

// Lines split at LF; a final LF ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<MinisignKey> read_minisign_public_key(std::string_view base64_file) {
    auto file = decode_base64(base64_file, "the public key");
    if (!file) return fail(file.error());
    auto lines = lines_of(*file);
    if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
        return fail("the public key is not a minisign public-key file");
    }
    auto raw = decode_base64(lines[1], "the public key line");
    if (!raw) return fail(raw.error());
    if (raw->size() != 42 || raw->substr(0, 2) != "Ed") {
        return fail("the public key is not an Ed25519 minisign key");
    }
    MinisignKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view base64_file) {
    auto file = decode_base64(base64_file, "the signature");
    if (!file) return fail(file.error());
    auto lines = lines_of(*file);
    if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted) {
        return fail("the signature is not a minisign signature file");
    }
    auto raw = decode_base64(lines[1], "the signature line");
    if (!raw) return fail(raw.error());
    if (raw->size() != 74) return fail("the signature line has the wrong length");
    MinisignSignature sig;
    std::string_view algorithm = std::string_view(*raw).substr(0, 2);
    if (algorithm == "ED") {
        sig.prehashed = true;
    } else if (algorithm == "Ed") {
        sig.prehashed = false;
    } else {
        return fail("the signature's algorithm is unknown");
    }
    copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(lines[3], "the global signature");
    if (!global) return fail(global.error());
    if (global->size() != 64) return fail("the global signature has the wrong length");
    copy_into(sig.global_signature, *global);
    return sig;
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                       std::string_view data) {
    if (auto s = ready(); !s) return s;
    if (key.key_id != signature.key_id) return fail("the signature was made with another key");
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int verified;
    if (signature.prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                               digest.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(),
                                               key.key.data());
    }
    if (verified != 0) return fail("the signature does not match the data");

    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                               signature.signature.size());
    signed_comment += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return fail("the trusted comment's signature does not match");
    }
    return {};
}

Status verify_release_signature(std::string_view public_key_base64,
                                std::string_view signature_base64, std::string_view data,
                                std::string_view expected_comment) {
    auto key = read_minisign_public_key(public_key_base64);
    if (!key) return fail(key.error());
    auto sig = read_minisign_signature(signature_base64);
    if (!sig) return fail(sig.error());
    if (auto s = verify_minisign(*key, *sig, data); !s) return s;
    if (sig->trusted_comment != expected_comment) {
        return fail("the signature names \"" + sig->trusted_comment + "\", not \"" +
                    std::string(expected_comment) + "\"");
    }
    return {};
}

}  // namespace qv
