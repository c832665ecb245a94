/*
 * Builds the shared text forms of stored values and finds or replaces lone-surrogate patterns in
 * UTF-8. Numerics pass through decimal_point_text, which works on a bare digit string, while GUIDs
 * and bytes are written through one hex digit table. The datetime functions share one pair of year
 * bounds, so datetime_text_holds tells beforehand whether datetime_text would throw. No function
 * keeps state between calls.
 */
#include "domain/value_text.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace sdf::domain {

namespace {
constexpr std::int32_t kMinYear = 1;  // the years a Python datetime holds
constexpr std::int32_t kMaxYear = 9999;
// Where RFC 4122 text puts its dashes: before bytes 4, 6, 8 and 10.
constexpr bool dash_before(std::size_t byte) {
    return byte == 4 || byte == 6 || byte == 8 || byte == 10;
}
}  // namespace

std::string decimal_point_text(std::string digits, std::size_t scale, bool negative) {
    if (scale > 0) {
        if (digits.size() <= scale) {
            // Pads to scale + 1 digits so that one stands before the point: "5" with scale 3
            // becomes "0005", then "0.005".
            digits.insert(0, scale + 1 - digits.size(), '0');
        }
        digits.insert(digits.size() - scale, 1, '.');
    }
    // The sign goes on last, since the padding and the point's position count digits only.
    if (negative) {
        digits.insert(digits.begin(), '-');
    }
    return digits;
}

std::string decimal_text(const SqlDecimal& value) {
    return decimal_point_text(value.digits(), value.scale, !value.positive);
}

std::string guid_text(const SqlGuid& value) {
    const std::array<std::uint8_t, 16> ordered = value.rfc4122_bytes();
    std::string text;
    // 32 hex digits and 4 dashes.
    text.reserve(36);
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (dash_before(i)) {
            text += '-';
        }
        text += kLowerHexDigits[ordered[i] >> 4];
        text += kLowerHexDigits[ordered[i] & 0xF];
    }
    return text;
}

bool datetime_text_holds(const SqlDateTime& value) {
    const SqlDateTime::CalendarDate date = value.calendar_date();
    return date.year >= kMinYear && date.year <= kMaxYear;
}

std::string datetime_text(const SqlDateTime& value) {
    const SqlDateTime::CalendarDate date = value.calendar_date();
    // Must come before the year is cast to unsigned: a negative year would turn into a huge number
    // whose digits run past the front of the text.
    if (date.year < kMinYear || date.year > kMaxYear) {
        throw std::invalid_argument("year " + std::to_string(date.year) + " is out of range");
    }
    const SqlDateTime::TimeOfDay time = value.time_of_day();
    // YYYY-MM-DDTHH:MM:SS.mmm, each field zero-padded to its width (the year is within 0..9999).
    std::string text = "0000-00-00T00:00:00.000";
    // Writes digits right to left, the last one just before `end`. Zeros of the template stay
    // where the number is shorter: put(23, 7) changes only text[22], giving "007".
    auto put = [&text](std::size_t end, std::uint32_t number) {
        for (std::size_t i = end; number != 0; number /= 10) {
            text[--i] = static_cast<char>('0' + number % 10);
        }
    };
    put(4, static_cast<std::uint32_t>(date.year));
    put(7, static_cast<std::uint32_t>(date.month));
    put(10, static_cast<std::uint32_t>(date.day));
    put(13, time.hour);
    put(16, time.minute);
    put(19, time.second);
    put(23, time.millisecond);
    return text;
}

void append_hex(ByteSpan bytes, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * 2);
    // Taken after the resize, which may move the string's storage.
    char* at = out.data() + start;
    for (const std::uint8_t b : bytes) {
        *at++ = kLowerHexDigits[b >> 4];
        *at++ = kLowerHexDigits[b & 0xF];
    }
}

bool has_lone_surrogate(std::string_view utf8) {
    // Written as i + 1 < size because size - 1 would wrap round on empty text.
    for (std::size_t i = 0; i + 1 < utf8.size(); ++i) {
        if (is_surrogate_pattern(static_cast<unsigned char>(utf8[i]),
                                 static_cast<unsigned char>(utf8[i + 1]))) {
            return true;
        }
    }
    return false;
}

std::string replace_lone_surrogates(std::string_view utf8) {
    std::string out;
    // Pattern and replacement are both three bytes, so the result is as long as the input.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        // A pattern cut off before its third byte is copied unchanged.
        if (i + 2 < utf8.size() && is_surrogate_pattern(static_cast<unsigned char>(utf8[i]),
                                                        static_cast<unsigned char>(utf8[i + 1]))) {
            out += kReplacementCharacterUtf8;
            i += 3;
        } else {
            out += utf8[i];
            ++i;
        }
    }
    return out;
}

}  // namespace sdf::domain
