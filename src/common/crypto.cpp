#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qv {

void init_crypto() {
    // OpenSSL's exit handler frees its state while exit handlers registered before it still
    // run, and one of them (closing the owned process trees) draws random bytes. The state
    // lives as long as the process instead.
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)ready;
}

Sha256Digest sha256(std::string_view bytes) {
    init_crypto();
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
        std::fputs("quorvane: SHA-256 unavailable\n", stderr);
        std::abort();
    }
    return out;
}

std::string to_hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 0xf];
    }
    return s;
}

std::string sha256_hex(std::string_view bytes) {
    return to_hex(sha256(bytes));
}

std::string base64_encode(std::string_view bytes) {
    init_crypto();
    std::string out;
    // EVP_EncodeBlock takes an int length: encode in pieces of a multiple of three bytes.
    constexpr size_t kPiece = 3 * 1024 * 1024;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
        const size_t n = std::min(kPiece, bytes.size() - at);
        const size_t start = out.size();
        out.resize(start + 4 * ((n + 2) / 3) + 1);
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                      reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                      static_cast<int>(n));
        out.resize(start + static_cast<size_t>(written));
    }
    return out;
}

std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message) {
    init_crypto();
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(uint8_t* out, size_t size) {
    init_crypto();
    if (RAND_bytes(out, static_cast<int>(size)) != 1) {
        std::fputs("quorvane: no random source\n", stderr);
        std::abort();
    }
}

uint64_t random_u64() {
    uint64_t v = 0;
    random_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
    return v;
}

std::string random_alnum(size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        uint8_t b = 0;
        random_bytes(&b, 1);
        if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
        s.push_back(alphabet[b % 62]);
    }
    return s;
}

std::string uuid_v4() {
    uint8_t b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    std::string hex = to_hex(b, sizeof b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

namespace {
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool all_hex(std::string_view s) {
    for (char c : s)
        if (!is_hex(c)) return false;
    return true;
}
}  // namespace

bool is_hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

std::optional<std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!is_hex(text[i]) || !is_hex(text[i + 1])) return std::nullopt;
        bytes.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    }
    return bytes;
}

bool is_uuid_text(std::string_view t) {
    if (t.size() == 32) return all_hex(t);
    if (t.size() == 36) return is_hyphenated_uuid(t);
    if (t.size() == 38)
        return t.front() == '{' && t.back() == '}' && is_hyphenated_uuid(t.substr(1, 36));
    if (t.size() == 45) {
        std::string_view prefix = t.substr(0, 9);
        std::string lower;
        for (char c : prefix) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return lower == "urn:uuid:" && is_hyphenated_uuid(t.substr(9));
    }
    return false;
}

bool is_canonical_uuid(std::string_view t) {
    if (!is_hyphenated_uuid(t)) return false;
    for (char c : t)
        if (c >= 'A' && c <= 'F') return false;
    return true;
}

}  // namespace qv
