#include "application/header_checksum.h"

#include <vector>

#include <gtest/gtest.h>

namespace sdf::application {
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

}  // namespace
}  // namespace sdf::application
