#include "crypto/triple_des_cbc.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "domain/coding.h"
#include "domain/secure_wipe.h"

namespace sdf::crypto {

namespace {

using domain::load_be64;
using domain::secure_wipe;
using domain::store_be64;

constexpr const char* kBadKeyLength = "TripleDesCbcDecryptor requires a 24-byte (168-bit) key";
constexpr const char* kBadCiphertextLength =
    "3DES-CBC ciphertext length must be a multiple of 8 bytes";
constexpr const char* kBadIvLength = "3DES-CBC IV must be 8 bytes";
constexpr const char* kBadOutputLength = "3DES-CBC output must be as long as the ciphertext";

// ---- The tables of FIPS 46-3. Bits are numbered from 1, bit 1 being the most significant. ------

// clang-format off
// Initial permutation IP: output bit i is input bit kInitialPermutation[i - 1].
constexpr std::array<std::uint8_t, 64> kInitialPermutation = {
    58, 50, 42, 34, 26, 18, 10, 2,
    60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6,
    64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17,  9, 1,
    59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5,
    63, 55, 47, 39, 31, 23, 15, 7};

// Permutation P applied to the 32 S-box output bits.
constexpr std::array<std::uint8_t, 32> kPermutationP = {
    16,  7, 20, 21, 29, 12, 28, 17,
     1, 15, 23, 26,  5, 18, 31, 10,
     2,  8, 24, 14, 32, 27,  3,  9,
    19, 13, 30,  6, 22, 11,  4, 25};

// Permuted choice 1: the 56 key bits (parity bits 8, 16, ..., 64 left out) as C (1-28), D (29-56).
constexpr std::array<std::uint8_t, 56> kPermutedChoice1 = {
    57, 49, 41, 33, 25, 17,  9,
     1, 58, 50, 42, 34, 26, 18,
    10,  2, 59, 51, 43, 35, 27,
    19, 11,  3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15,
     7, 62, 54, 46, 38, 30, 22,
    14,  6, 61, 53, 45, 37, 29,
    21, 13,  5, 28, 20, 12,  4};

// Permuted choice 2: the 48 round-key bits taken from C || D.
constexpr std::array<std::uint8_t, 48> kPermutedChoice2 = {
    14, 17, 11, 24,  1,  5,
     3, 28, 15,  6, 21, 10,
    23, 19, 12,  4, 26,  8,
    16,  7, 27, 20, 13,  2,
    41, 52, 31, 37, 47, 55,
    30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53,
    46, 42, 50, 36, 29, 32};

// Left rotations of C and D before each round's PC-2.
constexpr std::array<std::uint8_t, 16> kRotations = {
    1, 1, 2, 2, 2, 2, 2, 2,
    1, 2, 2, 2, 2, 2, 2, 1};

// S-boxes S1..S8: row from input bits 1 and 6, column from bits 2-5.
constexpr std::uint8_t kSboxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// clang-format on

// Guards against a mistyped table entry: each S-box row and each permutation must be a
// permutation of its range.
template <std::size_t N>
constexpr bool is_permutation_of_1_to(const std::array<std::uint8_t, N>& table, std::size_t n) {
    if (N != n) {
        return false;
    }
    std::array<bool, N + 1> seen{};
    for (std::uint8_t v : table) {
        if (v < 1 || v > n || seen[v]) {
            return false;
        }
        seen[v] = true;
    }
    return true;
}

constexpr bool sbox_rows_are_permutations() {
    for (const auto& sbox : kSboxes) {
        for (const auto& row : sbox) {
            unsigned seen = 0;
            for (std::uint8_t v : row) {
                seen |= 1u << v;
            }
            if (seen != 0xFFFF) {
                return false;
            }
        }
    }
    return true;
}

constexpr bool choice_is_distinct(const std::array<std::uint8_t, 56>& table) {
    std::uint64_t seen = 0;
    for (std::uint8_t v : table) {
        if (v < 1 || v > 64 || v % 8 == 0 || ((seen >> v) & 1) != 0) {
            return false;
        }
        seen |= std::uint64_t{1} << v;
    }
    return true;
}

constexpr bool choice2_is_distinct() {
    std::uint64_t seen = 0;
    for (std::uint8_t v : kPermutedChoice2) {
        if (v < 1 || v > 56 || ((seen >> v) & 1) != 0) {
            return false;
        }
        seen |= std::uint64_t{1} << v;
    }
    return true;
}

static_assert(is_permutation_of_1_to(kInitialPermutation, 64));
static_assert(is_permutation_of_1_to(kPermutationP, 32));
static_assert(choice_is_distinct(kPermutedChoice1));
static_assert(choice2_is_distinct());
static_assert(sbox_rows_are_permutations());

// ---- Lookup tables derived by the compiler from the tables above --------------------------------

// A 64-bit permutation as eight tables, one per input byte: entry v of table j holds the output
// bits that byte j (0 = most significant) with value v sets. A permutation is then 8 lookups.
using BytewisePermutation = std::array<std::array<std::uint64_t, 256>, 8>;

constexpr BytewisePermutation make_bytewise(const std::array<std::uint8_t, 64>& source_bits) {
    BytewisePermutation table{};
    for (int out = 0; out < 64; ++out) {
        const int in = source_bits[out] - 1;
        const int byte = in / 8;
        const int shift = 7 - in % 8;
        for (int v = 0; v < 256; ++v) {
            if (((v >> shift) & 1) != 0) {
                table[byte][v] |= std::uint64_t{1} << (63 - out);
            }
        }
    }
    return table;
}

constexpr std::array<std::uint8_t, 64> inverse_of(const std::array<std::uint8_t, 64>& p) {
    std::array<std::uint8_t, 64> inverse{};
    for (int i = 0; i < 64; ++i) {
        inverse[p[i] - 1] = static_cast<std::uint8_t>(i + 1);
    }
    return inverse;
}

constexpr BytewisePermutation kIp = make_bytewise(kInitialPermutation);
constexpr BytewisePermutation kFp = make_bytewise(inverse_of(kInitialPermutation));

// SP tables: S-box i with its 6-bit input, its 4 output bits put at bits 4i+1..4i+4 and passed
// through P. A round function is then the XOR of eight lookups.
constexpr std::array<std::array<std::uint32_t, 64>, 8> make_sp() {
    std::array<std::array<std::uint32_t, 64>, 8> sp{};
    for (int i = 0; i < 8; ++i) {
        for (int x = 0; x < 64; ++x) {
            const int row = ((x >> 4) & 2) | (x & 1);
            const int column = (x >> 1) & 0xF;
            const std::uint32_t before_p = std::uint32_t{kSboxes[i][row][column]} << (28 - 4 * i);
            std::uint32_t after_p = 0;
            for (int out = 0; out < 32; ++out) {
                const int in = kPermutationP[out] - 1;
                if (((before_p >> (31 - in)) & 1) != 0) {
                    after_p |= std::uint32_t{1} << (31 - out);
                }
            }
            sp[i][x] = after_p;
        }
    }
    return sp;
}

constexpr std::array<std::array<std::uint32_t, 64>, 8> kSp = make_sp();

std::uint64_t permute(const BytewisePermutation& table, std::uint64_t v) {
    return table[0][v >> 56] ^ table[1][(v >> 48) & 0xFF] ^ table[2][(v >> 40) & 0xFF] ^
           table[3][(v >> 32) & 0xFF] ^ table[4][(v >> 24) & 0xFF] ^ table[5][(v >> 16) & 0xFF] ^
           table[6][(v >> 8) & 0xFF] ^ table[7][v & 0xFF];
}

// The round function f(R, K). The expansion E gives S-box i the bits 4i..4i+5 of R (bit 0 meaning
// bit 32 and bit 33 meaning bit 1), which is R rotated left by 4i + 5, low six bits.
template <typename RoundKey>
std::uint32_t feistel(std::uint32_t r, const RoundKey& k) {
    return kSp[0][(std::rotl(r, 5) & 0x3F) ^ k[0]] ^ kSp[1][((r >> 23) & 0x3F) ^ k[1]] ^
           kSp[2][((r >> 19) & 0x3F) ^ k[2]] ^ kSp[3][((r >> 15) & 0x3F) ^ k[3]] ^
           kSp[4][((r >> 11) & 0x3F) ^ k[4]] ^ kSp[5][((r >> 7) & 0x3F) ^ k[5]] ^
           kSp[6][((r >> 3) & 0x3F) ^ k[6]] ^ kSp[7][(std::rotl(r, 1) & 0x3F) ^ k[7]];
}

// Sixteen rounds on the halves that IP produced, two rounds per step so that the halves never
// need swapping inside the loop. Leaves (R16, L16), the pre-output block; since FP and the next
// stage's IP cancel, Triple DES chains its three stages on this form and permutes only at the
// ends.
template <typename Schedule>
void des_rounds(std::uint32_t& l, std::uint32_t& r, const Schedule& schedule, bool decrypt) {
    if (decrypt) {
        for (int i = 15; i > 0; i -= 2) {
            l ^= feistel(r, schedule[i]);
            r ^= feistel(l, schedule[i - 1]);
        }
    } else {
        for (int i = 0; i < 16; i += 2) {
            l ^= feistel(r, schedule[i]);
            r ^= feistel(l, schedule[i + 1]);
        }
    }
    std::swap(l, r);
}

std::uint32_t rotl28(std::uint32_t v, unsigned n) {
    return ((v << n) | (v >> (28 - n))) & 0x0FFFFFFF;
}

}  // namespace

TripleDesCbcDecryptor::TripleDesCbcDecryptor(domain::ByteSpan key, domain::ByteSpan iv) {
    if (key.size() != kTripleDesKeySize) {
        throw std::invalid_argument(kBadKeyLength);
    }
    if (iv.size() != kDesBlockSize) {
        throw std::invalid_argument(kBadIvLength);
    }
    for (std::size_t k = 0; k < schedules_.size(); ++k) {
        const std::uint64_t des_key = load_be64(key.data() + k * kDesBlockSize);
        std::uint64_t cd = 0;
        for (int out = 0; out < 56; ++out) {
            const int in = kPermutedChoice1[out] - 1;
            cd |= ((des_key >> (63 - in)) & 1) << (55 - out);
        }
        std::uint32_t c = static_cast<std::uint32_t>(cd >> 28);
        std::uint32_t d = static_cast<std::uint32_t>(cd & 0x0FFFFFFF);
        for (std::size_t round = 0; round < kRounds; ++round) {
            c = rotl28(c, kRotations[round]);
            d = rotl28(d, kRotations[round]);
            const std::uint64_t joined = (std::uint64_t{c} << 28) | d;
            std::uint64_t round_key = 0;
            for (int out = 0; out < 48; ++out) {
                const int in = kPermutedChoice2[out] - 1;
                round_key |= ((joined >> (55 - in)) & 1) << (47 - out);
            }
            for (std::size_t i = 0; i < kSboxCount; ++i) {
                schedules_[k][round][i] =
                    static_cast<std::uint8_t>((round_key >> (42 - 6 * i)) & 0x3F);
            }
        }
    }
    std::memcpy(iv_.data(), iv.data(), kDesBlockSize);
}

TripleDesCbcDecryptor::~TripleDesCbcDecryptor() {
    secure_wipe(schedules_.data(), sizeof(schedules_));
}

domain::ByteVector TripleDesCbcDecryptor::decrypt(domain::ByteSpan ciphertext) const {
    if (ciphertext.size() % kDesBlockSize != 0) {
        throw std::invalid_argument(kBadCiphertextLength);
    }
    domain::ByteVector plain(ciphertext.size());
    decrypt_into(ciphertext, plain);
    return plain;
}

void TripleDesCbcDecryptor::decrypt_into(domain::ByteSpan ciphertext,
                                         std::span<std::uint8_t> out) const {
    if (ciphertext.size() % kDesBlockSize != 0) {
        throw std::invalid_argument(kBadCiphertextLength);
    }
    if (out.size() != ciphertext.size()) {
        throw std::invalid_argument(kBadOutputLength);
    }
    std::uint64_t chain = load_be64(iv_.data());
    for (std::size_t offset = 0; offset < ciphertext.size(); offset += kDesBlockSize) {
        const std::uint64_t block = load_be64(ciphertext.data() + offset);
        const std::uint64_t permuted = permute(kIp, block);
        std::uint32_t l = static_cast<std::uint32_t>(permuted >> 32);
        std::uint32_t r = static_cast<std::uint32_t>(permuted);
        des_rounds(l, r, schedules_[2], /*decrypt=*/true);
        des_rounds(l, r, schedules_[1], /*decrypt=*/false);
        des_rounds(l, r, schedules_[0], /*decrypt=*/true);
        const std::uint64_t plain = permute(kFp, (std::uint64_t{l} << 32) | r) ^ chain;
        store_be64(out.data() + offset, plain);
        chain = block;
    }
}

}  // namespace sdf::crypto
