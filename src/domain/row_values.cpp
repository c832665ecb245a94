#include "domain/row_values.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "domain/coding.h"
#include "domain/value_text.h"

namespace sdf::domain {

namespace {

constexpr std::uint32_t kTicksPerSecond = 300;
constexpr std::uint32_t kMillisecondsPerSecond = 1000;
constexpr std::uint32_t kMillisecondsPerMinute = 60 * kMillisecondsPerSecond;
constexpr std::uint32_t kMillisecondsPerHour = 60 * kMillisecondsPerMinute;
constexpr std::int64_t kMillisecondsPerDay = 86'400'000;
constexpr std::int64_t kDaysFrom1900To1970 = 25'567;

// Four UTF-16LE units read as one little-endian word, and its bits that are set only when one of
// them is not ASCII (U+0080 and above).
constexpr std::size_t kUnitsPerWord = 4;
constexpr std::uint64_t kNonAsciiUnitBits = 0xFF80'FF80'FF80'FF80;
#if defined(__SSE2__)
// Sixteen UTF-16LE units: two SSE2 vectors of eight.
constexpr std::size_t kUnitsPerVectorPair = 16;
#endif
// The same for eight one-byte characters.
constexpr std::uint64_t kNonAsciiByteBits = 0x8080'8080'8080'8080;

// Days from 0000-03-01 (proleptic Gregorian) to 1900-01-01. Dates are computed in a calendar
// whose years start in March so that the leap day falls at the end of a year; see
// days_to_civil below.
constexpr std::int64_t kDaysFromEpoch0000To1900 = 693901;
constexpr std::int64_t kDaysPer400Years = 146097;

// Writes the UTF-8 of `code_point` at `out` and returns the position after it.
char* put_utf8(char* out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        *out++ = static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code_point >> 6));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code_point >> 12));
        *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code_point >> 18));
        *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

}  // namespace

SqlDateTime::CalendarDate SqlDateTime::calendar_date() const {
    // Civil-from-days over 400-year eras, counting from 0000-03-01 so that every era starts at
    // the same point of the leap cycle. Works for every 32-bit day count, negative years too.
    const std::int64_t z = static_cast<std::int64_t>(days) + kDaysFromEpoch0000To1900;
    const std::int64_t era = (z >= 0 ? z : z - (kDaysPer400Years - 1)) / kDaysPer400Years;
    const std::int64_t day_of_era = z - era * kDaysPer400Years;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
    const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return {static_cast<std::int32_t>(year), static_cast<std::int32_t>(month),
            static_cast<std::int32_t>(day)};
}

std::uint32_t SqlDateTime::milliseconds() const {
    const std::uint64_t scaled = static_cast<std::uint64_t>(ticks) * (kMillisecondsPerSecond / 100);
    return static_cast<std::uint32_t>((scaled + 1) / (kTicksPerSecond / 100));
}

SqlDateTime::TimeOfDay SqlDateTime::time_of_day() const {
    const std::uint32_t ms = milliseconds();
    return {.hour = (ms / kMillisecondsPerHour) % 24,
            .minute = (ms / kMillisecondsPerMinute) % 60,
            .second = (ms / kMillisecondsPerSecond) % 60,
            .millisecond = ms % kMillisecondsPerSecond};
}

std::int64_t SqlDateTime::unix_milliseconds() const {
    return (static_cast<std::int64_t>(days) - kDaysFrom1900To1970) * kMillisecondsPerDay +
           milliseconds() % kMillisecondsPerDay;
}

std::array<std::uint8_t, 16> SqlGuid::rfc4122_bytes() const {
    const auto& b = bytes;
    // The first three groups (4, 2 and 2 bytes) are stored little-endian.
    return {b[3], b[2], b[1],  b[0],  b[5],  b[4],  b[7],  b[6],
            b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

std::string SqlDecimal::digits() const {
    std::array<std::uint8_t, 16> remaining = magnitude;
    std::string reversed;
    auto is_zero = [&remaining] {
        return std::all_of(remaining.begin(), remaining.end(),
                           [](std::uint8_t b) { return b == 0; });
    };
    while (!is_zero()) {
        // Long division of the little-endian magnitude by 10, most significant byte first.
        std::uint32_t carry = 0;
        for (int i = 15; i >= 0; --i) {
            const std::uint32_t current = (carry << 8) | remaining[i];
            remaining[i] = static_cast<std::uint8_t>(current / 10);
            carry = current % 10;
        }
        reversed.push_back(static_cast<char>('0' + carry));
    }
    if (reversed.empty()) {
        return "0";
    }
    return {reversed.rbegin(), reversed.rend()};
}

std::string SqlMoney::decimal_text() const {
    // The magnitude as unsigned, so that the smallest count has one too.
    const std::uint64_t magnitude = ten_thousandths < 0
                                        ? ~static_cast<std::uint64_t>(ten_thousandths) + 1
                                        : static_cast<std::uint64_t>(ten_thousandths);
    return decimal_point_text(std::to_string(magnitude), kScale, ten_thousandths < 0);
}

LazyLob::LazyLob(std::shared_ptr<const ILazyLobSource> source, bool is_text, bool single_byte)
    : source_(std::move(source)), is_text_(is_text), single_byte_(single_byte) {}

std::uint64_t LazyLob::size() const {
    return source_ ? source_->size() : 0;
}

ByteVector LazyLob::read_all() const {
    ByteVector all;
    if (!source_) {
        return all;
    }
    const std::uint64_t chunks = source_->chunk_count();
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const ByteVector chunk = source_->read_chunk(i);
        // Room for the whole value is made once its first chunk has been read: a value that
        // cannot be read (kept by a salvaging open) still reports the length its reference
        // declares, which a damaged file may put at gigabytes, and its read throws first.
        if (i == 0) {
            all.reserve(source_->size());
        }
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    return all;
}

std::string LazyLob::read_text() const {
    return utf16_to_utf8(read_all(), single_byte_);
}

std::size_t stored_text_utf8_bound(ByteSpan bytes, bool single_byte) {
    // A byte becomes at most two UTF-8 bytes; a UTF-16 unit at most three (a pair, four).
    return single_byte ? 2 * bytes.size() : 3 * (bytes.size() / 2);
}

std::size_t stored_text_to_utf8(ByteSpan bytes, bool single_byte, bool replace_lone_surrogates,
                                char* out) {
    char* const start = out;
    if (single_byte) {
        const std::uint8_t* in = bytes.data();
        const std::uint8_t* const end = in + bytes.size();
        while (in != end) {
            // ASCII, which UTF-8 keeps as it is, a block at a time: sixteen bytes, eight, then
            // four, so that the short texts most columns hold take few steps.
#if defined(__SSE2__)
            while (end - in >= static_cast<std::ptrdiff_t>(sizeof(__m128i))) {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
                if (_mm_movemask_epi8(block) != 0) {
                    break;
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
                out += sizeof(__m128i);
                in += sizeof(__m128i);
            }
#endif
            while (end - in >= static_cast<std::ptrdiff_t>(sizeof(std::uint64_t)) &&
                   (load_le64(in) & kNonAsciiByteBits) == 0) {
                std::memcpy(out, in, sizeof(std::uint64_t));
                out += sizeof(std::uint64_t);
                in += sizeof(std::uint64_t);
            }
            if (end - in >= static_cast<std::ptrdiff_t>(sizeof(std::uint32_t)) &&
                (load_le32(in) & static_cast<std::uint32_t>(kNonAsciiByteBits)) == 0) {
                std::memcpy(out, in, sizeof(std::uint32_t));
                out += sizeof(std::uint32_t);
                in += sizeof(std::uint32_t);
                continue;
            }
            if (in == end) {
                break;
            }
            out = put_utf8(out, *in++);
        }
        return static_cast<std::size_t>(out - start);
    }
    const std::size_t units = bytes.size() / 2;
    const std::uint8_t* const data = bytes.data();
    auto unit_at = [data](std::size_t j) {
        return static_cast<std::uint32_t>(data[2 * j] | (data[2 * j + 1] << 8));
    };
    for (std::size_t j = 0; j < units; ++j) {
#if defined(__SSE2__)
        // Sixteen units at once while they are all ASCII, as most stored text is: each unit
        // below 0x80 is its own UTF-8 byte, so narrowing the 16-bit lanes is the conversion.
        while (j + kUnitsPerVectorPair <= units) {
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * j));
            const __m128i high =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * j + sizeof(__m128i)));
            const __m128i non_ascii =
                _mm_and_si128(_mm_or_si128(low, high), _mm_set1_epi16(static_cast<short>(0xFF80)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(non_ascii, _mm_setzero_si128())) != 0xFFFF) {
                break;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
            out += kUnitsPerVectorPair;
            j += kUnitsPerVectorPair;
        }
#endif
        // Four units at once while they are all ASCII.
        while (j + kUnitsPerWord <= units) {
            const std::uint64_t word = load_le64(data + 2 * j);
            if ((word & kNonAsciiUnitBits) != 0) {
                break;
            }
            for (std::size_t k = 0; k < kUnitsPerWord; ++k) {
                *out++ = static_cast<char>(word >> (16 * k));
            }
            j += kUnitsPerWord;
        }
        if (j == units) {
            break;
        }
        const std::uint32_t u = unit_at(j);
        if (u < 0x80) {
            *out++ = static_cast<char>(u);
            continue;
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            if (u <= 0xDBFF && j + 1 < units) {
                const std::uint32_t v = unit_at(j + 1);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    out = put_utf8(out, (u - 0xD800) * 0x400 + (v - 0xDC00) + 0x10000);
                    ++j;
                    continue;
                }
            }
            if (replace_lone_surrogates) {
                out = std::copy(kReplacementCharacterUtf8.begin(), kReplacementCharacterUtf8.end(),
                                out);
                continue;
            }
        }
        out = put_utf8(out, u);
    }
    return static_cast<std::size_t>(out - start);
}

std::string utf16_to_utf8(ByteSpan bytes, bool single_byte) {
    std::string out(stored_text_utf8_bound(bytes, single_byte), '\0');
    out.resize(stored_text_to_utf8(bytes, single_byte, false, out.data()));
    return out;
}

}  // namespace sdf::domain
