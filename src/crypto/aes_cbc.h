#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/bytes.h"

namespace sdf::crypto {

inline constexpr std::size_t kAesBlockSize = 16;
inline constexpr std::size_t kAes128KeySize = 16;
inline constexpr std::size_t kAes256KeySize = 32;

// True when the processor executes the AES instructions (AES-NI with SSE4.1). Detected once, on
// first use; decryptors then take the hardware path, otherwise the portable one.
bool aes_hardware_available();

// AES-128 or AES-256 (FIPS-197) in CBC decryption (SP 800-38A). Immutable once built: decrypt may
// run from several threads at once, and every call starts again from the stored IV.
class AesCbcDecryptor {
public:
    // key: 16 or 32 bytes; iv: 16 bytes. Copies both; throws std::invalid_argument otherwise.
    AesCbcDecryptor(domain::ByteSpan key, domain::ByteSpan iv);
    AesCbcDecryptor(const AesCbcDecryptor&) = default;
    AesCbcDecryptor& operator=(const AesCbcDecryptor&) = default;
    // Wipes the round keys.
    ~AesCbcDecryptor();

    // The plaintext, as long as `ciphertext`, whose length must be a multiple of 16. Uses the AES
    // instructions when the processor has them.
    domain::ByteVector decrypt(domain::ByteSpan ciphertext) const;

    // As decrypt, writing into `out`, which must be exactly as long as `ciphertext`. `out` may be
    // the very buffer of `ciphertext` (in-place decryption) but must not overlap it otherwise.
    void decrypt_into(domain::ByteSpan ciphertext, std::span<std::uint8_t> out) const;

    // As decrypt, but always on the portable table-driven path, whatever the processor offers.
    // Lets the tests hold both paths to the same known answers.
    domain::ByteVector decrypt_portable(domain::ByteSpan ciphertext) const;

private:
    static constexpr std::size_t kMaxRounds = 14;
    static constexpr std::size_t kMaxScheduleWords = 4 * (kMaxRounds + 1);

    void check_lengths(domain::ByteSpan ciphertext, std::span<std::uint8_t> out) const;
    void decrypt_blocks_portable(const std::uint8_t* in, std::uint8_t* out,
                                 std::size_t blocks) const;

    // FIPS-197 key expansion; each word holds four key bytes, the first one most significant.
    std::array<std::uint32_t, kMaxScheduleWords> round_keys_{};
    std::size_t rounds_ = 0;
    std::array<std::uint8_t, kAesBlockSize> iv_{};
    // The same schedule arranged for the equivalent inverse cipher: round keys in reverse order,
    // InvMixColumns applied to all but the first and last. Both the table path and AESDEC use it.
    std::array<std::uint32_t, kMaxScheduleWords> decrypt_round_keys_{};
};

}  // namespace sdf::crypto
