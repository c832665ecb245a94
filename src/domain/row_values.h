#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "domain/bytes.h"
#include "domain/i_lazy_lob_source.h"

namespace sdf::domain {

// A stored datetime: whole days after 1900-01-01 (negative before it) and the time of day in
// ticks of 1/300 second.
struct SqlDateTime {
    // The range of the type: 1753-01-01 to 9999-12-31, a time of day below 24 hours. The engine
    // stores nothing outside it, so a stored value outside it is damage.
    static constexpr std::int32_t kMinDays = -53690;   // 1753-01-01
    static constexpr std::int32_t kMaxDays = 2958463;  // 9999-12-31
    static constexpr std::uint32_t kTicksPerDay = 24u * 60u * 60u * 300u;

    std::int32_t days = 0;
    std::uint32_t ticks = 0;

    bool in_range() const { return days >= kMinDays && days <= kMaxDays && ticks < kTicksPerDay; }

    struct CalendarDate {
        std::int32_t year;
        std::int32_t month;  // 1-12
        std::int32_t day;    // 1-31
    };
    // Proleptic Gregorian date `days` after 1900-01-01.
    CalendarDate calendar_date() const;
    // Ticks rounded to whole milliseconds: (ticks * 10 + 1) / 3, kept to 32 bits.
    std::uint32_t milliseconds() const;
    struct TimeOfDay {
        std::uint32_t hour;         // 0-23
        std::uint32_t minute;       // 0-59
        std::uint32_t second;       // 0-59
        std::uint32_t millisecond;  // 0-999
    };
    // milliseconds() as a clock reads it (the hours modulo 24): what the text and Python forms
    // of the value show.
    TimeOfDay time_of_day() const;
    // Milliseconds since 1970-01-01 00:00 of the same naive date and time. The time of day is
    // milliseconds() within one day, as the date and time fields read it.
    std::int64_t unix_milliseconds() const;
};

// A stored numeric: (-1 if !positive) * magnitude * 10^-scale.
struct SqlDecimal {
    std::uint8_t precision = 0;
    std::uint8_t scale = 0;
    bool positive = true;
    std::array<std::uint8_t, 16> magnitude{};  // unsigned 128-bit, little-endian

    // Decimal digits of the magnitude without leading zeros; "0" for zero.
    std::string digits() const;
};

// The 16 bytes of a uniqueidentifier as stored (first three groups little-endian).
struct SqlGuid {
    std::array<std::uint8_t, 16> bytes{};

    // The bytes in RFC 4122 order (all groups big-endian), as UUID.bytes holds them.
    std::array<std::uint8_t, 16> rfc4122_bytes() const;
};

// A stored money value: a signed 64-bit count of ten-thousandths, kept exact.
struct SqlMoney {
    static constexpr std::uint8_t kScale = 4;
    static constexpr double kUnitsPerWhole = 10000.0;

    std::int64_t ten_thousandths = 0;

    // The count divided by 10000.0 in double arithmetic (the nearest double, not exact).
    double to_double() const { return static_cast<double>(ten_thousandths) / kUnitsPerWhole; }
    // Plain decimal text with exactly four digits after the point ("-0.0001", "12.5000").
    std::string decimal_text() const;
};

// A long value (ntext or image) read on demand through its source. Copies share the source.
class LazyLob {
public:
    LazyLob() = default;
    LazyLob(std::shared_ptr<const ILazyLobSource> source, bool is_text, bool single_byte);

    std::shared_ptr<const ILazyLobSource> source() const { return source_; }
    bool is_text() const { return is_text_; }
    bool single_byte() const { return single_byte_; }
    // Length in stored bytes (UTF-16LE bytes for ntext, not characters).
    std::uint64_t size() const;
    ByteVector read_all() const;
    // The text as UTF-8 (lone surrogates kept as their three-byte pattern).
    std::string read_text() const;

private:
    std::shared_ptr<const ILazyLobSource> source_;
    bool is_text_ = false;
    bool single_byte_ = false;
};

// One column value. The alternative order is fixed: conversions dispatch on the index.
//   0 none, 1 signed integer, 2 unsigned integer, 3 double, 4 bool, 5 UTF-8 text, 6 bytes,
//   7 datetime, 8 numeric, 9 uniqueidentifier, 10 long value, 11 money.
using SqlValue =
    std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string, ByteVector,
                 SqlDateTime, SqlDecimal, SqlGuid, LazyLob, SqlMoney>;

// One decoded row: (column name, value) for every column of the table, in column order.
using DecodedRow = std::vector<std::pair<std::string, SqlValue>>;

// Stored text to UTF-8, written at `out`, which holds at least stored_text_utf8_bound bytes;
// returns the bytes written. With `single_byte` every byte is one character U+0000..U+00FF;
// otherwise the bytes are UTF-16LE (a trailing odd byte ignored), surrogate pairs joined and each
// lone surrogate written as U+FFFD when `replace_lone_surrogates`, else as its plain three-byte
// pattern. Nothing is trimmed.
std::size_t stored_text_utf8_bound(ByteSpan bytes, bool single_byte);
std::size_t stored_text_to_utf8(ByteSpan bytes, bool single_byte, bool replace_lone_surrogates,
                                char* out);

// Stored text to UTF-8. With `single_byte` every byte is one character U+0000..U+00FF;
// otherwise the bytes are UTF-16LE (a trailing odd byte ignored), surrogate pairs joined and lone
// surrogates written as their plain three-byte pattern. Nothing is trimmed.
std::string utf16_to_utf8(ByteSpan bytes, bool single_byte);

}  // namespace sdf::domain
