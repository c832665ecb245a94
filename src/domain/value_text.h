#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "domain/row_values.h"

namespace sdf::domain {

// The text forms of stored values that every output shares (the SQLite rows, the CSV and JSON
// Lines writer, Python's Decimal built from text). The package's Python formatter
// (tamarack/formats.py) writes the same forms from Python values; a test keeps the two equal.

// Plain decimal text of `digits` (no sign, at least one digit) with exactly `scale` digits after
// the point, zeros put in front when there are fewer digits than that: "0.005", "-123.45",
// "0.00"; no point when `scale` is 0.
std::string decimal_point_text(std::string digits, std::size_t scale, bool negative);
// A numeric in that form, with its stored scale.
std::string decimal_text(const SqlDecimal& value);
// Canonical lower-case GUID text, in RFC 4122 byte order ("00112233-4455-6677-8899-aabbccddeeff").
std::string guid_text(const SqlGuid& value);
// ISO 8601 with milliseconds ("2001-02-03T04:05:06.007"). Throws std::invalid_argument for a
// year outside 1..9999, which a Python datetime cannot hold.
std::string datetime_text(const SqlDateTime& value);
// Whether a datetime's year is one datetime_text writes.
bool datetime_text_holds(const SqlDateTime& value);

// The digits of lower-case hex text, by value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
// Lower-case hex text of `bytes`, two digits a byte, appended to `out`.
void append_hex(ByteSpan bytes, std::string& out);

// `text` between two `quote` characters, each `quote` inside doubled: a SQL string literal with
// '\'', a CSV field with '"'. Runs without a quote go whole. Inline, as it is called for every
// value of the CSV and SQL script dumps.
inline void append_doubling_quotes(std::string_view text, char quote, std::string& out) {
    out += quote;
    for (std::size_t at = text.find(quote); at != std::string_view::npos; at = text.find(quote)) {
        out.append(text.substr(0, at + 1));
        out += quote;
        text.remove_prefix(at + 1);
    }
    out.append(text);
    out += quote;
}

// U+FFFD REPLACEMENT CHARACTER in UTF-8: what stands for a lone surrogate where text must be
// valid UTF-8.
inline constexpr std::string_view kReplacementCharacterUtf8 = "\xEF\xBF\xBD";

// The UTF-8 pattern the reader keeps a lone UTF-16 surrogate (U+D800..U+DFFF) as: ED, then
// A0..BF, then a continuation byte.
constexpr bool is_surrogate_pattern(unsigned char first, unsigned char second) {
    return first == 0xED && (second & 0xE0) == 0xA0;
}
// Whether UTF-8 text from the reader holds a lone surrogate in that pattern.
bool has_lone_surrogate(std::string_view utf8);
// UTF-8 text from the reader with each lone surrogate in that pattern replaced by U+FFFD, so that
// it is valid UTF-8 (what an Arrow field name must be); other text is returned unchanged.
std::string replace_lone_surrogates(std::string_view utf8);

}  // namespace sdf::domain
