/*
 * Checks the header checksum against fixed answers, then uses that checksum to judge clearing the
 * encryption fields of a page. The clearing test fills a page with one non-zero value, so that a
 * byte wrongly cleared and a byte wrongly kept both show.
 */
#include "domain/header_page.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "domain/coding.h"

namespace sdf::domain {
namespace {

TEST(HeaderChecksum, KnownAnswers) {
    std::vector<std::uint8_t> ramp(4096);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<std::uint8_t>(i);
    }
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint32_t expected;
    } cases[] = {
        {"all zero", std::vector<std::uint8_t>(4096, 0x00), 0},
        // The second sum wraps past 2^32 before it is folded, which a sum reduced at every
        // step would not reproduce.
        {"all 0xFF", std::vector<std::uint8_t>(4096, 0xFF), 0xFFDF},
        {"byte ramp", ramp, 0xFC026836},
        {"odd length", {0x01, 0x02, 0x03}, 0x02040201},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(header_checksum(c.bytes), c.expected) << c.what;
    }
}

TEST(HeaderPage, ClearingEncryptionFieldsKeepsEveryOtherByteAndRewritesTheChecksum) {
    std::vector<std::uint8_t> page(4096, 0xAB);
    clear_encryption_fields(page);
    const struct {
        std::size_t offset;
        std::size_t size;
    } cleared[] = {{76, 96}, {184, 4}, {188, 4}, {196, 124}, {508, 4}};
    // One flag per byte of the page. Bytes 172 to 183 and 192 to 195 lie between cleared ranges
    // and have to keep 0xAB.
    std::vector<bool> expect_zero(page.size(), false);
    for (const auto& range : cleared) {
        std::fill_n(expect_zero.begin() + static_cast<std::ptrdiff_t>(range.offset), range.size,
                    true);
    }
    // Starts after the checksum, whose bytes are rewritten and judged below.
    for (std::size_t i = header_layout::kChecksumSize; i < page.size(); ++i) {
        ASSERT_EQ(page[i], expect_zero[i] ? 0x00 : 0xAB) << "byte " << i;
    }
    const std::uint32_t stored = read_u32(page, header_layout::kChecksumOffset);
    // The checksum is computed with its own field zero, so the stored value is read out first.
    std::fill_n(page.begin(), header_layout::kChecksumSize, std::uint8_t{0});
    EXPECT_EQ(stored, header_checksum(page));
    EXPECT_NE(stored, 0u);
}

}  // namespace
}  // namespace sdf::domain
