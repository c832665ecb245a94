/*
 * Checks the value types that rows are read into: the numbering of the variant, money and decimal
 * text, day and tick conversion, text conversion to UTF-8, and large values read on demand. Tables
 * of known answers cover the limits and odd inputs. Calendar days and runs of ASCII text are also
 * compared with a plain model that is built step by step beside them. The large-value tests put
 * small sources of their own behind LazyLob to see when and how often it reads.
 */
#include "domain/row_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "domain/errors.h"

namespace sdf::domain {
namespace {

using namespace std::string_literals;

// ---- SqlValue alternatives ---------------------------------------------------------------

TEST(RowValuesSqlValue, AlternativeNumberingIsFixed) {
    // Adding or removing an alternative stops the build here, so the indexes below have to be
    // looked at again.
    static_assert(std::variant_size_v<SqlValue> == 12);
    // A default variant holds its first alternative, so an unset value has index 0.
    EXPECT_EQ(SqlValue{}.index(), 0u);
    EXPECT_EQ(SqlValue(std::int64_t{-1}).index(), 1u);
    EXPECT_EQ(SqlValue(std::uint64_t{1}).index(), 2u);
    EXPECT_EQ(SqlValue(1.0).index(), 3u);
    EXPECT_EQ(SqlValue(true).index(), 4u);
    // Built as a std::string because a bare literal is a char pointer, which can also convert to
    // bool.
    EXPECT_EQ(SqlValue(std::string("x")).index(), 5u);
    EXPECT_EQ(SqlValue(ByteVector{1}).index(), 6u);
    EXPECT_EQ(SqlValue(SqlDateTime{}).index(), 7u);
    EXPECT_EQ(SqlValue(SqlDecimal{}).index(), 8u);
    EXPECT_EQ(SqlValue(SqlGuid{}).index(), 9u);
    EXPECT_EQ(SqlValue(LazyLob{}).index(), 10u);
    EXPECT_EQ(SqlValue(SqlMoney{}).index(), 11u);
}

// ---- money -------------------------------------------------------------------------------

TEST(RowValuesMoney, DecimalTextIsExactWithFourDigits) {
    // The count is in ten-thousandths: 12345678 splits into 1234 and 5678. A count of 1 needs
    // leading zeros, and for -1 the whole part is 0, so the sign cannot come from it. The smallest
    // int64 has no positive counterpart in its own type, so simply negating it would overflow.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0.0000"},
        {1, "0.0001"},
        {-1, "-0.0001"},
        {12345678, "1234.5678"},
        {-125000, "-12.5000"},
        {std::numeric_limits<std::int64_t>::max(), "922337203685477.5807"},
        {std::numeric_limits<std::int64_t>::min(), "-922337203685477.5808"},
    };
    for (const auto& [count, text] : cases) {
        EXPECT_EQ(SqlMoney{count}.decimal_text(), text) << count;
    }
    // Exact comparison works because both 12345678 and 10000 are exact doubles, so one division
    // rounds to the same double as the literal.
    EXPECT_EQ(SqlMoney{12345678}.to_double(), 1234.5678);
}

// ---- calendar dates ----------------------------------------------------------------------

struct DateCase {
    // Counted from 1900-01-01 as day 0; earlier dates are negative.
    std::int32_t days;
    // Years are numbered with a year 0, so the year before it is -1.
    std::int32_t year, month, day;
};

TEST(RowValuesCalendarDate, KnownDays) {
    // 36524 is 100 years of 365 days plus the 24 leap days from 1904 to 1996. From -693595 back to
    // -693961 is 366 days, the length of year 0. The int32 limits would show an overflow if the
    // conversion shifted the day number in 32 bits.
    const DateCase cases[] = {
        {0, 1900, 1, 1},
        {58, 1900, 2, 28},
        {59, 1900, 3, 1},  // 1900 is not a leap year
        {36524, 2000, 1, 1},
        {36524 + 59, 2000, 2, 29},  // 2000 is
        {-1, 1899, 12, 31},
        {-366, 1898, 12, 31},
        {2958463, 9999, 12, 31},
        {-693595, 1, 1, 1},
        {-693961, 0, 1, 1},
        {-693902, 0, 2, 29},  // year 0 is a leap year
        {-693962, -1, 12, 31},
        {-1000000, -838, 2, 4},
        {std::numeric_limits<std::int32_t>::max(), 5881510, 7, 12},
        {std::numeric_limits<std::int32_t>::min(), -5877711, 6, 22},
    };
    for (const DateCase& c : cases) {
        const auto date = SqlDateTime{c.days, 0}.calendar_date();
        EXPECT_EQ(date.year, c.year) << "days " << c.days;
        EXPECT_EQ(date.month, c.month) << "days " << c.days;
        EXPECT_EQ(date.day, c.day) << "days " << c.days;
    }
}

// Works for negative years too, since the remainder in C++ is 0 for each multiple whatever its
// sign. 1900 divides by 100 but not by 400, so it is not a leap year; 2000 and 0 are.
bool is_leap(std::int32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}
// The month must be from 1 to 12, as it indexes the table directly; the callers wrap it before
// they ask.
std::int32_t month_length(std::int32_t year, std::int32_t month) {
    static constexpr std::int32_t kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kLengths[month - 1];
}

// Every day from year -291 to year 3000 is the calendar successor of the day before, counted
// month by month from 1900-01-01 in both directions.
TEST(RowValuesCalendarDate, ConsecutiveDaysFollowTheCalendar) {
    // Serves as the model: it is moved by one day per step and does not use the conversion under
    // test.
    SqlDateTime::CalendarDate expected{1900, 1, 1};
    for (std::int32_t days = 0; days <= 400000; ++days) {
        const auto got = SqlDateTime{days, 0}.calendar_date();
        // Fatal, so one wrong day stops the test instead of printing a failure for each day that
        // follows.
        ASSERT_TRUE(got.year == expected.year && got.month == expected.month &&
                    got.day == expected.day)
            << "days " << days;
        // The month length is looked up before the month changes. From 2000-02-29 the day becomes
        // 30, which is more than 29, and the date turns to March 1.
        if (++expected.day > month_length(expected.year, expected.month)) {
            expected.day = 1;
            if (++expected.month > 12) {
                expected.month = 1;
                ++expected.year;
            }
        }
    }
    // Back to day 0, so that the model and the day number start together for the way down.
    expected = {1900, 1, 1};
    for (std::int32_t days = 0; days >= -800000; --days) {
        const auto got = SqlDateTime{days, 0}.calendar_date();
        ASSERT_TRUE(got.year == expected.year && got.month == expected.month &&
                    got.day == expected.day)
            << "days " << days;
        if (--expected.day < 1) {
            // Going back, the month changes first, because the new day is the length of the month
            // being entered: from 1900-03-01 the day becomes 0, the month 2 and the day then 28.
            if (--expected.month < 1) {
                expected.month = 12;
                --expected.year;
            }
            expected.day = month_length(expected.year, expected.month);
        }
    }
}

// ---- milliseconds ------------------------------------------------------------------------

TEST(RowValuesMilliseconds, TicksRoundToMilliseconds) {
    // A second has 300 ticks, so the result is (ticks * 10 + 1) / 3 with the remainder dropped: 1
    // gives 11 / 3 = 3, 2 gives 21 / 3 = 7, and 299 gives 2991 / 3 = 997.
    const struct {
        std::uint32_t ticks;
        std::uint32_t ms;
    } cases[] = {
        {0, 0},
        {1, 3},
        {2, 7},
        {3, 10},
        {299, 997},
        {300, 1000},
        {25919999, 86399997},  // 23:59:59.997
        {25920000, 86400000},  // a whole day: hour 24 wraps to 00 without touching the date
        // Computed in 64 bits and cut to the low 32: (0xFFFFFFFF * 10 + 1) / 3 mod 2^32.
        {0xFFFFFFFFu, 1431655762u},
    };
    for (const auto& c : cases) {
        // The parentheses around the braces are needed: the macro would take the comma between
        // bare braces as the end of an argument.
        EXPECT_EQ(SqlDateTime({0, c.ticks}).milliseconds(), c.ms) << "ticks " << c.ticks;
    }
}

// ---- numeric digits ----------------------------------------------------------------------

SqlDecimal with_magnitude(std::uint64_t low, std::uint64_t high) {
    SqlDecimal d;
    for (int i = 0; i < 8; ++i) {
        d.magnitude[i] = static_cast<std::uint8_t>(low >> (8 * i));
        d.magnitude[8 + i] = static_cast<std::uint8_t>(high >> (8 * i));
    }
    return d;
}

TEST(RowValuesDecimal, DigitsOfMagnitude) {
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    // Zero must give one digit and not an empty string.
    EXPECT_EQ(with_magnitude(0, 0).digits(), "0");
    EXPECT_EQ(with_magnitude(7, 0).digits(), "7");
    EXPECT_EQ(with_magnitude(10, 0).digits(), "10");
    EXPECT_EQ(with_magnitude(12345, 0).digits(), "12345");
    // This value and the next differ by one but lie on either side of the 64-bit border, so a
    // carry lost between the two halves would show.
    EXPECT_EQ(with_magnitude(kAll, 0).digits(), "18446744073709551615");
    EXPECT_EQ(with_magnitude(0, 1).digits(), "18446744073709551616");  // 2^64
    EXPECT_EQ(with_magnitude(kAll, kAll).digits(),
              "340282366920938463463374607431768211455");  // 2^128 - 1
}

// ---- text --------------------------------------------------------------------------------

struct TextCase {
    const char* name;
    // The raw bytes, in UTF-16LE or with one byte per character, as `single_byte` says.
    ByteVector stored;
    bool single_byte;
    // A std::string, so that expected text may contain zero bytes; the cases that do use the `s`
    // suffix, which keeps the full length.
    std::string utf8;
};

TEST(RowValuesUtf16ToUtf8, Conversions) {
    // Surrogates without a partner are kept as three bytes, so 0xD800 becomes ED A0 80 and nothing
    // is dropped. The pair D83D DE00 joins to 0x1F600 and takes four bytes. One expected text is
    // split in two literals because the "A" would otherwise be read as part of the hex escape
    // before it.
    const TextCase cases[] = {
        {"empty", {}, false, ""},
        {"single odd byte", {0x41}, false, ""},
        {"trailing odd byte ignored", {0x41, 0x00, 0x42}, false, "A"},
        {"two-byte sequence", {0xE9, 0x00}, false, "\xC3\xA9"},
        {"three-byte sequence", {0xAC, 0x20}, false, "\xE2\x82\xAC"},
        {"surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, false, "\xF0\x9F\x98\x80"},
        {"high surrogate last", {0x41, 0x00, 0x00, 0xD8}, false, "A\xED\xA0\x80"},
        {"high surrogate before non-low",
         {0x00, 0xD8, 0x41, 0x00},
         false,
         "\xED\xA0\x80"
         "A"},
        {"lone low surrogate", {0x00, 0xDC}, false, "\xED\xB0\x80"},
        {"nul and trailing spaces kept", {0x61, 0, 0, 0, 0x20, 0, 0x20, 0}, false, "a\0  "s},
        {"single byte latin-1", {0xE9}, true, "\xC3\xA9"},
        {"single byte ascii, nul, 0xFF", {0x41, 0x00, 0xFF}, true, "A\0\xC3\xBF"s},
        {"single byte empty", {}, true, ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(utf16_to_utf8(c.stored, c.single_byte), c.utf8) << c.name;
    }
}

// Runs of ASCII are converted many characters at a time; a run of every length up to a few such
// steps, with one non-ASCII character (é, two UTF-8 bytes) at each place in it or none, must
// come out as the same text converted one unit at a time.
TEST(RowValuesUtf16ToUtf8, AsciiRunsWithOneOtherCharacterAnywhere) {
    for (std::size_t length = 0; length <= 40; ++length) {
        // Running up to and including `length` adds the case of pure ASCII, since no position
        // equals it. Together the loops make 861 texts.
        for (std::size_t other = 0; other <= length; ++other) {  // `length`: none
            ByteVector stored;
            std::string expected;
            for (std::size_t i = 0; i < length; ++i) {
                if (i == other) {
                    stored.insert(stored.end(), {0xE9, 0x00});
                    expected += "\xC3\xA9";
                } else {
                    // Changing letters show a block that was copied twice or out of order, which a
                    // run of one letter would hide.
                    const char ascii = static_cast<char>('a' + i % 26);
                    stored.insert(stored.end(), {static_cast<std::uint8_t>(ascii), 0x00});
                    expected += ascii;
                }
            }
            EXPECT_EQ(utf16_to_utf8(stored, false), expected) << length << " " << other;
            // The same text stored one byte per character (é is 0xE9 in it).
            ByteVector one_byte;
            // Every character here is below 0x100, so the high byte of each unit is 0 and the low
            // byte alone is the one-byte form.
            for (std::size_t i = 0; i < stored.size(); i += 2) {
                one_byte.push_back(stored[i]);
            }
            EXPECT_EQ(utf16_to_utf8(one_byte, true), expected) << length << " " << other;
        }
    }
}

// ---- LazyLob -----------------------------------------------------------------------------

// A source over fixed chunks that counts how often it is read.
class ChunkSource : public ILazyLobSource {
public:
    // Takes the chunks by value and moves them in, so the source owns its data.
    explicit ChunkSource(std::vector<ByteVector> chunks) : chunks_(std::move(chunks)) {}
    // Adds up the lengths without counting as a read, which lets the tests ask for the size
    // freely.
    std::uint64_t size() const override {
        std::uint64_t total = 0;
        for (const auto& c : chunks_) {
            total += c.size();
        }
        return total;
    }
    std::uint64_t chunk_count() const override { return chunks_.size(); }
    ByteVector read_chunk(std::uint64_t index) const override {
        // Counted before the access, so a read with a bad index, for which at() throws, counts as
        // well.
        ++reads;
        return chunks_.at(index);
    }
    // Mutable because read_chunk is const in the interface; public so that the tests can look at
    // it.
    mutable std::size_t reads = 0;

private:
    std::vector<ByteVector> chunks_;
};

TEST(RowValuesLazyLob, EmptySourceReadsNothing) {
    const auto source = std::make_shared<ChunkSource>(std::vector<ByteVector>{});
    // The first flag marks the value as text and the second says that it is stored with one byte
    // per character.
    const LazyLob lob(source, true, false);
    EXPECT_EQ(lob.size(), 0u);
    EXPECT_TRUE(lob.read_all().empty());
    EXPECT_EQ(lob.read_text(), "");
    // With no chunks, neither the size nor the two reads may go to read_chunk.
    EXPECT_EQ(source->reads, 0u);

    // A default value has no source at all and must behave as an empty one.
    const LazyLob unset;
    EXPECT_EQ(unset.size(), 0u);
    EXPECT_TRUE(unset.read_all().empty());
}

TEST(RowValuesLazyLob, JoinsChunksInOrderAndSharesTheSource) {
    // The two bytes of é, E9 and 00, lie in different chunks, so the text comes out right just if
    // the chunks are joined before they are converted.
    const auto source = std::make_shared<ChunkSource>(
        std::vector<ByteVector>{{0x68, 0x00, 0xE9}, {0x00}, {0x3D, 0xD8, 0x00, 0xDE}});
    const LazyLob text(source, true, false);
    EXPECT_TRUE(text.is_text());
    // The size is in stored bytes, 3 + 1 + 4, and not in characters.
    EXPECT_EQ(text.size(), 8u);
    EXPECT_EQ(text.read_all(), (ByteVector{0x68, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(text.read_text(), "h\xC3\xA9\xF0\x9F\x98\x80");
    // Nothing is cached: the second read went to the source again.
    EXPECT_EQ(source->reads, 6u);

    const LazyLob copy = text;
    // Equal pointers show that the copy shares the source instead of duplicating its chunks.
    EXPECT_EQ(copy.source().get(), source.get());

    const LazyLob one_byte(source, true, true);
    // The same eight bytes, now one character each: the zero bytes become characters of their own,
    // and D8 and DE become two-byte letters instead of halves of surrogates.
    EXPECT_EQ(one_byte.read_text(), "h\0\xC3\xA9\0=\xC3\x98\0\xC3\x9E"s);
}

// A value a salvaging open kept although its pages cannot be read: it reports the length its
// reference declares, and its read fails. A damaged reference may declare any length, so the read
// must fail with the source's error before any room is made for that length.
TEST(RowValuesLazyLob, AnUnreadableValueFailsBeforeRoomIsMadeForItsDeclaredLength) {
    class Unreadable : public ILazyLobSource {
    public:
        // Room for 2^62 bytes cannot be had, so reserving it first would throw an allocation or
        // length error in place of the one expected below.
        std::uint64_t size() const override { return std::uint64_t{1} << 62; }
        // There must be a chunk to ask for, or the read would end without reaching the source's
        // error.
        std::uint64_t chunk_count() const override { return 1; }
        ByteVector read_chunk(std::uint64_t) const override {
            throw InvalidSdfException("LOB value chain could not be fully resolved");
        }
    };
    const LazyLob lob(std::make_shared<Unreadable>(), false, false);
    // EXPECT_THROW checks the type, so an allocation failure would not pass for the source's own
    // error. Reading as text must fail in the same way.
    EXPECT_THROW(lob.read_all(), InvalidSdfException);
    EXPECT_THROW(lob.read_text(), InvalidSdfException);
}

}  // namespace
}  // namespace sdf::domain
