#pragma once
// Hashing, randomness and base64 behind one wrapper (OpenSSL underneath).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using Sha256Digest = std::array<uint8_t, 32>;

// Sets OpenSSL up without its exit handler; every function here does it first. Call it before
// handing OpenSSL to another library (libcurl), whose own set-up would register the handler.
void init_crypto();

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal text of the digest (64 characters).
std::string sha256_hex(std::string_view bytes);
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const Sha256Digest& d) {
    return to_hex(d.data(), d.size());
}

// Standard base64 (RFC 4648: "+" and "/", padded with "="), without line breaks.
std::string base64_encode(std::string_view bytes);

std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message);

// Compares in time independent of where the inputs differ (length still leaks).
bool constant_time_equal(std::string_view a, std::string_view b);

// Cryptographically strong random bytes; aborts only if the system has no entropy source.
void random_bytes(uint8_t* out, size_t size);
uint64_t random_u64();
// n characters drawn from A-Z, a-z and 0-9.
std::string random_alnum(size_t n);

// A fresh UUID version 4 in the 36-character lower-case hyphenated form.
std::string uuid_v4();

// Whether text is a UUID in one of the four usual forms: 32 hex digits, hyphenated,
// hyphenated in braces, or "urn:uuid:" + hyphenated. Hex digits in either case.
bool is_uuid_text(std::string_view text);
// Whether text is a UUID in the one canonical form: 36 characters, lower-case hex digits in
// groups of 8-4-4-4-12 joined by hyphens (any version).
bool is_canonical_uuid(std::string_view text);
// Only the hyphenated 36-character form, hex digits in either case.
bool is_hyphenated_uuid(std::string_view text);

// Bytes of an even number of hex digits in either case; nothing for any other text.
std::optional<std::string> decode_hex(std::string_view text);

}  // namespace qv
