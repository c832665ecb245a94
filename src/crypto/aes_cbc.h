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
// AES-256 has 14 rounds and so 15 round keys, the most of the two key sizes.
inline constexpr std::size_t kAesMaxRounds = 14;
inline constexpr std::size_t kAesMaxRoundKeys = kAesMaxRounds + 1;

// True when the processor executes the AES instructions (AES-NI with SSE4.1 on x86, the ARMv8
// cryptographic extension's on 64-bit ARM). Detected once, on first use; decryptors then take the
// hardware path, otherwise the portable one.
bool aes_hardware_available();

// Which code a decryptor runs: the AES instructions where the processor has them (else the
// portable code), or the portable table-driven code always, so that the tests can hold both to
// the same known answers.
enum class AesImplementation { kFastest, kPortable };

// AES-128 or AES-256 (FIPS-197) in CBC decryption (SP 800-38A). Immutable once built: decrypt may
// run from several threads at once, and every call starts again from the stored IV. A page of an
// encrypted file has a key of its own, so a decryptor is built per page: the key expansion is as
// much a part of the cost as the decryption. On x86 both use the AES instructions when they can;
// on ARM the decryption does (the key expansion is the portable one).
class AesCbcDecryptor {
public:
    // key: 16 or 32 bytes; iv: 16 bytes. Copies both; throws std::invalid_argument otherwise.
    AesCbcDecryptor(domain::ByteSpan key, domain::ByteSpan iv,
                    AesImplementation implementation = AesImplementation::kFastest);
    AesCbcDecryptor(const AesCbcDecryptor&) = default;
    AesCbcDecryptor& operator=(const AesCbcDecryptor&) = default;
    // Wipes the round keys.
    ~AesCbcDecryptor();

    // The plaintext, as long as `ciphertext`, whose length must be a multiple of 16.
    domain::ByteVector decrypt(domain::ByteSpan ciphertext) const;

    // As decrypt, writing into `out`, which must be exactly as long as `ciphertext`. `out` may be
    // the very buffer of `ciphertext` (in-place decryption) but must not overlap it otherwise.
    void decrypt_into(domain::ByteSpan ciphertext, std::span<std::uint8_t> out) const;

private:
    static constexpr std::size_t kScheduleBytes = kAesBlockSize * kAesMaxRoundKeys;

    void decrypt_blocks_portable(const std::uint8_t* in, std::uint8_t* out,
                                 std::size_t blocks) const;

    bool use_hardware_ = false;
    std::size_t rounds_ = 0;
    std::array<std::uint8_t, kAesBlockSize> iv_{};
    // The key schedule of the equivalent inverse cipher (FIPS-197 5.3.5): the encryption round
    // keys in reverse order, InvMixColumns applied to all but the first and last. Round r's key
    // is the 16 bytes from 16r, in the order of the AES state's bytes: AESDEC takes them as they
    // are, and the table path reads them as four big-endian words.
    std::array<std::uint8_t, kScheduleBytes> decrypt_round_keys_{};
};

}  // namespace sdf::crypto
