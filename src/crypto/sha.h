#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/bytes.h"

namespace sdf::crypto {

// One-shot digests of FIPS 180-4. The page cipher turns a password and a page salt into key bytes
// with them; nothing else in the system hashes.
inline constexpr std::size_t kSha1DigestSize = 20;
inline constexpr std::size_t kSha256DigestSize = 32;
inline constexpr std::size_t kSha512DigestSize = 64;
// The SHA-1 key expansion yields two SHA-1 digests back to back.
inline constexpr std::size_t kSha1ExpandedKeySize = 2 * kSha1DigestSize;

using Sha1Digest = std::array<std::uint8_t, kSha1DigestSize>;
using Sha256Digest = std::array<std::uint8_t, kSha256DigestSize>;
using Sha512Digest = std::array<std::uint8_t, kSha512DigestSize>;
using Sha1ExpandedKey = std::array<std::uint8_t, kSha1ExpandedKeySize>;

Sha1Digest sha1(domain::ByteSpan data);
Sha256Digest sha256(domain::ByteSpan data);
Sha512Digest sha512(domain::ByteSpan data);

// True when the processor has the SHA extensions (x86) or the ARMv8 SHA-1 and SHA-256
// instructions; sha1 and sha256 (and the key expansion) then
// compress with them. SHA-512 has no such path.
bool sha_hardware_available();
// As sha1 and sha256, but always on the portable path, whatever the processor offers. Lets the
// tests hold both paths to the same known answers.
Sha1Digest sha1_portable(domain::ByteSpan data);
Sha256Digest sha256_portable(domain::ByteSpan data);

// Stretches SHA-1(first || second) to 40 key bytes the way CryptoAPI's CryptDeriveKey does for
// keys longer than a SHA-1 digest: the digest is XORed into a 64-byte block of 0x36 and into one
// of 0x5C, and the SHA-1 digests of those two blocks, in that order, are the result.
Sha1ExpandedKey sha1_expand_key(domain::ByteSpan first, domain::ByteSpan second);
// The first `key.size()` bytes of the same expansion, at most kSha1ExpandedKeySize (more throws
// std::invalid_argument). The 0x5C digest is made only when the key reaches into it: an AES-128
// key lies wholly in the first digest, so it costs two SHA-1 compressions fewer than the whole.
void sha1_expand_key_into(domain::ByteSpan first, domain::ByteSpan second,
                          std::span<std::uint8_t> key);

}  // namespace sdf::crypto
