/*
 * Turns keys into digests, digests into hexadecimal text and back, and draws new keys from random
 * bytes. A caller hashes the key it was given with Sha256 and compares the result through
 * SameDigest. Failures of libcrypto are thrown as exceptions, whereas malformed text in ParseHex
 * yields an empty optional.
 */
#include "access/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "platform/text/hex.hpp"

namespace quillery::access {

Digest Sha256(std::string_view data) {
  // Fetched once: EVP_sha256() makes every digest look the algorithm up again, which costs more
  // than hashing a key.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // The fetch runs once per process, so if it failed, every later call throws here too.
  if (kSha256 == nullptr) throw std::runtime_error("SHA-256 is not available");
  Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, kSha256, nullptr) != 1 ||
      size != out.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

bool SameDigest(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string ToHex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::optional<Digest> ParseHex(std::string_view text) {
  Digest out{};
  if (text.size() != out.size() * 2) return std::nullopt;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = text::HexDigitValue(text[2 * i]);
    int lo = text::HexDigitValue(text[2 * i + 1]);
    // A negative value marks a character that is no hexadecimal digit; it must be caught before
    // the shift below.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

std::string NewKey() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  std::string key = "qk_";
  // base64url without padding: 6 bits per character, 43 characters for 256 bits.
  unsigned bits = 0;
  int held = 0;
  for (unsigned char b : bytes) {
    bits = ((bits << 8) | b) & 0xffffu;  // never more than 13 bits are waiting
    held += 8;
    // Three bytes make four characters: 8 bits give one and leave 2, then 10 give one and leave 4,
    // then 12 give two.
    while (held >= 6) {
      held -= 6;
      key.push_back(kAlphabet[(bits >> held) & 63]);
    }
  }
  // 256 bits are 42 groups of 6 and 4 left over, which two zero bits fill up to the 43rd
  // character.
  if (held > 0) key.push_back(kAlphabet[(bits << (6 - held)) & 63]);
  return key;
}

}  // namespace quillery::access
