#pragma once
// The keys' cryptography: SHA-256, comparison in constant time, hexadecimal text, fresh random
// keys. libcrypto does the work; libpq links it already.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quillery::access {

using Digest = std::array<unsigned char, 32>;

Digest Sha256(std::string_view data);

// Compares every byte whatever the first difference, so the time taken tells nothing of where
// two digests differ.
bool SameDigest(const Digest& a, const Digest& b);

// 64 lower-case hexadecimal digits.
std::string ToHex(const Digest& d);
// 64 hexadecimal digits of either case; nullopt for anything else.
std::optional<Digest> ParseHex(std::string_view text);

// "qk_" and 43 characters of base64url: 256 random bits from the system's generator. The
// characters are all allowed in a bearer token. Throws std::runtime_error when the generator fails.
std::string NewKey();

}  // namespace quillery::access
