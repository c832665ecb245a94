#pragma once

#include <array>
#include <cstdint>
#include <memory>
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
    std::int32_t days = 0;
    std::uint32_t ticks = 0;

    struct CalendarDate {
        std::int32_t year;
        std::int32_t month;  // 1-12
        std::int32_t day;    // 1-31
    };
    // Proleptic Gregorian date `days` after 1900-01-01.
    CalendarDate calendar_date() const;
    // Ticks rounded to whole milliseconds: (ticks * 10 + 1) / 3, kept to 32 bits.
    std::uint32_t milliseconds() const;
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
//   7 datetime, 8 numeric, 9 uniqueidentifier, 10 long value.
using SqlValue = std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool,
                              std::string, ByteVector, SqlDateTime, SqlDecimal, SqlGuid, LazyLob>;

// One decoded row: (column name, value) for every column of the table, in column order.
using DecodedRow = std::vector<std::pair<std::string, SqlValue>>;

// Stored text to UTF-8. With `single_byte` every byte is one character U+0000..U+00FF;
// otherwise the bytes are UTF-16LE (a trailing odd byte ignored), surrogate pairs joined and lone
// surrogates written as their plain three-byte pattern. Nothing is trimmed.
std::string utf16_to_utf8(ByteSpan bytes, bool single_byte);

}  // namespace sdf::domain
