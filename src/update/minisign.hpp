#pragma once
// Minisign signatures, checked with libsodium over the exact bytes given.
//
// Public key: base64 of the minisign public-key file, whose key line decodes to "Ed", the key
// id (8 bytes) and the Ed25519 key (32). Signature: base64 of the ".minisig" file, whose second
// line decodes to the algorithm ("ED": the signature covers the BLAKE2b-512 of the data, as
// minisign signs by default; "Ed": it covers the data itself, the legacy form), the key id and
// the signature (64), whose third line is "trusted comment: <text>", and whose fourth line is
// the global signature over the signature and the comment text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv {

struct MinisignKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED"
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

Result<MinisignKey> read_minisign_public_key(std::string_view base64_file);
Result<MinisignSignature> read_minisign_signature(std::string_view base64_file);

// The key ids agree, the signature covers data, and the global signature covers the signature
// and its trusted comment.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                       std::string_view data);

// Everything a release needs: both texts read, verify_minisign, and the trusted comment equal to
// expected_comment.
Status verify_release_signature(std::string_view public_key_base64,
                                std::string_view signature_base64, std::string_view data,
                                std::string_view expected_comment);

}  // namespace qv
