/*
 * Reads the fields of the header page at fixed offsets, decides from the version field whether the
 * page belongs to a known format, and prepares the header of a decrypted copy. Two checksums meet
 * here: checking a header goes through the shared page checksum, while header_checksum supplies
 * the value written by clear_encryption_fields. The functions keep no state and work directly on
 * the caller's bytes.
 */
#include "domain/header_page.h"

#include <algorithm>

#include "domain/coding.h"
#include "domain/errors.h"
#include "domain/page_checksum.h"
#include "domain/page_storage.h"

namespace sdf::domain {

namespace {
// A running sum is folded once it comes close to overflowing.
constexpr std::uint32_t kFoldThreshold = 0xFFFF0000u;

// Reduces modulo 65535 by adding the high half to the low half, which works because 65536 leaves
// remainder 1. For example, 0x12345 becomes 0x2345 + 1 = 0x2346, and 0x1FFFE becomes 0xFFFF,
// returned as 0.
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
// The checksum field is listed too, because header_checksum has to see those four bytes as zero.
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
        // At or below the threshold, s1 can still take one more word: 0xFFFF0000 + 0xFFFF just
        // fits in 32 bits.
        if (s1 > kFoldThreshold) {
            s1 = fold(s1);
        }
        if (s2 > kFoldThreshold) {
            s2 = fold(s2);
        }
    }
    // An odd last byte counts as a word whose high byte is zero; a 4096-byte page never gets here.
    if (length % 2 == 1) {
        s1 += bytes[length - 1];
        s2 += s1;
    }
    // Both folded sums are at most 0xFFFE, so the result peaks at 0xFFFE0000 and this step cannot
    // wrap.
    return fold(s1) * 0xFFFFu + fold(s2);
}

std::uint32_t format_version_field(ByteSpan header) {
    return read_u32(header, header_layout::kFormatVersionOffset);
}

std::uint32_t map_a_pointer(ByteSpan header) {
    return read_u32(header, header_layout::kMapAPointerOffset);
}

std::uint32_t encryption_field(ByteSpan header) {
    return read_u32(header, header_layout::kEncryptionFieldOffset);
}

// The header must reach byte 172, the end of the block, as subspan does not check its range.
ByteSpan verifier_block(ByteSpan header) {
    return header.subspan(header_layout::kVerifierBlockOffset, header_layout::kVerifierBlockSize);
}

ByteSpan verifier_salt(ByteSpan header) {
    return header.subspan(header_layout::kVerifierSaltOffset, header_layout::kVerifierSaltSize);
}

FormatVersion read_format_version(ByteSpan header) {
    // The raw number is matched before the cast, so no unlisted value leaves here as a
    // FormatVersion.
    switch (const std::uint32_t value = format_version_field(header)) {
        case static_cast<std::uint32_t>(FormatVersion::SQLCE_30):
        case static_cast<std::uint32_t>(FormatVersion::SQLCE_35):
        case static_cast<std::uint32_t>(FormatVersion::SQLCE_35_SP2):
        case static_cast<std::uint32_t>(FormatVersion::SQLCE_40):
            return static_cast<FormatVersion>(value);
        default:
            return FormatVersion::UNKNOWN;
    }
}

std::uint32_t read_encryption_field(ByteSpan header) {
    return encryption_field(header);
}

void require_database_header(ByteSpan header, const std::string& path) {
    if (read_format_version(header) == FormatVersion::UNKNOWN) {
        const std::uint32_t field = format_version_field(header);
        throw NotAnSdfException("not a SQL Server Compact database (format version field " +
                                std::to_string(field) +
                                " is none of 3004180, 3505053, 3505625, 4000000): " + path);
    }
}

std::uint32_t stored_header_checksum(ByteSpan header) {
    return stored_page_checksum(header);
}

std::uint32_t computed_header_checksum(ByteSpan header) {
    return page_checksum(header);
}

bool header_checksum_matches(ByteSpan header) {
    return page_checksum_matches(header);
}

// The order matters: the ranges are zeroed first, then the sum is taken over the cleared page, and
// only then is it stored. Clearing a field after the sum would leave a checksum that no longer
// fits the page.
void clear_encryption_fields(std::span<std::uint8_t> header) {
    for (const HeaderRange& range : kClearedOnExport) {
        std::fill_n(header.begin() + static_cast<std::ptrdiff_t>(range.offset), range.size,
                    std::uint8_t{0});
    }
    store_le32(header.data() + header_layout::kChecksumOffset, header_checksum(header));
}

}  // namespace sdf::domain
