#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "domain/bytes.h"
#include "domain/coding.h"
#include "domain/row_values.h"
#include "parsing/i_record_value_sink.h"
#include "parsing/record_layout.h"
#include "parsing/table_row_layout.h"

namespace sdf::parsing {

// The loop that hands a user row's values to a sink, drawn once for every kind of sink. A sink
// has IRecordValueSink's methods; when its type is a final class the compiler sees, each
// hand-over is a direct call it can inline (what a columnar batch needs, at a few instructions
// a value), and through IRecordValueSink it is a virtual call (RowDecoder::decode_values).
//
// The stored forms of the values are drawn in record_layout.h and below. A value the record does
// not hold (a row that ends before it) is handed over as null; a value whose stored form is
// damaged (a datetime out of its range, variable-data offsets that do not add up) goes to the
// sink's damaged(), which raises unless the sink keeps such rows.

// Stored datetime: ticks of 1/300 second since midnight, then days after 1900-01-01.
namespace stored_datetime {
inline constexpr std::size_t kTicksOffset = 0;
inline constexpr std::size_t kDaysOffset = 4;
}  // namespace stored_datetime

// Stored numeric: precision, scale, sign byte (1 positive, anything else negative), then the
// unsigned 128-bit little-endian magnitude.
namespace stored_numeric {
inline constexpr std::size_t kPrecisionOffset = 0;
inline constexpr std::size_t kScaleOffset = 1;
inline constexpr std::size_t kSignOffset = 2;
inline constexpr std::size_t kMagnitudeOffset = 3;
inline constexpr std::uint8_t kPositiveSign = 1;
}  // namespace stored_numeric

// Long values (ntext, image) are read through the row decoder, which holds the long-value
// registry: they are rare beside the other values, and a virtual call each costs nothing there.
class ILongValueDecoder {
public:
    virtual ~ILongValueDecoder() = default;
    // `bytes` are the column's variable bytes: the long value's length and in-row reference.
    virtual void decode_long_value(domain::ByteSpan bytes, bool is_text, bool one_byte_text,
                                   std::size_t target, IRecordValueSink& sink) const = 0;
};

namespace record_values_detail {

// What decoding a record's values needs to know of the record as a whole, worked out once a row.
struct RecordView {
    RecordView(const RecordLayout& layout, domain::ByteSpan record)
        : layout(layout),
          bytes(record),
          have_bitmap(layout.has_null_bitmap(record)),
          have_bit_values(layout.has_bit_values(record)),
          have_offset_array(layout.has_offset_array(record)),
          data(have_offset_array ? record.subspan(layout.variable_data_offset())
                                 : domain::ByteSpan{}) {}

    const RecordLayout& layout;
    domain::ByteSpan bytes;
    // A row too short for its null bitmap has no column marked null.
    bool have_bitmap;
    bool have_bit_values;
    // Only a variable-length value that is not null reads the offset array, so a row whose
    // variable-length columns are all null may end before it.
    bool have_offset_array;
    domain::ByteSpan data;  // the variable data
};

// What the stored form of a value gave.
enum class Stored : std::uint8_t {
    kDecoded,  // handed to the sink
    kAbsent,   // the record does not hold it
    kDamaged,  // handed to the sink's damaged()
};

// The column's name and what is wrong go to the sink; kept out of line, off the path of sound
// values.
template <typename Sink>
[[gnu::cold]] [[gnu::noinline]] Stored report_damaged(Sink& sink, std::size_t target,
                                                      const TableRowLayout& layout,
                                                      std::size_t column, const std::string& what) {
    sink.damaged(target, layout.table().columns[column].name, what);
    return Stored::kDamaged;
}

[[gnu::cold]] inline std::string datetime_out_of_range(const domain::SqlDateTime& value) {
    return "datetime out of its range (day " + std::to_string(value.days) +
           " after 1900-01-01, tick " + std::to_string(value.ticks) +
           " of the day; the type holds 1753-01-01 to 9999-12-31)";
}

[[gnu::cold]] inline std::string offsets_do_not_add_up(std::size_t start, std::size_t end,
                                                       std::size_t data_size) {
    return "variable-data offsets do not add up (bytes " + std::to_string(start) + " to " +
           std::to_string(end) + " of " + std::to_string(data_size) + ")";
}

// Fixed-width text (UTF-16LE) without the spaces (U+0020) at its end; text that is not whole
// UTF-16 units is kept as stored.
inline domain::ByteSpan without_trailing_spaces(domain::ByteSpan text) {
    if (text.size() % 2 != 0) {
        return text;
    }
    std::size_t size = text.size();
    while (size >= 2 && text[size - 2] == 0x20 && text[size - 1] == 0x00) {
        size -= 2;
    }
    return text.first(size);
}

// `bytes` is exactly the column's width; `kind` one of the fixed-width kinds.
template <typename Sink>
[[gnu::always_inline]] inline Stored decode_fixed(ValueKind kind, domain::ByteSpan bytes,
                                                  std::size_t target, Sink& sink,
                                                  const TableRowLayout& layout,
                                                  std::size_t column) {
    using domain::read_i16;
    using domain::read_i32;
    using domain::read_i64;
    switch (kind) {
        case ValueKind::kTinyInt:
            sink.unsigned_integer(target, bytes[0]);
            break;
        case ValueKind::kSmallInt:
            sink.signed_integer(target, read_i16(bytes, 0));
            break;
        case ValueKind::kInt:
            sink.signed_integer(target, read_i32(bytes, 0));
            break;
        case ValueKind::kBigInt:
            sink.signed_integer(target, read_i64(bytes, 0));
            break;
        case ValueKind::kReal:
            sink.real(target, domain::read_f32(bytes, 0));
            break;
        case ValueKind::kFloat:
            sink.double_float(target, domain::read_f64(bytes, 0));
            break;
        case ValueKind::kMoney:
            sink.money(target, domain::SqlMoney{read_i64(bytes, 0)});
            break;
        case ValueKind::kDateTime: {
            const domain::SqlDateTime value{
                .days = static_cast<std::int32_t>(
                    domain::read_u32(bytes, stored_datetime::kDaysOffset)),
                .ticks = domain::read_u32(bytes, stored_datetime::kTicksOffset)};
            if (!value.in_range()) {
                return report_damaged(sink, target, layout, column, datetime_out_of_range(value));
            }
            sink.datetime(target, value);
            break;
        }
        case ValueKind::kGuid:
            sink.guid(target, domain::SqlGuid{domain::read_16_bytes(bytes, 0)});
            break;
        case ValueKind::kNumeric:
            sink.numeric(
                target,
                domain::SqlDecimal{
                    .precision = bytes[stored_numeric::kPrecisionOffset],
                    .scale = bytes[stored_numeric::kScaleOffset],
                    .positive = bytes[stored_numeric::kSignOffset] == stored_numeric::kPositiveSign,
                    .magnitude = domain::read_16_bytes(bytes, stored_numeric::kMagnitudeOffset)});
            break;
        case ValueKind::kFixedText:
            sink.text(target, layout.trims_fixed_text() ? without_trailing_spaces(bytes) : bytes,
                      false);
            break;
        default:  // binary, rowversion and types without a decoding: the raw bytes
            sink.binary(target, bytes);
            break;
    }
    return Stored::kDecoded;
}

// The value of column `column`, of `kind`, that lies at `place` into `target`.
template <typename Sink>
[[gnu::always_inline]] inline Stored decode_stored(ValueKind kind, const RecordLayout::Place& place,
                                                   const RecordView& record, std::size_t target,
                                                   Sink& sink, const ILongValueDecoder& long_values,
                                                   const TableRowLayout& layout,
                                                   std::size_t column) {
    const domain::ByteSpan bytes = record.bytes;
    if (is_fixed_width(kind)) {
        if (place.position + place.width > bytes.size()) {
            return Stored::kAbsent;
        }
        return decode_fixed(kind, bytes.subspan(place.position, place.width), target, sink, layout,
                            column);
    }
    if (kind == ValueKind::kBit) {
        if (!record.have_bit_values) {
            return Stored::kAbsent;
        }
        sink.bit(target, record.layout.bit_value(bytes, place.position));
        return Stored::kDecoded;
    }
    if (!record.have_offset_array) {
        return Stored::kAbsent;
    }
    const std::uint16_t entry = record.layout.offset_entry(bytes, place.position);
    const std::size_t start = entry & record_format::kOffsetStartMask;
    const std::size_t end = record.layout.variable_end(bytes, place.position);
    if (start > end || end > record.data.size()) {
        return report_damaged(sink, target, layout, column,
                              offsets_do_not_add_up(start, end, record.data.size()));
    }
    const domain::ByteSpan stored = record.data.subspan(start, end - start);
    const bool one_byte_text = (entry & record_format::kOneByteTextFlag) != 0;
    switch (kind) {
        case ValueKind::kVariableText:
            sink.text(target, stored, one_byte_text);
            break;
        case ValueKind::kVariableBytes:
            sink.binary(target, stored);
            break;
        default:
            long_values.decode_long_value(stored, kind == ValueKind::kLongText, one_byte_text,
                                          target, sink);
            break;
    }
    return Stored::kDecoded;
}

}  // namespace record_values_detail

// The values `values` (indexes of a decoded row's values) of the record `bytes` handed to
// `sink`, the k-th as target k: exactly one call per target.
template <typename Sink>
void decode_record_values(const TableRowLayout& layout, domain::ByteSpan bytes,
                          std::span<const std::size_t> values, Sink& sink,
                          const ILongValueDecoder& long_values) {
    using record_values_detail::decode_stored;
    using record_values_detail::Stored;
    const RecordLayout& layout_of_record = layout.record();
    const record_values_detail::RecordView record(layout_of_record, bytes);
    for (std::size_t target = 0; target < values.size(); ++target) {
        const TableRowLayout::ValuePlan& plan = layout.plan(values[target]);
        if (plan.single_source) {
            const bool is_null = record.have_bitmap && RecordLayout::is_null(bytes, plan.null_bit);
            if (is_null || decode_stored(plan.kind, plan.place, record, target, sink, long_values,
                                         layout, plan.column) == Stored::kAbsent) {
                sink.null(target);
            }
            continue;
        }
        const std::span<const std::size_t> sources = layout.value_sources(values[target]);
        // The columns that fill one value share its ordinal, so its null bit.
        const bool is_null =
            sources.empty() ||
            (record.have_bitmap &&
             layout_of_record.null_bit(bytes, layout_of_record.place(sources[0]).ordinal));
        bool decoded = false;
        for (std::size_t k = 0; k < sources.size() && !is_null && !decoded; ++k) {
            const std::size_t j = sources[k];
            decoded = decode_stored(layout.column_kind(j), layout_of_record.place(j), record,
                                    target, sink, long_values, layout, j) != Stored::kAbsent;
        }
        if (!decoded) {
            sink.null(target);
        }
    }
}

}  // namespace sdf::parsing
