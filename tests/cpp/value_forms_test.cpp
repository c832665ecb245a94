/*
 * Pins the exact text that dates, decimals, GUIDs and money turn into, and how UTF-8 holding
 * unpaired surrogates is detected and repaired. The tests share no state; they compare literal
 * inputs with literal outputs, so a changed format shows up as a mismatch.
 */
#include "domain/value_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace sdf::domain {
namespace {

TEST(ValueText, DatetimesNumericsAndGuidsInTheirFixedForms) {
    SqlDateTime first{0, 0};
    EXPECT_EQ(datetime_text(first), "1900-01-01T00:00:00.000");
    // Days count from 1900-01-01 and ticks are 1/300 s: 25919999 is 300 * 86400 - 1, the day's
    // last tick, whose 299/300 s rounds to .997.
    SqlDateTime late{2958463, 25919999};  // 9999-12-31 23:59:59.997
    EXPECT_EQ(datetime_text(late), "9999-12-31T23:59:59.997");
    // Every field zero-padded to its width, the year too.
    EXPECT_EQ(datetime_text(SqlDateTime{-693595, 0}), "0001-01-01T00:00:00.000");
    EXPECT_EQ(datetime_text(SqlDateTime{-401768, 300 * 3661 + 1}), "0799-12-31T01:01:01.003");
    EXPECT_TRUE(datetime_text_holds(late));
    // Day 2958464 is already 10000-01-01, so this date needs a fifth year digit.
    const SqlDateTime beyond{2958464 + 366, 0};
    EXPECT_FALSE(datetime_text_holds(beyond));
    EXPECT_THROW(datetime_text(beyond), std::invalid_argument);

    SqlDecimal small;
    small.scale = 6;
    small.positive = false;
    small.magnitude[0] = 1;
    EXPECT_EQ(decimal_text(small), "-0.000001");
    SqlDecimal zero;
    zero.scale = 2;
    EXPECT_EQ(decimal_text(zero), "0.00");
    zero.scale = 0;
    EXPECT_EQ(decimal_text(zero), "0");

    SqlGuid guid;
    // The first three groups are stored little-endian, so 33 22 11 00 prints as 00112233; the last
    // eight bytes keep their order.
    guid.bytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(guid_text(guid), "00112233-4455-6677-8899-aabbccddeeff");
}

// The one point insertion that numerics and money share.
TEST(ValueText, DecimalPointInsertion) {
    // Digits shorter than the scale gain leading zeros, and the sign follows the flag even for
    // zero.
    const struct {
        const char* digits;
        std::size_t scale;
        bool negative;
        const char* text;
    } cases[] = {
        {"12345", 0, false, "12345"}, {"12345", 2, true, "-123.45"}, {"5", 3, false, "0.005"},
        {"123", 3, false, "0.123"},   {"0", 4, true, "-0.0000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal_point_text(c.digits, c.scale, c.negative), c.text) << c.text;
    }
    // The lowest 64-bit value, built in steps because 9223372036854775808 does not fit a signed
    // 64-bit literal.
    EXPECT_EQ(SqlMoney{-922337203685477580 * 10 - 8}.decimal_text(), "-922337203685477.5808");
}

// After ED, a second byte of A0 to BF marks a surrogate; 9F is still an ordinary character.
TEST(ValueText, LoneSurrogatePatternIsFoundAnywhere) {
    const struct {
        std::string_view utf8;
        bool lone;
    } cases[] = {
        {"", false},
        {"plain", false},
        {"\xED\x9F\xBF", false},      // U+D7FF, just below the surrogates
        {"a\xED\xA0\x80", true},      // U+D800
        {"\xED\xBF\xBFz", true},      // U+DFFF
        {"\xF0\x9F\x98\x80", false},  // a pair written as one four-byte character
        {"\xED", false},              // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_lone_surrogate(c.utf8), c.lone);
    }
}

// Surrogate and replacement both take three bytes, so the text keeps its length.
TEST(ValueText, LoneSurrogatesAreReplacedByTheReplacementCharacter) {
    const struct {
        std::string_view utf8;
        std::string_view replaced;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a\xED\xA0\x80z", "a\xEF\xBF\xBDz"},                              // U+D800 in the middle
        {"\xED\xBF\xBF\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // two, at both ends
        {"\xED\x9F\xBF\xF0\x9F\x98\x80", "\xED\x9F\xBF\xF0\x9F\x98\x80"},  // U+D7FF, a pair: kept
        {"x\xED\xA0", "x\xED\xA0"},  // cut short: left as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_lone_surrogates(c.utf8), c.replaced);
    }
}

}  // namespace
}  // namespace sdf::domain
