#include "application/arrow_column_builder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "application/arrow_export.h"
#include "application/column_schema.h"
#include "domain/coding.h"
#include "domain/column_types.h"
#include "domain/errors.h"
#include "domain/value_text.h"

namespace sdf::application {

namespace {

namespace ct = domain::column_type;

constexpr std::uint8_t kMaxDecimalPrecision = 38;
constexpr std::uint8_t kMoneyPrecision = 19;
constexpr std::size_t kDecimalWidth = 16;
constexpr std::size_t kUuidWidth = 16;
constexpr std::size_t kTimestampWidth = 8;

constexpr const char* kNumericDoesNotFit = "numeric value does not fit its column's declared type";

// An unsigned 128-bit integer as two 64-bit halves: what a decimal coefficient needs, on every
// compiler.
struct UInt128 {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    static UInt128 from_le_bytes(const std::array<std::uint8_t, 16>& bytes) {
        return {domain::load_le64(bytes.data()), domain::load_le64(bytes.data() + 8)};
    }
    bool is_zero() const { return low == 0 && high == 0; }
    bool operator<(const UInt128& other) const {
        return high != other.high ? high < other.high : low < other.low;
    }
    // Times ten; false when the product does not fit.
    bool times_ten(UInt128& out) const {
        constexpr std::uint64_t kHighLimit = std::numeric_limits<std::uint64_t>::max() / 10;
        if (high > kHighLimit) {
            return false;
        }
        // low * 10 = low * 8 + low * 2, with the carries into the high half.
        const std::uint64_t low8 = low << 3;
        const std::uint64_t low2 = low << 1;
        const std::uint64_t sum = low8 + low2;
        const std::uint64_t carry = (low >> 61) + (low >> 63) + (sum < low8 ? 1 : 0);
        const std::uint64_t new_high = high * 10;
        if (new_high > std::numeric_limits<std::uint64_t>::max() - carry) {
            return false;
        }
        out = {sum, new_high + carry};
        return true;
    }
    // Divided by ten; the remainder returned.
    std::uint32_t divide_by_ten(UInt128& out) const {
        const std::uint64_t high_quotient = high / 10;
        std::uint64_t remainder = high % 10;
        // (remainder * 2^64 + low) / 10, in 32-bit halves so nothing overflows.
        std::uint64_t low_quotient = 0;
        for (int shift = 32; shift >= 0; shift -= 32) {
            const std::uint64_t part = (remainder << 32) | ((low >> shift) & 0xFFFFFFFFu);
            low_quotient = (low_quotient << 32) | (part / 10);
            remainder = part % 10;
        }
        out = {low_quotient, high_quotient};
        return static_cast<std::uint32_t>(remainder);
    }
};

// 10^precision, the first coefficient a decimal of that precision cannot hold; precision at most
// kMaxDecimalPrecision (arrow_column_type keeps it there).
const UInt128& power_of_ten(std::uint8_t precision) {
    static const std::array<UInt128, kMaxDecimalPrecision + 1> powers = [] {
        std::array<UInt128, kMaxDecimalPrecision + 1> all{};
        all[0] = {1, 0};
        for (std::size_t i = 1; i < all.size(); ++i) {
            all[i - 1].times_ten(all[i]);  // 10^38 < 2^127: never overflows
        }
        return all;
    }();
    return powers.at(precision);
}

// A 128-bit integer, given as its two 64-bit halves, in the processor's byte order, as Arrow
// holds every value: on a big-endian processor the high half comes first.
void store_native_int128(std::uint8_t* out, std::uint64_t low, std::uint64_t high) {
    constexpr bool kLittleEndian = std::endian::native == std::endian::little;
    const std::uint64_t first = kLittleEndian ? low : high;
    const std::uint64_t second = kLittleEndian ? high : low;
    std::memcpy(out, &first, sizeof first);
    std::memcpy(out + sizeof first, &second, sizeof second);
}

// Two's complement of (positive ? value : -value).
void write_decimal128(UInt128 value, bool positive, std::uint8_t* out) {
    if (!positive && !value.is_zero()) {
        value.low = ~value.low + 1;
        value.high = ~value.high + (value.low == 0 ? 1 : 0);
    }
    store_native_int128(out, value.low, value.high);
}

// The format "d:p,s" of every decimal a column can have (scale at most precision, precision at
// most kMaxDecimalPrecision), written at compile time so that a decimal column's format is
// static text like every other column's. "d:38,38" and its zero byte are the longest.
using DecimalFormat = std::array<char, 8>;

constexpr std::size_t decimal_format_index(std::size_t precision, std::size_t scale) {
    return precision * (precision + 1) / 2 + scale;
}

constexpr char* put_decimal_digits(char* out, std::size_t number) {
    if (number >= 10) {
        out = put_decimal_digits(out, number / 10);
    }
    *out = static_cast<char>('0' + number % 10);
    return out + 1;
}

constexpr auto kDecimalFormats = [] {
    std::array<DecimalFormat, decimal_format_index(kMaxDecimalPrecision + 1, 0)> all{};
    for (std::size_t precision = 0; precision <= kMaxDecimalPrecision; ++precision) {
        for (std::size_t scale = 0; scale <= precision; ++scale) {
            DecimalFormat& format = all[decimal_format_index(precision, scale)];
            char* out = format.data();
            *out++ = 'd';
            *out++ = ':';
            out = put_decimal_digits(out, precision);
            *out++ = ',';
            *put_decimal_digits(out, scale) = '\0';
        }
    }
    return all;
}();

ArrowColumnType fixed(const char* format, std::size_t width) {
    return {.format = format, .layout = ArrowLayout::FixedWidth, .value_width = width};
}

// `scale` at most `precision`, `precision` at most kMaxDecimalPrecision.
ArrowColumnType decimal(std::uint8_t precision, std::uint8_t scale) {
    ArrowColumnType type =
        fixed(kDecimalFormats[decimal_format_index(precision, scale)].data(), kDecimalWidth);
    type.precision = precision;
    type.scale = scale;
    return type;
}

}  // namespace

void ColumnBuffer::grow(std::size_t count) {
    // Capacity doubles. The room is the whole capacity at once: it is not written until values
    // are, so memory not yet reached costs no resident pages.
    constexpr std::size_t kFirstCapacity = 64;
    reserve(std::max({size_ + count, 2 * bytes_.capacity(), kFirstCapacity}));
}

void ColumnBuffer::reserve(std::size_t total, const std::shared_ptr<BatchArena>& arena) {
    if (arena && size_ == 0 && total > 0) {
        bytes_ = ArrowBufferBytes(BufferAllocator<std::uint8_t>(arena));
    }
    if (total > bytes_.capacity()) {
        bytes_.resize(size_);  // a move of the buffer copies only what is written
        bytes_.reserve(total);
    }
    bytes_.resize(bytes_.capacity());
}

ArrowColumnType arrow_column_type(const parsing::ColumnDefinition& column) {
    switch (column.type_code) {
        case ct::kTinyInt:
            return fixed("C", 1);
        case ct::kSmallInt:
            return fixed("s", 2);
        case ct::kInt:
            return fixed("i", 4);
        case ct::kBigInt:
            return fixed("l", 8);
        case ct::kBit:
            return {.format = "b", .layout = ArrowLayout::Boolean};
        case ct::kReal:
            return fixed("f", 4);
        case ct::kFloat:
            return fixed("g", 8);
        case ct::kMoney:
            return decimal(kMoneyPrecision, domain::SqlMoney::kScale);
        case ct::kNumeric: {
            const bool usable = column.precision >= 1 && column.precision <= kMaxDecimalPrecision;
            const std::uint8_t precision = usable ? column.precision : kMaxDecimalPrecision;
            return decimal(precision, std::min(column.scale, precision));
        }
        case ct::kDateTime:
            return fixed("tsm:", kTimestampWidth);
        case ct::kUniqueIdentifier: {
            ArrowColumnType type = fixed("w:16", kUuidWidth);
            type.is_uuid = true;
            return type;
        }
        case ct::kNChar:
        case ct::kNVarChar:
            return {.format = "u", .layout = ArrowLayout::Variable32, .is_text = true};
        case ct::kNText:
            return {.format = "U", .layout = ArrowLayout::Variable64, .is_text = true};
        case ct::kImage:
            return {.format = "Z", .layout = ArrowLayout::Variable64};
        default:  // binary, varbinary, rowversion, unknown types
            return {.format = "z", .layout = ArrowLayout::Variable32};
    }
}

ArrowColumnBuilder::ArrowColumnBuilder(const parsing::ColumnDefinition& column)
    : column_(&column), type_(arrow_column_type(column)) {}

ArrowColumnBuilder::Room ArrowColumnBuilder::room_for(std::size_t rows) const {
    const std::size_t total = static_cast<std::size_t>(length_) + rows;
    // The validity bitmap is left to grow: it is made only for a column that meets a null.
    switch (type_.layout) {
        case ArrowLayout::FixedWidth:
            return {.values = total * type_.value_width};
        case ArrowLayout::Boolean:
            return {.values = (total + 7) / 8};
        case ArrowLayout::Variable32:
            return {.values = (total + 1) * sizeof(std::int32_t), .data = data_room(rows)};
        case ArrowLayout::Variable64:
            return {.values = (total + 1) * sizeof(std::int64_t), .data = data_room(rows)};
    }
    return {};
}

void ArrowColumnBuilder::reserve(std::size_t rows, const std::shared_ptr<BatchArena>& arena) {
    const Room room = room_for(rows);
    values_.reserve(room.values, arena);
    if (room.data != 0) {
        data_.reserve(data_.size() + room.data, arena);
    }
}

// Batches of a table are alike: room for the bytes a value the batches before held on average,
// and a sixteenth more, spares the data buffer its doublings (each a copy of all it holds, into
// memory touched for the first time). Never more than the largest batch before held in all, and
// that sixteenth: a batch of large values ended early. A short batch (the end of a table, or of
// a share of it that a parallel walk decodes) neither shrinks the room nor caps it.
std::size_t ArrowColumnBuilder::data_room(std::size_t rows) const {
    if (finished_rows_ <= 0) {
        return 0;
    }
    const std::size_t per_value = finished_data_ / static_cast<std::size_t>(finished_rows_) + 1;
    const std::size_t expected = std::min(per_value * rows, largest_batch_data_ + 1);
    return expected + expected / 16;
}

// The bitmap of the `length_` values so far, all valid, its bits past them clear.
void ArrowColumnBuilder::start_validity() {
    validity_.truncate(0);
    if (const std::size_t whole_bytes = static_cast<std::size_t>(length_) / 8; whole_bytes != 0) {
        std::memset(validity_.extend(whole_bytes), 0xFF, whole_bytes);
    }
    if (const std::int64_t rest = length_ % 8; rest != 0) {
        validity_.push_back(static_cast<std::uint8_t>((1u << rest) - 1));
    }
}

void ArrowColumnBuilder::append_null() {
    append_validity(false);
    switch (type_.layout) {
        case ArrowLayout::FixedWidth:
            std::memset(values_.extend(type_.value_width), 0, type_.value_width);
            break;
        case ArrowLayout::Boolean:
            if (length_ % 8 == 0) {
                values_.push_back(0);
            }
            break;
        case ArrowLayout::Variable32:
        case ArrowLayout::Variable64:
            append_offset();
            break;
    }
    ++length_;
}

void ArrowColumnBuilder::append_boolean(bool value) {
    append_validity(true);
    if (length_ % 8 == 0) {
        values_.push_back(0);
    }
    if (value) {
        values_.back() |= static_cast<std::uint8_t>(1u << (length_ % 8));
    }
    ++length_;
}

void ArrowColumnBuilder::append_variable(const void* data, std::size_t size) {
    append_validity(true);
    data_.append(data, size);
    append_offset();
    ++length_;
}

void ArrowColumnBuilder::throw_offsets_overflow() {
    throw std::length_error("column data of one batch exceeds 2 GiB");
}

void ArrowColumnBuilder::append_first_offset() {
    if (type_.layout == ArrowLayout::Variable32) {
        const std::int32_t first = 0;
        values_.append(&first, sizeof first);
    } else {
        const std::int64_t first = 0;
        values_.append(&first, sizeof first);
    }
}

void ArrowColumnBuilder::append_bit(bool value) {
    append_boolean(value);
}

void ArrowColumnBuilder::append_money(domain::SqlMoney value) {
    // Sign-extended to 128 bits.
    std::array<std::uint8_t, kDecimalWidth> out{};
    const auto count = static_cast<std::uint64_t>(value.ten_thousandths);
    const std::uint64_t high = value.ten_thousandths < 0 ? ~std::uint64_t{0} : 0;
    store_native_int128(out.data(), count, high);
    append_fixed<kDecimalWidth>(out.data());
}

void ArrowColumnBuilder::append_numeric(const domain::SqlDecimal& number) {
    std::array<std::uint8_t, kDecimalWidth> out{};
    UInt128 coefficient = UInt128::from_le_bytes(number.magnitude);
    for (std::uint8_t s = number.scale; s < type_.scale; ++s) {
        if (!coefficient.times_ten(coefficient)) {
            throw domain::InvalidSdfException(kNumericDoesNotFit);
        }
    }
    for (std::uint8_t s = number.scale; s > type_.scale; --s) {
        if (coefficient.divide_by_ten(coefficient) != 0) {
            throw domain::InvalidSdfException(kNumericDoesNotFit);
        }
    }
    if (!(coefficient < power_of_ten(type_.precision))) {
        throw domain::InvalidSdfException(kNumericDoesNotFit);
    }
    write_decimal128(coefficient, number.positive, out.data());
    append_fixed<kDecimalWidth>(out.data());
}

void ArrowColumnBuilder::append_datetime(domain::SqlDateTime value) {
    const std::int64_t milliseconds = value.unix_milliseconds();
    append_fixed<sizeof milliseconds>(&milliseconds);
}

void ArrowColumnBuilder::append_guid(const domain::SqlGuid& value) {
    const std::array<std::uint8_t, kUuidWidth> bytes = value.rfc4122_bytes();
    append_fixed<kUuidWidth>(bytes.data());
}

void ArrowColumnBuilder::append_text(domain::ByteSpan stored, bool one_byte_text) {
    append_validity(true);
    const std::size_t start = data_.size();
    char* const out = reinterpret_cast<char*>(
        data_.extend(domain::stored_text_utf8_bound(stored, one_byte_text)));
    data_.truncate(start + domain::stored_text_to_utf8(stored, one_byte_text, true, out));
    append_offset();
    ++length_;
}

void ArrowColumnBuilder::append_binary(domain::ByteSpan bytes) {
    append_variable(bytes.data(), bytes.size());
}

void ArrowColumnBuilder::append_long_value(const domain::LazyLob& value) {
    if (value.is_text()) {
        // A UTF-16 character may straddle two chunks: the text is converted whole.
        const domain::ByteVector stored = value.read_all();
        append_text(stored, value.single_byte());
        return;
    }
    append_validity(true);
    if (const std::shared_ptr<const domain::ILazyLobSource> source = value.source()) {
        const std::uint64_t chunks = source->chunk_count();
        for (std::uint64_t i = 0; i < chunks; ++i) {
            const domain::ByteVector chunk = source->read_chunk(i);
            data_.append(chunk.data(), chunk.size());
        }
    }
    append_offset();
    ++length_;
}

domain::ByteVector& ArrowColumnBuilder::long_value_buffer() {
    long_value_.clear();
    return long_value_;
}

void ArrowColumnBuilder::long_value_read(bool is_text, bool one_byte_text) {
    // Only ntext is text, and its column is a string column: a binary column's bytes are its
    // value as they are.
    if (type_.is_text && is_text) {
        append_text(long_value_, one_byte_text);
    } else {
        append_variable(long_value_.data(), long_value_.size());
    }
}

void ArrowColumnBuilder::finish(ArrowArray* out) {
    if (length_ > 0) {
        finished_data_ += data_.size();
        finished_rows_ += length_;
        largest_batch_data_ = std::max(largest_batch_data_, data_.size());
    }
    if (out != nullptr) {
        const bool variable =
            type_.layout == ArrowLayout::Variable32 || type_.layout == ArrowLayout::Variable64;
        std::array<ArrowBufferBytes, kMaxArrowBuffers> buffers;
        if (null_count_ > 0) {
            buffers[0] = validity_.take();
        }
        if (variable && values_.empty()) {
            append_first_offset();
        }
        buffers[1] = values_.take();
        if (variable) {
            buffers[2] = data_.take();
        }
        export_array(length_, null_count_, std::span(buffers).first(variable ? 3 : 2), {}, out);
    }
    length_ = 0;
    null_count_ = 0;
    validity_.truncate(0);
    values_.truncate(0);
    data_.truncate(0);
}

void ArrowColumnBuilder::export_field(ArrowSchema* out) const {
    const ColumnTypeSchema schema = column_type_schema(*column_);
    std::array<ArrowMetadataEntry, 5> metadata;
    std::size_t entries = 0;
    if (type_.is_uuid) {
        metadata[entries++] = {"ARROW:extension:name", "arrow.uuid"};
        metadata[entries++] = {"ARROW:extension:metadata", ""};
    }
    metadata[entries++] = {"tamarack.sql_type", schema.type_name};
    std::array<char, 12> size_text;  // an int32 in decimal, sign included
    if (schema.declared_size) {
        const auto written = std::to_chars(size_text.data(), size_text.data() + size_text.size(),
                                           *schema.declared_size);
        metadata[entries++] = {
            "tamarack.sql_size",
            std::string_view(size_text.data(),
                             static_cast<std::size_t>(written.ptr - size_text.data()))};
    }
    // Every field is nullable: a declaration of NOT NULL is what the engine was told, not what
    // it stored (real files hold NULLs in such columns), and a stream cannot promise it before
    // its rows are read. The declaration is kept in the field's metadata.
    if (!column_->nullable) {
        metadata[entries++] = {"tamarack.not_null", "true"};
    }
    // A field's name is UTF-8 text; a stored name's lone surrogate becomes U+FFFD, as in values.
    export_schema(type_.format, domain::replace_lone_surrogates(column_->name),
                  std::span(metadata).first(entries), ARROW_FLAG_NULLABLE, {}, out);
}

}  // namespace sdf::application
