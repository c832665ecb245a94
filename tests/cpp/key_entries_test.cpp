#include "parsing/key_entries.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace sdf::parsing {
namespace {

// An entry as the engine writes one for an int column: ordinal, type code 3 from bit 14, and
// the bytes 8 and 10 it sets.
std::vector<std::uint8_t> entry(std::uint8_t ordinal) {
    std::vector<std::uint8_t> bytes(key_entry::kSize, 0);
    bytes[0] = ordinal;
    bytes[1] = 0xC0;
    bytes[8] = 1;
    bytes[10] = 3;
    return bytes;
}

TEST(KeyEntries, OneOrdinalPerWholeEntry) {
    std::vector<std::uint8_t> two = entry(2);
    const std::vector<std::uint8_t> second = entry(0);
    two.insert(two.end(), second.begin(), second.end());
    struct Case {
        std::vector<std::uint8_t> key;
        std::optional<std::vector<std::uint16_t>> ordinals;
    };
    const Case cases[] = {
        {entry(5), std::vector<std::uint16_t>{5}},
        {two, std::vector<std::uint16_t>{2, 0}},
        {{}, std::nullopt},
        {std::vector<std::uint8_t>(7, 1), std::nullopt},
        {std::vector<std::uint8_t>(key_entry::kSize + 1, 1), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(key_column_ordinals(c.key), c.ordinals) << c.key.size();
    }
}

}  // namespace
}  // namespace sdf::parsing
