#include "domain/page_checksum.h"

#include <array>
#include <cstring>

#include "domain/coding.h"
#include "domain/page_storage.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define SDF_CHECKSUM_SSE2 1
#endif

namespace sdf::domain {

namespace {
constexpr std::size_t kWords = kPageSize / 2;
constexpr std::size_t kSkippedWords = page_checksum_layout::kSize / 2;
constexpr std::uint64_t kModulus = page_checksum_layout::kModulus;

std::uint32_t combine(std::uint64_t s1, std::uint64_t s2) {
    return static_cast<std::uint32_t>((s1 % kModulus) * kModulus + (s2 % kModulus));
}

#ifdef SDF_CHECKSUM_SSE2
// s2 is the sum of (kWords - k) * w_k over the words w_k. The page is taken in blocks of 64 words
// (eight vectors of eight); word j of block b has weight 64 * (31 - b) + (64 - j). The second
// part is a multiply-add with 16-bit weights of at most 64 (pmaddwd); the first is 64 times the
// sum, over the blocks, of the words of all blocks before it. pmaddwd multiplies signed words,
// so each word goes in as w - 32768 and the offset is added back at the end. Every 32-bit lane
// stays far below overflow: a lane of the weighted sum gathers 256 products of at most 2^21.
constexpr std::size_t kBlockWords = 64;
constexpr std::size_t kVectorWords = 8;
constexpr std::size_t kBlockVectors = kBlockWords / kVectorWords;
constexpr std::size_t kBlocks = kWords / kBlockWords;

struct Sums {
    __m128i weighted = _mm_setzero_si128();
    __m128i running = _mm_setzero_si128();  // lane sums of the blocks so far
    __m128i before = _mm_setzero_si128();   // per block, the lane sums of the blocks before it
};

// One block of 64 words; in the first, the checksum's own two words count as zero (as -32768
// once flipped).
template <bool kFirst>
[[gnu::always_inline]] inline void add_block(const std::uint8_t* block, Sums& sums) {
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i ones = _mm_set1_epi16(1);
    sums.before = _mm_add_epi32(sums.before, sums.running);
    for (std::size_t v = 0; v < kBlockVectors; ++v) {
        const auto w = [&](std::size_t lane) {
            return static_cast<short>(kBlockWords - (kVectorWords * v + lane));
        };
        const __m128i weights = _mm_setr_epi16(w(0), w(1), w(2), w(3), w(4), w(5), w(6), w(7));
        __m128i words =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2 * kVectorWords * v));
        if (kFirst && v == 0) {
            words = _mm_andnot_si128(_mm_setr_epi16(-1, -1, 0, 0, 0, 0, 0, 0), words);
        }
        const __m128i x = _mm_xor_si128(words, flip);
        sums.weighted = _mm_add_epi32(sums.weighted, _mm_madd_epi16(x, weights));
        sums.running = _mm_add_epi32(sums.running, _mm_madd_epi16(x, ones));
    }
}

std::uint32_t checksum_sse2(const std::uint8_t* page) {
    Sums sums;
    add_block<true>(page, sums);
    for (std::size_t b = 1; b < kBlocks; ++b) {
        add_block<false>(page + 2 * kBlockWords * b, sums);
    }
    const auto lane_sum = [](__m128i vector) {
        std::array<std::int32_t, 4> lanes;
        std::memcpy(lanes.data(), &vector, sizeof lanes);
        return static_cast<std::int64_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
    };
    constexpr std::int64_t kOffset = 32768;
    const std::int64_t s1 = lane_sum(sums.running) + kOffset * static_cast<std::int64_t>(kWords);
    const std::int64_t s2 = static_cast<std::int64_t>(kBlockWords) * lane_sum(sums.before) +
                            lane_sum(sums.weighted) +
                            kOffset * static_cast<std::int64_t>(kWords * (kWords + 1) / 2);
    return combine(static_cast<std::uint64_t>(s1), static_cast<std::uint64_t>(s2));
}
#endif
}  // namespace

std::uint32_t page_checksum_reference(ByteSpan page) {
    std::uint64_t s1 = 0;
    std::uint64_t s2 = 0;
    for (std::size_t k = 0; k < kWords && 2 * k + 1 < page.size(); ++k) {
        s1 += k < kSkippedWords ? 0 : load_le16(page.data() + 2 * k);
        s2 += s1;
    }
    return combine(s1, s2);
}

std::uint32_t page_checksum(ByteSpan page) {
#ifdef SDF_CHECKSUM_SSE2
    if (page.size() == kPageSize) {
        return checksum_sse2(page.data());
    }
#endif
    return page_checksum_reference(page);
}

std::uint32_t stored_page_checksum(ByteSpan page) {
    if (page.size() < page_checksum_layout::kSize) {
        return 0;
    }
    return read_u32(page, page_checksum_layout::kOffset);
}

bool page_checksum_matches(ByteSpan page) {
    return stored_page_checksum(page) == page_checksum(page);
}

}  // namespace sdf::domain
