/*
 * Sums the bytes in one pass, folding a sum inside the loop only when it grows large.
 */
#include "application/header_checksum.h"

namespace sdf::application {

namespace {
// A running sum is folded once it comes close to overflowing.
constexpr std::uint32_t kFoldThreshold = 0xFFFF0000u;

// Keeps the remainder modulo 0xFFFF; one pass can leave a carry, so 0x1FFFF becomes 0x10000, then
// 1.
std::uint32_t fold(std::uint32_t sum) {
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum == 0xFFFF ? 0 : sum;
}
}  // namespace

std::uint32_t header_checksum(domain::ByteSpan bytes) {
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    const std::size_t length = bytes.size();
    for (std::size_t k = 0; 2 * k + 1 < length; ++k) {
        s1 += static_cast<std::uint32_t>(bytes[2 * k]) |
              (static_cast<std::uint32_t>(bytes[2 * k + 1]) << 8);
        // Adds s1 before it is folded; s2 can wrap, so folding first could change the result.
        s2 += s1;
        if (s1 > kFoldThreshold) {
            s1 = fold(s1);
        }
        if (s2 > kFoldThreshold) {
            s2 = fold(s2);
        }
    }
    if (length % 2 == 1) {
        s1 += bytes[length - 1];
        s2 += s1;
    }
    return fold(s1) * 0xFFFFu + fold(s2);
}

}  // namespace sdf::application
