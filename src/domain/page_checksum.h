#pragma once

#include <cstdint>

#include "domain/bytes.h"

namespace sdf::domain {

// layout: docs/FORMAT.md, section "The page checksum"
//
// Every page of a file carries a checksum of itself in its first four bytes (the header page
// too, and in an encrypted file every page over its plain bytes, where the same four bytes, kept
// in plain, also serve as the page salt):
//
//   offset 0   u32   checksum of the page's 2048 little-endian 16-bit words, bytes 0-3 taken
//                    as zero: s1 = the sum of the words, s2 = the sum of the running values of
//                    s1 after each word, both reduced modulo 65535; stored as s1 * 0xFFFF + s2,
//                    modulo 2^32.
//
// The reduction is exact. (The header's checksum, header_checksum in header_page.h, keeps s2 in
// 32 bits that may wrap between folds; on a header page, mostly zeros, the two agree, but on a
// full data page s2 wraps and the two differ: the engine computes the exact sum.)
//
// An all-zero page checksums to 0 and so passes: what the reader expects of a page (its kind,
// its own logical id, its owner) is checked beside the checksum.
namespace page_checksum_layout {
inline constexpr std::size_t kOffset = 0;
inline constexpr std::size_t kSize = 4;
inline constexpr std::uint32_t kModulus = 0xFFFF;
}  // namespace page_checksum_layout

// The checksum of a whole page (kPageSize bytes) as the engine computes it: vectorised where
// the processor allows, the same result everywhere.
std::uint32_t page_checksum(ByteSpan page);
// The same, one word at a time: the definition, for tests.
std::uint32_t page_checksum_reference(ByteSpan page);
// The checksum the page stores.
std::uint32_t stored_page_checksum(ByteSpan page);
// Whether the page's stored checksum is the one its bytes give.
bool page_checksum_matches(ByteSpan page);

}  // namespace sdf::domain
