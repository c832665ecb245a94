#include "domain/header_page.h"

#include <algorithm>

#include "domain/coding.h"

namespace sdf::domain {

namespace {
// A running sum is folded once it comes close to overflowing.
constexpr std::uint32_t kFoldThreshold = 0xFFFF0000u;

std::uint32_t fold(std::uint32_t sum) {
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum == 0xFFFF ? 0 : sum;
}

struct HeaderRange {
    std::size_t offset;
    std::size_t size;
};
constexpr HeaderRange kClearedOnExport[] = {
    {header_layout::kVerifierBlockOffset, header_layout::kVerifierBlockSize},
    {header_layout::kEncryptionFieldOffset, header_layout::kEncryptionFieldSize},
    {header_layout::kVerifierSaltOffset, header_layout::kVerifierSaltSize},
    {header_layout::kEncryptionStateOffset, header_layout::kEncryptionStateSize},
    {header_layout::kEncryptionTailOffset, header_layout::kEncryptionTailSize},
    {header_layout::kChecksumOffset, header_layout::kChecksumSize},
};
}  // namespace

std::uint32_t header_checksum(ByteSpan bytes) {
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    const std::size_t length = bytes.size();
    for (std::size_t k = 0; 2 * k + 1 < length; ++k) {
        s1 += load_le16(bytes.data() + 2 * k);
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

void clear_encryption_fields(std::span<std::uint8_t> header) {
    for (const HeaderRange& range : kClearedOnExport) {
        std::fill_n(header.begin() + static_cast<std::ptrdiff_t>(range.offset), range.size,
                    std::uint8_t{0});
    }
    store_le32(header.data() + header_layout::kChecksumOffset, header_checksum(header));
}

}  // namespace sdf::domain
