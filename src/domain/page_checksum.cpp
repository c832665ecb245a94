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
std::uint32_t checksum_sse2(const std::uint8_t* page) {
    constexpr std::size_t kBlockWords = 64;
    constexpr std::size_t kVectorWords = 8;
    constexpr std::size_t kBlocks = kWords / kBlockWords;
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i ones = _mm_set1_epi16(1);
    constexpr std::size_t kBlockVectors = kBlockWords / kVectorWords;
    __m128i weights[kBlockVectors];
    for (std::size_t v = 0; v < kBlockVectors; ++v) {
        const auto w = [&](std::size_t lane) {
            return static_cast<short>(kBlockWords - (kVectorWords * v + lane));
        };
        weights[v] = _mm_setr_epi16(w(0), w(1), w(2), w(3), w(4), w(5), w(6), w(7));
    }
    // The checksum's own two words count as zero: as -32768 once flipped.
    const __m128i skip_mask = _mm_setr_epi16(-1, -1, 0, 0, 0, 0, 0, 0);
    __m128i weighted = _mm_setzero_si128();
    __m128i running = _mm_setzero_si128();  // lane sums of the blocks so far
    __m128i before = _mm_setzero_si128();   // per block, the lane sums of the blocks before it
    for (std::size_t b = 0; b < kBlocks; ++b) {
        before = _mm_add_epi32(before, running);
        for (std::size_t v = 0; v < kBlockVectors; ++v) {
            __m128i words = _mm_loadu_si128(
                reinterpret_cast<const __m128i*>(page + 2 * (b * kBlockWords + v * kVectorWords)));
            if (b == 0 && v == 0) {
                words = _mm_andnot_si128(skip_mask, words);
            }
            const __m128i x = _mm_xor_si128(words, flip);
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(x, weights[v]));
            running = _mm_add_epi32(running, _mm_madd_epi16(x, ones));
        }
    }
    const auto lane_sum = [](__m128i vector) {
        std::array<std::int32_t, 4> lanes;
        std::memcpy(lanes.data(), &vector, sizeof lanes);
        return static_cast<std::int64_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
    };
    constexpr std::int64_t kOffset = 32768;
    const std::int64_t s1 = lane_sum(running) + kOffset * static_cast<std::int64_t>(kWords);
    const std::int64_t s2 = static_cast<std::int64_t>(kBlockWords) * lane_sum(before) +
                            lane_sum(weighted) +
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
    return page.size() < page_checksum_layout::kSize ? 0
                                                      : read_u32(page, page_checksum_layout::kOffset);
}

bool page_checksum_matches(ByteSpan page) {
    return stored_page_checksum(page) == page_checksum(page);
}

}  // namespace sdf::domain
