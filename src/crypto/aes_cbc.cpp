#include "crypto/aes_cbc.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "crypto/cpu_features.h"
#include "domain/coding.h"
#include "domain/secure_wipe.h"

#ifdef SDF_X86_INTRINSICS
#include <immintrin.h>
#endif
#ifdef SDF_ARM_CRYPTO
#include <arm_neon.h>
#endif

namespace sdf::crypto {

namespace {

using domain::load_be32;
using domain::secure_wipe;
using domain::store_be32;

constexpr const char* kBadKeyLength = "AesCbcDecryptor supports only 128-bit or 256-bit keys";
constexpr const char* kBadCiphertextLength =
    "AES-CBC ciphertext length must be a multiple of 16 bytes";
constexpr const char* kBadIvLength = "AES-CBC IV must be 16 bytes";
constexpr const char* kBadOutputLength = "AES-CBC output must be as long as the ciphertext";

// ---- Constant tables, computed by the compiler from the field arithmetic of FIPS-197 ----------

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    while (b != 0) {
        if ((b & 1) != 0) {
            product ^= a;
        }
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0));
        b >>= 1;
    }
    return product;
}

constexpr std::uint8_t rotl8(std::uint8_t v, int n) {
    return static_cast<std::uint8_t>((v << n) | (v >> (8 - n)));
}

// S-box: the multiplicative inverse (0 for 0) followed by the affine map of FIPS-197 5.1.1.
constexpr std::array<std::uint8_t, 256> make_sbox() {
    std::array<std::uint8_t, 256> sbox{};
    for (int x = 0; x < 256; ++x) {
        std::uint8_t inverse = 0;
        if (x != 0) {
            // x^254 = x^-1 in the multiplicative group of order 255.
            std::uint8_t result = 1;
            std::uint8_t base = static_cast<std::uint8_t>(x);
            for (int e = 254; e != 0; e >>= 1) {
                if ((e & 1) != 0) {
                    result = gf_mul(result, base);
                }
                base = gf_mul(base, base);
            }
            inverse = result;
        }
        sbox[x] = static_cast<std::uint8_t>(inverse ^ rotl8(inverse, 1) ^ rotl8(inverse, 2) ^
                                            rotl8(inverse, 3) ^ rotl8(inverse, 4) ^ 0x63);
    }
    return sbox;
}

constexpr std::array<std::uint8_t, 256> invert(const std::array<std::uint8_t, 256>& table) {
    std::array<std::uint8_t, 256> inverse{};
    for (int x = 0; x < 256; ++x) {
        inverse[table[x]] = static_cast<std::uint8_t>(x);
    }
    return inverse;
}

constexpr std::array<std::uint8_t, 256> kSbox = make_sbox();
constexpr std::array<std::uint8_t, 256> kInvSbox = invert(kSbox);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7C && kSbox[0x53] == 0xED);
static_assert(kInvSbox[0x00] == 0x52 && kInvSbox[0xFF] == 0x7D);

// Decryption round tables: entry x of kTd[0] is InvSubBytes(x) times the first column of the
// InvMixColumns matrix (0E 09 0D 0B), packed most significant byte first; kTd[r] is kTd[0]
// rotated right by 8r bits, the contribution of row r.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_td() {
    std::array<std::array<std::uint32_t, 256>, 4> td{};
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t s = kInvSbox[x];
        const std::uint32_t word = (std::uint32_t{gf_mul(s, 0x0E)} << 24) |
                                   (std::uint32_t{gf_mul(s, 0x09)} << 16) |
                                   (std::uint32_t{gf_mul(s, 0x0D)} << 8) | gf_mul(s, 0x0B);
        for (int r = 0; r < 4; ++r) {
            td[r][x] = r == 0 ? word : (word >> (8 * r)) | (word << (32 - 8 * r));
        }
    }
    return td;
}

constexpr std::array<std::array<std::uint32_t, 256>, 4> kTd = make_td();
static_assert(kTd[0][0x00] == 0x51F4A750);

constexpr std::array<std::uint32_t, 10> kRcon = {0x01000000, 0x02000000, 0x04000000, 0x08000000,
                                                 0x10000000, 0x20000000, 0x40000000, 0x80000000,
                                                 0x1B000000, 0x36000000};

// Rcon of the key expansion's round `i` (from 1) as the byte AESKEYGENASSIST takes.
constexpr int rcon_byte(std::size_t i) {
    return static_cast<int>(kRcon[i - 1] >> 24);
}

std::uint32_t sub_word(std::uint32_t w) {
    return (std::uint32_t{kSbox[w >> 24]} << 24) | (std::uint32_t{kSbox[(w >> 16) & 0xFF]} << 16) |
           (std::uint32_t{kSbox[(w >> 8) & 0xFF]} << 8) | kSbox[w & 0xFF];
}

// InvMixColumns of one column: the tables apply InvSubBytes first, so undo it with the S-box.
std::uint32_t inv_mix_column(std::uint32_t w) {
    return kTd[0][kSbox[w >> 24]] ^ kTd[1][kSbox[(w >> 16) & 0xFF]] ^
           kTd[2][kSbox[(w >> 8) & 0xFF]] ^ kTd[3][kSbox[w & 0xFF]];
}

// The FIPS-197 5.2 key expansion in words (the first key byte most significant), turned into the
// schedule of the equivalent inverse cipher as AesCbcDecryptor keeps it.
void expand_key_portable(domain::ByteSpan key, std::size_t rounds, std::uint8_t* decrypt_keys) {
    std::array<std::uint32_t, 4 * kAesMaxRoundKeys> words;
    const std::size_t key_words = key.size() / 4;  // Nk
    const std::size_t total_words = 4 * (rounds + 1);
    for (std::size_t i = 0; i < key_words; ++i) {
        words[i] = load_be32(key.data() + 4 * i);
    }
    for (std::size_t i = key_words; i < total_words; ++i) {
        std::uint32_t temp = words[i - 1];
        if (i % key_words == 0) {
            temp = sub_word((temp << 8) | (temp >> 24)) ^ kRcon[i / key_words - 1];
        } else if (key_words > 6 && i % key_words == 4) {
            temp = sub_word(temp);
        }
        words[i] = words[i - key_words] ^ temp;
    }
    // Round r of decryption uses encryption round key Nr - r, passed through InvMixColumns for
    // the middle rounds.
    for (std::size_t r = 0; r <= rounds; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            const std::uint32_t w = words[4 * (rounds - r) + c];
            store_be32(decrypt_keys + kAesBlockSize * r + 4 * c,
                       (r == 0 || r == rounds) ? w : inv_mix_column(w));
        }
    }
    secure_wipe(words.data(), sizeof(words));
}

// ---- Hardware path -----------------------------------------------------------------------------

#ifdef SDF_X86_INTRINSICS
SDF_TARGET_AES inline __m128i load_block(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

SDF_TARGET_AES inline void store_block(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Each word of `key` XORed with all the words before it: the running XOR that the key expansion
// applies within a round key.
SDF_TARGET_AES inline __m128i xor_prefix_words(__m128i key) {
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, _mm_slli_si128(key, 4));
}

// AESKEYGENASSIST returns SubWord(RotWord(w)) ^ Rcon of the key's last word in its word 3, and
// SubWord of it in word 2; the next round key is that value broadcast and XORed with the running
// XOR of the words before.
template <int kRcon>
SDF_TARGET_AES inline __m128i next_round_key(__m128i key) {
    const __m128i assist = _mm_aeskeygenassist_si128(key, kRcon);
    return _mm_xor_si128(xor_prefix_words(key), _mm_shuffle_epi32(assist, 0xFF));
}

// The AES-256 expansion alternates two kinds of round key: the odd ones use SubWord without the
// rotation and Rcon (word 2 of the assist on the even key before them).
SDF_TARGET_AES inline __m128i next_odd_round_key_256(__m128i odd, __m128i even) {
    const __m128i assist = _mm_aeskeygenassist_si128(even, 0);
    return _mm_xor_si128(xor_prefix_words(odd), _mm_shuffle_epi32(assist, 0xAA));
}

template <int kRcon>
SDF_TARGET_AES inline void next_round_keys_256(__m128i* rk, std::size_t i) {
    rk[i] = _mm_xor_si128(xor_prefix_words(rk[i - 2]),
                          _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], kRcon), 0xFF));
    if (i + 1 < kAesMaxRoundKeys) {
        rk[i + 1] = next_odd_round_key_256(rk[i - 1], rk[i]);
    }
}

// The same schedule as expand_key_portable, made with AESKEYGENASSIST and AESIMC (InvMixColumns).
SDF_TARGET_AES void expand_key_aesni(domain::ByteSpan key, std::size_t rounds,
                                     std::uint8_t* decrypt_keys) {
    __m128i rk[kAesMaxRoundKeys];
    rk[0] = load_block(key.data());
    if (rounds == 10) {
        rk[1] = next_round_key<rcon_byte(1)>(rk[0]);
        rk[2] = next_round_key<rcon_byte(2)>(rk[1]);
        rk[3] = next_round_key<rcon_byte(3)>(rk[2]);
        rk[4] = next_round_key<rcon_byte(4)>(rk[3]);
        rk[5] = next_round_key<rcon_byte(5)>(rk[4]);
        rk[6] = next_round_key<rcon_byte(6)>(rk[5]);
        rk[7] = next_round_key<rcon_byte(7)>(rk[6]);
        rk[8] = next_round_key<rcon_byte(8)>(rk[7]);
        rk[9] = next_round_key<rcon_byte(9)>(rk[8]);
        rk[10] = next_round_key<rcon_byte(10)>(rk[9]);
    } else {
        rk[1] = load_block(key.data() + kAesBlockSize);
        next_round_keys_256<rcon_byte(1)>(rk, 2);
        next_round_keys_256<rcon_byte(2)>(rk, 4);
        next_round_keys_256<rcon_byte(3)>(rk, 6);
        next_round_keys_256<rcon_byte(4)>(rk, 8);
        next_round_keys_256<rcon_byte(5)>(rk, 10);
        next_round_keys_256<rcon_byte(6)>(rk, 12);
        next_round_keys_256<rcon_byte(7)>(rk, 14);
    }
    store_block(decrypt_keys, rk[rounds]);
    for (std::size_t r = 1; r < rounds; ++r) {
        store_block(decrypt_keys + kAesBlockSize * r, _mm_aesimc_si128(rk[rounds - r]));
    }
    store_block(decrypt_keys + kAesBlockSize * rounds, rk[0]);
    secure_wipe(rk, sizeof(rk));
}

// Decrypts one group of consecutive blocks (as many as the indexes `k`) with their rounds
// interleaved, so that the latency of one AESDEC is hidden behind the others. CBC decryption
// allows it: each plaintext block needs only its own ciphertext block and the one before. Every
// ciphertext block of the group is loaded before any output is stored, which keeps in-place
// decryption correct. The blocks are expanded over the index pack rather than looped over, so
// that each stays in a register whatever the optimisation level.
template <std::size_t... k>
SDF_TARGET_AES inline void cbc_decrypt_group(std::index_sequence<k...>, const __m128i* rk,
                                             std::size_t rounds, const std::uint8_t* in,
                                             std::uint8_t* out, __m128i& chain) {
    constexpr std::size_t kWidth = sizeof...(k);
    const __m128i ciphertext[kWidth] = {load_block(in + k * kAesBlockSize)...};
    __m128i state[kWidth] = {_mm_xor_si128(ciphertext[k], rk[0])...};
    for (std::size_t r = 1; r < rounds; ++r) {
        ((state[k] = _mm_aesdec_si128(state[k], rk[r])), ...);
    }
    ((state[k] = _mm_aesdeclast_si128(state[k], rk[rounds])), ...);
    const __m128i previous[kWidth] = {(k == 0 ? chain : ciphertext[k == 0 ? 0 : k - 1])...};
    (store_block(out + k * kAesBlockSize, _mm_xor_si128(state[k], previous[k])), ...);
    chain = ciphertext[kWidth - 1];
}

// CBC decryption with AESDEC: eight blocks side by side (AESDEC's latency is four or more cycles
// where the processor starts one or two a cycle), the rest of the input in smaller groups.
SDF_TARGET_AES void cbc_decrypt_aesni(const std::uint8_t* schedule, std::size_t rounds,
                                      const std::uint8_t* iv, const std::uint8_t* in,
                                      std::uint8_t* out, std::size_t blocks) {
    __m128i rk[kAesMaxRoundKeys];
    for (std::size_t r = 0; r <= rounds; ++r) {
        rk[r] = load_block(schedule + kAesBlockSize * r);
    }
    __m128i chain = load_block(iv);
    std::size_t i = 0;
    for (; i + 8 <= blocks; i += 8) {
        cbc_decrypt_group(std::make_index_sequence<8>(), rk, rounds, in + i * kAesBlockSize,
                          out + i * kAesBlockSize, chain);
    }
    if (blocks - i >= 4) {
        cbc_decrypt_group(std::make_index_sequence<4>(), rk, rounds, in + i * kAesBlockSize,
                          out + i * kAesBlockSize, chain);
        i += 4;
    }
    if (blocks - i >= 2) {
        cbc_decrypt_group(std::make_index_sequence<2>(), rk, rounds, in + i * kAesBlockSize,
                          out + i * kAesBlockSize, chain);
        i += 2;
    }
    if (blocks - i == 1) {
        cbc_decrypt_group(std::make_index_sequence<1>(), rk, rounds, in + i * kAesBlockSize,
                          out + i * kAesBlockSize, chain);
    }
    secure_wipe(rk, sizeof(rk));
}
#endif

#ifdef SDF_ARM_CRYPTO
// ARMv8's AESD is AddRoundKey, InvShiftRows and InvSubBytes; AESIMC is InvMixColumns. With the
// round keys of the equivalent inverse cipher, as the schedule holds them, round r of the
// standard's decryption is AESIMC(AESD(state, key r)) for r < Nr - 1, and the last two rounds are
// AESD with key Nr - 1 and an XOR with key Nr. The schedule is the portable expansion's: its bytes
// are in the order of the state's, which is how vld1q_u8 loads them.
//
// As on x86, a group of blocks is decrypted with its rounds interleaved (CBC decryption allows
// it), every ciphertext block of the group loaded before any output is stored.
template <std::size_t... k>
SDF_TARGET_AES inline void cbc_decrypt_group_arm(std::index_sequence<k...>, const uint8x16_t* rk,
                                                 std::size_t rounds, const std::uint8_t* in,
                                                 std::uint8_t* out, uint8x16_t& chain) {
    constexpr std::size_t kWidth = sizeof...(k);
    const uint8x16_t ciphertext[kWidth] = {vld1q_u8(in + k * kAesBlockSize)...};
    uint8x16_t state[kWidth] = {ciphertext[k]...};
    for (std::size_t r = 0; r + 1 < rounds; ++r) {
        ((state[k] = vaesimcq_u8(vaesdq_u8(state[k], rk[r]))), ...);
    }
    ((state[k] = veorq_u8(vaesdq_u8(state[k], rk[rounds - 1]), rk[rounds])), ...);
    const uint8x16_t previous[kWidth] = {(k == 0 ? chain : ciphertext[k == 0 ? 0 : k - 1])...};
    (vst1q_u8(out + k * kAesBlockSize, veorq_u8(state[k], previous[k])), ...);
    chain = ciphertext[kWidth - 1];
}

SDF_TARGET_AES void cbc_decrypt_arm(const std::uint8_t* schedule, std::size_t rounds,
                                    const std::uint8_t* iv, const std::uint8_t* in,
                                    std::uint8_t* out, std::size_t blocks) {
    uint8x16_t rk[kAesMaxRoundKeys];
    for (std::size_t r = 0; r <= rounds; ++r) {
        rk[r] = vld1q_u8(schedule + kAesBlockSize * r);
    }
    uint8x16_t chain = vld1q_u8(iv);
    std::size_t i = 0;
    for (; i + 4 <= blocks; i += 4) {
        cbc_decrypt_group_arm(std::make_index_sequence<4>(), rk, rounds, in + i * kAesBlockSize,
                              out + i * kAesBlockSize, chain);
    }
    for (; i < blocks; ++i) {
        cbc_decrypt_group_arm(std::make_index_sequence<1>(), rk, rounds, in + i * kAesBlockSize,
                              out + i * kAesBlockSize, chain);
    }
    secure_wipe(rk, sizeof(rk));
}
#endif

}  // namespace

bool aes_hardware_available() {
    return cpu_has_aes_instructions();
}

AesCbcDecryptor::AesCbcDecryptor(domain::ByteSpan key, domain::ByteSpan iv,
                                 AesImplementation implementation) {
    if (key.size() != kAes128KeySize && key.size() != kAes256KeySize) {
        throw std::invalid_argument(kBadKeyLength);
    }
    if (iv.size() != kAesBlockSize) {
        throw std::invalid_argument(kBadIvLength);
    }
    rounds_ = key.size() / 4 + 6;  // Nr = Nk + 6: 10 or 14
    std::memcpy(iv_.data(), iv.data(), kAesBlockSize);
#ifdef SDF_X86_INTRINSICS
    use_hardware_ = implementation == AesImplementation::kFastest && aes_hardware_available();
    if (use_hardware_) {
        expand_key_aesni(key, rounds_, decrypt_round_keys_.data());
        return;
    }
#elif defined(SDF_ARM_CRYPTO)
    // The hardware path decrypts with the portable expansion's schedule.
    use_hardware_ = implementation == AesImplementation::kFastest && aes_hardware_available();
#else
    (void)implementation;
#endif
    expand_key_portable(key, rounds_, decrypt_round_keys_.data());
}

AesCbcDecryptor::~AesCbcDecryptor() {
    secure_wipe(decrypt_round_keys_.data(), sizeof(decrypt_round_keys_));
}

domain::ByteVector AesCbcDecryptor::decrypt(domain::ByteSpan ciphertext) const {
    if (ciphertext.size() % kAesBlockSize != 0) {
        throw std::invalid_argument(kBadCiphertextLength);
    }
    domain::ByteVector plain(ciphertext.size());
    decrypt_into(ciphertext, plain);
    return plain;
}

void AesCbcDecryptor::decrypt_into(domain::ByteSpan ciphertext, std::span<std::uint8_t> out) const {
    if (ciphertext.size() % kAesBlockSize != 0) {
        throw std::invalid_argument(kBadCiphertextLength);
    }
    if (out.size() != ciphertext.size()) {
        throw std::invalid_argument(kBadOutputLength);
    }
    const std::size_t blocks = ciphertext.size() / kAesBlockSize;
    if (blocks == 0) {
        return;
    }
#ifdef SDF_X86_INTRINSICS
    if (use_hardware_) {
        cbc_decrypt_aesni(decrypt_round_keys_.data(), rounds_, iv_.data(), ciphertext.data(),
                          out.data(), blocks);
        return;
    }
#elif defined(SDF_ARM_CRYPTO)
    if (use_hardware_) {
        cbc_decrypt_arm(decrypt_round_keys_.data(), rounds_, iv_.data(), ciphertext.data(),
                        out.data(), blocks);
        return;
    }
#endif
    decrypt_blocks_portable(ciphertext.data(), out.data(), blocks);
}

// The table-driven inverse cipher: each middle round is four lookups per column (InvSubBytes,
// InvShiftRows and InvMixColumns at once) and a round-key XOR; the last round has no
// InvMixColumns and uses the inverse S-box alone. The ciphertext block is read in full before
// the output block is written, so in-place decryption works.
void AesCbcDecryptor::decrypt_blocks_portable(const std::uint8_t* in, std::uint8_t* out,
                                              std::size_t blocks) const {
    std::array<std::uint32_t, kScheduleBytes / 4> schedule;
    for (std::size_t w = 0; w < 4 * (rounds_ + 1); ++w) {
        schedule[w] = load_be32(decrypt_round_keys_.data() + 4 * w);
    }
    const std::uint32_t* const rk_start = schedule.data();
    std::uint32_t chain[4] = {load_be32(iv_.data()), load_be32(iv_.data() + 4),
                              load_be32(iv_.data() + 8), load_be32(iv_.data() + 12)};
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint8_t* src = in + b * kAesBlockSize;
        const std::uint32_t c0 = load_be32(src), c1 = load_be32(src + 4), c2 = load_be32(src + 8),
                            c3 = load_be32(src + 12);
        const std::uint32_t* rk = rk_start;
        std::uint32_t s0 = c0 ^ rk[0], s1 = c1 ^ rk[1], s2 = c2 ^ rk[2], s3 = c3 ^ rk[3];
        for (std::size_t r = 1; r < rounds_; ++r) {
            rk += 4;
            const std::uint32_t t0 = kTd[0][s0 >> 24] ^ kTd[1][(s3 >> 16) & 0xFF] ^
                                     kTd[2][(s2 >> 8) & 0xFF] ^ kTd[3][s1 & 0xFF] ^ rk[0];
            const std::uint32_t t1 = kTd[0][s1 >> 24] ^ kTd[1][(s0 >> 16) & 0xFF] ^
                                     kTd[2][(s3 >> 8) & 0xFF] ^ kTd[3][s2 & 0xFF] ^ rk[1];
            const std::uint32_t t2 = kTd[0][s2 >> 24] ^ kTd[1][(s1 >> 16) & 0xFF] ^
                                     kTd[2][(s0 >> 8) & 0xFF] ^ kTd[3][s3 & 0xFF] ^ rk[2];
            const std::uint32_t t3 = kTd[0][s3 >> 24] ^ kTd[1][(s2 >> 16) & 0xFF] ^
                                     kTd[2][(s1 >> 8) & 0xFF] ^ kTd[3][s0 & 0xFF] ^ rk[3];
            s0 = t0;
            s1 = t1;
            s2 = t2;
            s3 = t3;
        }
        rk += 4;
        auto last = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
            return (std::uint32_t{kInvSbox[a >> 24]} << 24) |
                   (std::uint32_t{kInvSbox[(b >> 16) & 0xFF]} << 16) |
                   (std::uint32_t{kInvSbox[(c >> 8) & 0xFF]} << 8) | kInvSbox[d & 0xFF];
        };
        const std::uint32_t p0 = last(s0, s3, s2, s1) ^ rk[0] ^ chain[0];
        const std::uint32_t p1 = last(s1, s0, s3, s2) ^ rk[1] ^ chain[1];
        const std::uint32_t p2 = last(s2, s1, s0, s3) ^ rk[2] ^ chain[2];
        const std::uint32_t p3 = last(s3, s2, s1, s0) ^ rk[3] ^ chain[3];
        std::uint8_t* dst = out + b * kAesBlockSize;
        store_be32(dst, p0);
        store_be32(dst + 4, p1);
        store_be32(dst + 8, p2);
        store_be32(dst + 12, p3);
        chain[0] = c0;
        chain[1] = c1;
        chain[2] = c2;
        chain[3] = c3;
    }
    secure_wipe(schedule.data(), sizeof(schedule));
}

}  // namespace sdf::crypto
