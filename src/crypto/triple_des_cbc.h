#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/bytes.h"

namespace sdf::crypto {

inline constexpr std::size_t kDesBlockSize = 8;
inline constexpr std::size_t kTripleDesKeySize = 24;

// Three-key Triple DES (TDEA keying option 1, SP 800-67) in CBC decryption (SP 800-38A). A block
// is decrypted under K3, encrypted under K2 and decrypted under K1, where K1, K2, K3 are bytes
// 0-7, 8-15 and 16-23 of the key; parity bits are ignored. Immutable once built: decrypt may run
// from several threads at once, and every call starts again from the stored IV.
class TripleDesCbcDecryptor {
public:
    // key: 24 bytes; iv: 8 bytes. Derives the three DES key schedules once; throws
    // std::invalid_argument for other lengths.
    TripleDesCbcDecryptor(domain::ByteSpan key, domain::ByteSpan iv);
    TripleDesCbcDecryptor(const TripleDesCbcDecryptor&) = default;
    TripleDesCbcDecryptor& operator=(const TripleDesCbcDecryptor&) = default;
    // Wipes the key schedules.
    ~TripleDesCbcDecryptor();

    // The plaintext, as long as `ciphertext`, whose length must be a multiple of 8.
    domain::ByteVector decrypt(domain::ByteSpan ciphertext) const;

    // As decrypt, writing into `out`, which must be exactly as long as `ciphertext`. `out` may be
    // the very buffer of `ciphertext` (in-place decryption) but must not overlap it otherwise.
    void decrypt_into(domain::ByteSpan ciphertext, std::span<std::uint8_t> out) const;

private:
    static constexpr std::size_t kRounds = 16;
    static constexpr std::size_t kSboxCount = 8;
    // A DES round key: the 48 bits of PC-2 cut into the eight 6-bit S-box inputs, one per byte.
    using RoundKey = std::array<std::uint8_t, kSboxCount>;
    using KeySchedule = std::array<RoundKey, kRounds>;

    // Schedules of K1, K2 and K3, each in encryption order.
    std::array<KeySchedule, 3> schedules_{};
    std::array<std::uint8_t, kDesBlockSize> iv_{};
};

}  // namespace sdf::crypto
