#include "crypto/sha.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>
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
using domain::load_be64;
using domain::secure_wipe;
using domain::store_be32;
using domain::store_be64;

// Each hash family: its word type, block size, width of the length field that closes the padding,
// initial state, and compression function over one block. The message schedule is scratch owned
// by the caller so that it is wiped once per message rather than once per block.
struct Sha1Family {
    using Word = std::uint32_t;
    static constexpr std::size_t kBlockSize = 64;
    static constexpr std::size_t kLengthFieldSize = 8;
    static constexpr std::size_t kDigestSize = kSha1DigestSize;
    using State = std::array<Word, 5>;
    using Schedule = std::array<Word, 80>;
    static constexpr State kInitial = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

    static void compress(State& h, const std::uint8_t* block, Schedule& w) {
        for (std::size_t t = 0; t < 16; ++t) {
            w[t] = load_be32(block + 4 * t);
        }
        for (std::size_t t = 16; t < 80; ++t) {
            w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        }
        Word a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        // The four stages of 20 rounds differ only in f and K; separate loops keep the choice
        // of f out of the inner loop.
        auto round = [&](Word f, Word k, Word wt) {
            const Word temp = std::rotl(a, 5) + f + e + k + wt;
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = temp;
        };
        for (std::size_t t = 0; t < 20; ++t) {
            round((b & c) | (~b & d), 0x5A827999, w[t]);
        }
        for (std::size_t t = 20; t < 40; ++t) {
            round(b ^ c ^ d, 0x6ED9EBA1, w[t]);
        }
        for (std::size_t t = 40; t < 60; ++t) {
            round((b & c) | (b & d) | (c & d), 0x8F1BBCDC, w[t]);
        }
        for (std::size_t t = 60; t < 80; ++t) {
            round(b ^ c ^ d, 0xCA62C1D6, w[t]);
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
};

// SHA-256 and SHA-512 share one compression function; a parameter set gives the word type, the
// round count, the four rotate/shift triples of the message schedule and the rounds, the initial
// state and the round constants.
struct Sha256Parameters {
    using Word = std::uint32_t;
    static constexpr std::size_t kRounds = 64;
    static constexpr std::size_t kDigestSize = kSha256DigestSize;
    // sigma0, sigma1: two rotations and a shift; Sigma0, Sigma1: three rotations.
    static constexpr int kSchedule0[3] = {7, 18, 3};
    static constexpr int kSchedule1[3] = {17, 19, 10};
    static constexpr int kRound0[3] = {2, 13, 22};
    static constexpr int kRound1[3] = {6, 11, 25};
    static constexpr std::array<Word, 8> kInitial = {0x6A09E667, 0xBB67AE85, 0x3C6EF372,
                                                     0xA54FF53A, 0x510E527F, 0x9B05688C,
                                                     0x1F83D9AB, 0x5BE0CD19};
    static constexpr std::array<Word, kRounds> kRoundConstants = {
        0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4,
        0xAB1C5ED5, 0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE,
        0x9BDC06A7, 0xC19BF174, 0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F,
        0x4A7484AA, 0x5CB0A9DC, 0x76F988DA, 0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7,
        0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967, 0x27B70A85, 0x2E1B2138, 0x4D2C6DFC,
        0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85, 0xA2BFE8A1, 0xA81A664B,
        0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070, 0x19A4C116,
        0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
        0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7,
        0xC67178F2};
};

struct Sha512Parameters {
    using Word = std::uint64_t;
    static constexpr std::size_t kRounds = 80;
    static constexpr std::size_t kDigestSize = kSha512DigestSize;
    static constexpr int kSchedule0[3] = {1, 8, 7};
    static constexpr int kSchedule1[3] = {19, 61, 6};
    static constexpr int kRound0[3] = {28, 34, 39};
    static constexpr int kRound1[3] = {14, 18, 41};
    static constexpr std::array<Word, 8> kInitial = {
        0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B, 0xA54FF53A5F1D36F1,
        0x510E527FADE682D1, 0x9B05688C2B3E6C1F, 0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179};
    static constexpr std::array<Word, kRounds> kRoundConstants = {
        0x428A2F98D728AE22, 0x7137449123EF65CD, 0xB5C0FBCFEC4D3B2F, 0xE9B5DBA58189DBBC,
        0x3956C25BF348B538, 0x59F111F1B605D019, 0x923F82A4AF194F9B, 0xAB1C5ED5DA6D8118,
        0xD807AA98A3030242, 0x12835B0145706FBE, 0x243185BE4EE4B28C, 0x550C7DC3D5FFB4E2,
        0x72BE5D74F27B896F, 0x80DEB1FE3B1696B1, 0x9BDC06A725C71235, 0xC19BF174CF692694,
        0xE49B69C19EF14AD2, 0xEFBE4786384F25E3, 0x0FC19DC68B8CD5B5, 0x240CA1CC77AC9C65,
        0x2DE92C6F592B0275, 0x4A7484AA6EA6E483, 0x5CB0A9DCBD41FBD4, 0x76F988DA831153B5,
        0x983E5152EE66DFAB, 0xA831C66D2DB43210, 0xB00327C898FB213F, 0xBF597FC7BEEF0EE4,
        0xC6E00BF33DA88FC2, 0xD5A79147930AA725, 0x06CA6351E003826F, 0x142929670A0E6E70,
        0x27B70A8546D22FFC, 0x2E1B21385C26C926, 0x4D2C6DFC5AC42AED, 0x53380D139D95B3DF,
        0x650A73548BAF63DE, 0x766A0ABB3C77B2A8, 0x81C2C92E47EDAEE6, 0x92722C851482353B,
        0xA2BFE8A14CF10364, 0xA81A664BBC423001, 0xC24B8B70D0F89791, 0xC76C51A30654BE30,
        0xD192E819D6EF5218, 0xD69906245565A910, 0xF40E35855771202A, 0x106AA07032BBD1B8,
        0x19A4C116B8D2D0C8, 0x1E376C085141AB53, 0x2748774CDF8EEB99, 0x34B0BCB5E19B48A8,
        0x391C0CB3C5C95A63, 0x4ED8AA4AE3418ACB, 0x5B9CCA4F7763E373, 0x682E6FF3D6B2B8A3,
        0x748F82EE5DEFB2FC, 0x78A5636F43172F60, 0x84C87814A1F0AB72, 0x8CC702081A6439EC,
        0x90BEFFFA23631E28, 0xA4506CEBDE82BDE9, 0xBEF9A3F7B2C67915, 0xC67178F2E372532B,
        0xCA273ECEEA26619C, 0xD186B8C721C0C207, 0xEADA7DD6CDE0EB1E, 0xF57D4F7FEE6ED178,
        0x06F067AA72176FBA, 0x0A637DC5A2C898A6, 0x113F9804BEF90DAE, 0x1B710B35131C471B,
        0x28DB77F523047D84, 0x32CAAB7B40C72493, 0x3C9EBE0A15C9BEBC, 0x431D67C49C100D4C,
        0x4CC5D4BECB3E42B6, 0x597F299CFC657E2A, 0x5FCB6FAB3AD6FAEC, 0x6C44198C4A475817};
};

template <typename P>
struct Sha2Family {
    using Word = typename P::Word;
    static constexpr std::size_t kWordSize = sizeof(Word);
    static constexpr std::size_t kBlockSize = 16 * kWordSize;
    static constexpr std::size_t kLengthFieldSize = 2 * kWordSize;
    static constexpr std::size_t kDigestSize = P::kDigestSize;
    using State = std::array<Word, 8>;
    using Schedule = std::array<Word, P::kRounds>;
    static constexpr State kInitial = P::kInitial;

    static Word load_word(const std::uint8_t* p) {
        if constexpr (kWordSize == 4) {
            return load_be32(p);
        } else {
            return load_be64(p);
        }
    }

    static Word rotations(Word x, const int (&r)[3]) {
        return std::rotr(x, r[0]) ^ std::rotr(x, r[1]) ^ std::rotr(x, r[2]);
    }

    static Word rotations_and_shift(Word x, const int (&r)[3]) {
        return std::rotr(x, r[0]) ^ std::rotr(x, r[1]) ^ (x >> r[2]);
    }

    static void compress(State& h, const std::uint8_t* block, Schedule& w) {
        for (std::size_t t = 0; t < 16; ++t) {
            w[t] = load_word(block + kWordSize * t);
        }
        for (std::size_t t = 16; t < P::kRounds; ++t) {
            w[t] = w[t - 16] + rotations_and_shift(w[t - 15], P::kSchedule0) + w[t - 7] +
                   rotations_and_shift(w[t - 2], P::kSchedule1);
        }
        Word a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (std::size_t t = 0; t < P::kRounds; ++t) {
            const Word ch = (e & f) ^ (~e & g);
            const Word t1 = hh + rotations(e, P::kRound1) + ch + P::kRoundConstants[t] + w[t];
            const Word maj = (a & b) ^ (a & c) ^ (b & c);
            const Word t2 = rotations(a, P::kRound0) + maj;
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
};

using Sha256Family = Sha2Family<Sha256Parameters>;
using Sha512Family = Sha2Family<Sha512Parameters>;

// ---- Hardware paths ----------------------------------------------------------------------------
//
// SHA-1 and SHA-256 compression with the SHA extensions (x86) or the ARMv8 SHA instructions, over
// `blocks` consecutive 64-byte blocks. A page key costs a handful of compressions of short
// messages, so for the AES modes the hash, not the cipher, is what limits decryption when it runs
// in software.

#ifdef SDF_X86_INTRINSICS
// Big-endian message words: the byte order within each 32-bit lane reversed (SHA-256), and for
// SHA-1 also the lane order, since SHA1RNDS4 takes its first word in the highest lane.
SDF_TARGET_SHA inline __m128i load_words_sha256(const std::uint8_t* p) {
    const __m128i mask = _mm_set_epi64x(0x0C0D0E0F08090A0BULL, 0x0405060700010203ULL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
}

SDF_TARGET_SHA inline __m128i load_words_sha1(const std::uint8_t* p) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090A0B0C0D0E0FULL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
}

// The groups of rounds below are instantiated one by one (a template per group index, expanded
// over an index sequence): every message register is then named at compile time and stays in a
// register, and SHA1RNDS4 gets the immediate it needs. As a loop the compiler left them in
// memory, at three times the cost.

// Group i of twenty groups of four rounds. Message group i (words 4i..4i+3) lives in msg[i % 4]:
// the first four are loaded, each later one is built from the four before it, SHA1MSG1 and an
// XOR a few groups ahead of its use and SHA1MSG2 one group ahead. E travels in the highest lane
// and alternates between two registers, SHA1NEXTE deriving each group's E from the state before
// it. SHA1RNDS4's immediate is the round function, one per stage of five groups.
template <std::size_t i>
SDF_TARGET_SHA inline void sha1_group(__m128i (&msg)[4], __m128i& abcd, __m128i& e0, __m128i& e1,
                                      const std::uint8_t* data) {
    __m128i& current = msg[i % 4];
    if constexpr (i < 4) {
        current = load_words_sha1(data + 16 * i);
    }
    __m128i& e_in = (i % 2 == 0) ? e0 : e1;
    __m128i& e_out = (i % 2 == 0) ? e1 : e0;
    if constexpr (i == 0) {
        e_in = _mm_add_epi32(e_in, current);
    } else {
        e_in = _mm_sha1nexte_epu32(e_in, current);
    }
    e_out = abcd;
    if constexpr (i >= 3 && i <= 18) {
        msg[(i + 1) % 4] = _mm_sha1msg2_epu32(msg[(i + 1) % 4], current);
    }
    abcd = _mm_sha1rnds4_epu32(abcd, e_in, static_cast<int>(i / 5));
    if constexpr (i >= 1 && i <= 16) {
        msg[(i + 3) % 4] = _mm_sha1msg1_epu32(msg[(i + 3) % 4], current);
    }
    if constexpr (i >= 2 && i <= 17) {
        msg[(i + 2) % 4] = _mm_xor_si128(msg[(i + 2) % 4], current);
    }
}

template <std::size_t... i>
SDF_TARGET_SHA inline void sha1_groups(std::index_sequence<i...>, __m128i& abcd, __m128i& e0,
                                       __m128i& e1, const std::uint8_t* data) {
    __m128i msg[4];
    (sha1_group<i>(msg, abcd, e0, e1, data), ...);
}

SDF_TARGET_SHA void sha1_compress_hardware(std::array<std::uint32_t, 5>& state,
                                           const std::uint8_t* data, std::size_t blocks) {
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data())), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i e1 = _mm_setzero_si128();
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcd_saved = abcd;
        const __m128i e_saved = e0;
        sha1_groups(std::make_index_sequence<20>(), abcd, e0, e1, data);
        // After group 19 (odd) e0 holds the state before it; its E comes from SHA1NEXTE.
        e0 = _mm_sha1nexte_epu32(e0, e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

// Group i of sixteen groups of four rounds, each two SHA256RNDS2 (the second on the upper half
// of the group's message-plus-constant words). The state is kept as ABEF and CDGH, the
// instruction's own arrangement. Message group i lives in msg[i % 4]; SHA256MSG1 and SHA256MSG2
// build later groups from earlier ones as in SHA-1.
template <std::size_t i>
SDF_TARGET_SHA inline void sha256_group(__m128i (&msg)[4], __m128i& abef, __m128i& cdgh,
                                        const std::uint8_t* data,
                                        const std::uint32_t* round_constants) {
    __m128i& current = msg[i % 4];
    if constexpr (i < 4) {
        current = load_words_sha256(data + 16 * i);
    }
    __m128i words = _mm_add_epi32(
        current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_constants + 4 * i)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
    if constexpr (i >= 3 && i <= 14) {
        __m128i& next = msg[(i + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, msg[(i + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, current);
    }
    words = _mm_shuffle_epi32(words, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    if constexpr (i >= 1 && i <= 12) {
        msg[(i + 3) % 4] = _mm_sha256msg1_epu32(msg[(i + 3) % 4], current);
    }
}

template <std::size_t... i>
SDF_TARGET_SHA inline void sha256_groups(std::index_sequence<i...>, __m128i& abef, __m128i& cdgh,
                                         const std::uint8_t* data,
                                         const std::uint32_t* round_constants) {
    __m128i msg[4];
    (sha256_group<i>(msg, abef, cdgh, data, round_constants), ...);
}

SDF_TARGET_SHA void sha256_compress_hardware(std::array<std::uint32_t, 8>& state,
                                             const std::uint8_t* data, std::size_t blocks,
                                             const std::uint32_t* round_constants) {
    const __m128i dcba =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data())), 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data() + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_saved = abef;
        const __m128i cdgh_saved = cdgh;
        sha256_groups(std::make_index_sequence<16>(), abef, cdgh, data, round_constants);
        abef = _mm_add_epi32(abef, abef_saved);
        cdgh = _mm_add_epi32(cdgh, cdgh_saved);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data() + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

#ifdef SDF_ARM_CRYPTO
// ARMv8 keeps the state in its natural order (lane 0 is A) and takes four message words plus
// round constants per instruction: SHA1C/SHA1P/SHA1M run four rounds of one stage with E given
// apart, SHA1H turns the A before them into the E after them (A rotated by 30), and
// SHA1SU0/SHA1SU1 build message group i from groups i-4..i-1. The message words are big-endian,
// so each loaded lane has its bytes reversed.
SDF_TARGET_SHA inline uint32x4_t load_words_arm(const std::uint8_t* p) {
    return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p)));
}

SDF_TARGET_SHA void sha1_compress_hardware(std::array<std::uint32_t, 5>& state,
                                           const std::uint8_t* data, std::size_t blocks) {
    // The round constant of each stage of twenty rounds (five groups of four).
    const uint32x4_t constants[4] = {vdupq_n_u32(0x5A827999), vdupq_n_u32(0x6ED9EBA1),
                                     vdupq_n_u32(0x8F1BBCDC), vdupq_n_u32(0xCA62C1D6)};
    uint32x4_t abcd = vld1q_u32(state.data());
    std::uint32_t e = state[4];
    for (; blocks > 0; --blocks, data += 64) {
        const uint32x4_t abcd_saved = abcd;
        const std::uint32_t e_saved = e;
        // Group i lives in msg[i % 4], replacing group i - 4 once that has been used.
        uint32x4_t msg[4] = {load_words_arm(data), load_words_arm(data + 16),
                             load_words_arm(data + 32), load_words_arm(data + 48)};
        for (std::size_t i = 0; i < 20; ++i) {
            uint32x4_t& current = msg[i % 4];
            if (i >= 4) {
                current = vsha1su1q_u32(vsha1su0q_u32(current, msg[(i + 1) % 4], msg[(i + 2) % 4]),
                                        msg[(i + 3) % 4]);
            }
            const uint32x4_t words = vaddq_u32(current, constants[i / 5]);
            const std::uint32_t e_next = vsha1h_u32(vgetq_lane_u32(abcd, 0));
            if (i < 5) {
                abcd = vsha1cq_u32(abcd, e, words);
            } else if (i >= 10 && i < 15) {
                abcd = vsha1mq_u32(abcd, e, words);
            } else {
                abcd = vsha1pq_u32(abcd, e, words);
            }
            e = e_next;
        }
        abcd = vaddq_u32(abcd, abcd_saved);
        e += e_saved;
    }
    vst1q_u32(state.data(), abcd);
    state[4] = e;
}

// SHA-256: the state as ABCD and EFGH; SHA256H and SHA256H2 run four rounds on each half (the
// second taking ABCD from before the first), SHA256SU0/SHA256SU1 build the message schedule.
SDF_TARGET_SHA void sha256_compress_hardware(std::array<std::uint32_t, 8>& state,
                                             const std::uint8_t* data, std::size_t blocks,
                                             const std::uint32_t* round_constants) {
    uint32x4_t abcd = vld1q_u32(state.data());
    uint32x4_t efgh = vld1q_u32(state.data() + 4);
    for (; blocks > 0; --blocks, data += 64) {
        const uint32x4_t abcd_saved = abcd;
        const uint32x4_t efgh_saved = efgh;
        uint32x4_t msg[4] = {load_words_arm(data), load_words_arm(data + 16),
                             load_words_arm(data + 32), load_words_arm(data + 48)};
        for (std::size_t i = 0; i < 16; ++i) {
            uint32x4_t& current = msg[i % 4];
            if (i >= 4) {
                current = vsha256su1q_u32(vsha256su0q_u32(current, msg[(i + 1) % 4]),
                                          msg[(i + 2) % 4], msg[(i + 3) % 4]);
            }
            const uint32x4_t words = vaddq_u32(current, vld1q_u32(round_constants + 4 * i));
            const uint32x4_t abcd_before = abcd;
            abcd = vsha256hq_u32(abcd, efgh, words);
            efgh = vsha256h2q_u32(efgh, abcd_before, words);
        }
        abcd = vaddq_u32(abcd, abcd_saved);
        efgh = vaddq_u32(efgh, efgh_saved);
    }
    vst1q_u32(state.data(), abcd);
    vst1q_u32(state.data() + 4, efgh);
}
#endif

// Runs one family over a message given in pieces, as if the pieces were one concatenated buffer.
// Whole blocks are compressed straight from the input; only the tail and the padding pass through
// the internal block buffer, so hashing allocates nothing. The padding is the standard's: 0x80,
// zeros up to the length field, then the message length in bits, big-endian.
template <typename Family>
class Hasher {
public:
    // `allow_hardware` false keeps the portable compression whatever the processor offers, so
    // that the tests can hold both paths to the same answers.
    explicit Hasher(bool allow_hardware = true)
        : state_(Family::kInitial), use_hardware_(allow_hardware && cpu_has_sha_instructions()) {}
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    ~Hasher() {
        secure_wipe(state_.data(), sizeof(state_));
        secure_wipe(schedule_.data(), sizeof(schedule_));
        secure_wipe(buffer_.data(), sizeof(buffer_));
    }

    void update(domain::ByteSpan data) {
        if (data.empty()) {
            return;  // an empty span may carry a null pointer, which memcpy must not see
        }
        const std::uint8_t* p = data.data();
        std::size_t remaining = data.size();
        total_bytes_ += remaining;
        if (buffered_ > 0) {
            const std::size_t take = std::min(remaining, Family::kBlockSize - buffered_);
            std::memcpy(buffer_.data() + buffered_, p, take);
            buffered_ += take;
            p += take;
            remaining -= take;
            if (buffered_ < Family::kBlockSize) {
                return;
            }
            compress_blocks(buffer_.data(), 1);
            buffered_ = 0;
        }
        const std::size_t whole_blocks = remaining / Family::kBlockSize;
        if (whole_blocks > 0) {
            compress_blocks(p, whole_blocks);
            p += whole_blocks * Family::kBlockSize;
            remaining -= whole_blocks * Family::kBlockSize;
        }
        if (remaining > 0) {
            std::memcpy(buffer_.data(), p, remaining);
            buffered_ = remaining;
        }
    }

    std::array<std::uint8_t, Family::kDigestSize> finish() {
        constexpr std::size_t kLengthOffset = Family::kBlockSize - Family::kLengthFieldSize;
        buffer_[buffered_++] = 0x80;
        if (buffered_ > kLengthOffset) {
            std::memset(buffer_.data() + buffered_, 0, Family::kBlockSize - buffered_);
            compress_blocks(buffer_.data(), 1);
            buffered_ = 0;
        }
        std::memset(buffer_.data() + buffered_, 0, Family::kBlockSize - buffered_);
        // The length field is the last 8 bytes of a 64-bit length or the last 16 of a 128-bit
        // one; messages here are far below 2^61 bytes, so the bits above 64 come from the shift.
        store_be64(buffer_.data() + Family::kBlockSize - 8, total_bytes_ << 3);
        if constexpr (Family::kLengthFieldSize == 16) {
            store_be64(buffer_.data() + Family::kBlockSize - 16, total_bytes_ >> 61);
        }
        compress_blocks(buffer_.data(), 1);

        std::array<std::uint8_t, Family::kDigestSize> digest{};
        constexpr std::size_t kWordSize = sizeof(typename Family::Word);
        for (std::size_t i = 0; i < Family::kDigestSize / kWordSize; ++i) {
            if constexpr (kWordSize == 4) {
                store_be32(digest.data() + 4 * i, state_[i]);
            } else {
                store_be64(digest.data() + 8 * i, state_[i]);
            }
        }
        return digest;
    }

private:
    void compress_blocks(const std::uint8_t* blocks, std::size_t count) {
#if defined(SDF_X86_INTRINSICS) || defined(SDF_ARM_CRYPTO)
        if constexpr (std::is_same_v<Family, Sha1Family>) {
            if (use_hardware_) {
                sha1_compress_hardware(state_, blocks, count);
                return;
            }
        } else if constexpr (std::is_same_v<Family, Sha256Family>) {
            if (use_hardware_) {
                sha256_compress_hardware(state_, blocks, count,
                                         Sha256Parameters::kRoundConstants.data());
                return;
            }
        }
#endif
        for (std::size_t k = 0; k < count; ++k) {
            Family::compress(state_, blocks + k * Family::kBlockSize, schedule_);
        }
    }

    typename Family::State state_;
    bool use_hardware_;
    typename Family::Schedule schedule_{};
    std::array<std::uint8_t, Family::kBlockSize> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_bytes_ = 0;
};

template <typename Family>
std::array<std::uint8_t, Family::kDigestSize> hash_one(domain::ByteSpan data,
                                                       bool allow_hardware = true) {
    Hasher<Family> hasher(allow_hardware);
    hasher.update(data);
    return hasher.finish();
}

// The key expansion's pad blocks: one SHA-1 block each, filled with these bytes before the digest
// is XORed into their first 20 bytes.
constexpr std::size_t kExpandBlockSize = 64;
constexpr std::uint8_t kInnerPadByte = 0x36;
constexpr std::uint8_t kOuterPadByte = 0x5C;
constexpr const char* kExpandedKeyTooLong = "SHA-1 key expansion yields at most 40 bytes";

}  // namespace

Sha1Digest sha1(domain::ByteSpan data) {
    return hash_one<Sha1Family>(data);
}

Sha256Digest sha256(domain::ByteSpan data) {
    return hash_one<Sha256Family>(data);
}

Sha512Digest sha512(domain::ByteSpan data) {
    return hash_one<Sha512Family>(data);
}

bool sha_hardware_available() {
    return cpu_has_sha_instructions();
}

Sha1Digest sha1_portable(domain::ByteSpan data) {
    return hash_one<Sha1Family>(data, false);
}

Sha256Digest sha256_portable(domain::ByteSpan data) {
    return hash_one<Sha256Family>(data, false);
}

void sha1_expand_key_into(domain::ByteSpan first, domain::ByteSpan second,
                          std::span<std::uint8_t> key) {
    if (key.size() > kSha1ExpandedKeySize) {
        throw std::invalid_argument(kExpandedKeyTooLong);
    }
    Sha1Digest h;
    {
        Hasher<Sha1Family> hasher;
        hasher.update(first);
        hasher.update(second);
        h = hasher.finish();
    }
    // The digest of the block of `pad` bytes with `h` XORed into its start supplies the key
    // bytes from `offset` on.
    auto expand = [&](std::uint8_t pad, std::size_t offset) {
        std::array<std::uint8_t, kExpandBlockSize> block;
        block.fill(pad);
        for (std::size_t i = 0; i < h.size(); ++i) {
            block[i] ^= h[i];
        }
        Sha1Digest digest = sha1(block);
        const std::size_t count = std::min(digest.size(), key.size() - offset);
        std::memcpy(key.data() + offset, digest.data(), count);
        secure_wipe(block.data(), block.size());
        secure_wipe(digest.data(), digest.size());
    };
    // Each pad block costs two compressions; an AES-128 key lies wholly in the first digest.
    if (!key.empty()) {
        expand(kInnerPadByte, 0);
    }
    if (key.size() > kSha1DigestSize) {
        expand(kOuterPadByte, kSha1DigestSize);
    }
    secure_wipe(h.data(), h.size());
}

Sha1ExpandedKey sha1_expand_key(domain::ByteSpan first, domain::ByteSpan second) {
    Sha1ExpandedKey result;
    sha1_expand_key_into(first, second, result);
    return result;
}

}  // namespace sdf::crypto
