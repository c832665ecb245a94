#include "parsing/row_decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "domain/column_types.h"
#include "parsing/page_format.h"

namespace sdf::parsing {

namespace {

namespace ct = domain::column_type;
using domain::ByteSpan;
using domain::SqlValue;

// Stored datetime: ticks of 1/300 second since midnight, then days after 1900-01-01.
constexpr std::size_t kDateTimeTicksOffset = 0;
constexpr std::size_t kDateTimeDaysOffset = 4;

// Stored numeric: precision, scale, sign byte (1 positive, anything else negative), then the
// unsigned 128-bit little-endian magnitude.
constexpr std::size_t kNumericPrecisionOffset = 0;
constexpr std::size_t kNumericScaleOffset = 1;
constexpr std::size_t kNumericSignOffset = 2;
constexpr std::size_t kNumericMagnitudeOffset = 3;
constexpr std::uint8_t kNumericPositiveSign = 1;

using domain::StorageClass;

template <typename T>
T read_signed(ByteSpan bytes) {
    T value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// `bytes` is exactly the column's width.
SqlValue decode_fixed(std::uint16_t type_code, ByteSpan bytes) {
    switch (type_code) {
        case ct::kTinyInt:
            return SqlValue(std::in_place_index<2>, std::uint64_t{bytes[0]});
        case ct::kSmallInt:
            return SqlValue(std::in_place_index<1>, read_signed<std::int16_t>(bytes));
        case ct::kInt:
            return SqlValue(std::in_place_index<1>, read_signed<std::int32_t>(bytes));
        case ct::kBigInt:
            return SqlValue(std::in_place_index<1>, read_signed<std::int64_t>(bytes));
        case ct::kReal:
            return SqlValue(std::in_place_index<3>, static_cast<double>(read_f32(bytes, 0)));
        case ct::kFloat:
            return SqlValue(std::in_place_index<3>, read_f64(bytes, 0));
        case ct::kMoney:
            return SqlValue(std::in_place_index<11>,
                            domain::SqlMoney{read_signed<std::int64_t>(bytes)});
        case ct::kDateTime:
            return SqlValue(std::in_place_index<7>,
                            domain::SqlDateTime{.days = static_cast<std::int32_t>(
                                                    read_u32(bytes, kDateTimeDaysOffset)),
                                                .ticks = read_u32(bytes, kDateTimeTicksOffset)});
        case ct::kUniqueIdentifier:
            return SqlValue(std::in_place_index<9>, domain::SqlGuid{read_16_bytes(bytes, 0)});
        case ct::kNumeric:
            return SqlValue(
                std::in_place_index<8>,
                domain::SqlDecimal{.precision = bytes[kNumericPrecisionOffset],
                                   .scale = bytes[kNumericScaleOffset],
                                   .positive = bytes[kNumericSignOffset] == kNumericPositiveSign,
                                   .magnitude = read_16_bytes(bytes, kNumericMagnitudeOffset)});
        case ct::kNChar:
            return SqlValue(std::in_place_index<5>, domain::utf16_to_utf8(bytes, false));
        default:  // binary, rowversion and types without a decoding: the raw bytes
            return SqlValue(std::in_place_index<6>, bytes.begin(), bytes.end());
    }
}

}  // namespace

RowDecoder::RowDecoder(std::shared_ptr<ILobChainRegistry> registry)
    : registry_(std::move(registry)) {}

SqlValue RowDecoder::decode_variable(const ColumnDefinition& column, ByteSpan bytes,
                                     bool one_byte_text) const {
    switch (column.type_code) {
        case ct::kNVarChar:
            return SqlValue(std::in_place_index<5>, domain::utf16_to_utf8(bytes, one_byte_text));
        case ct::kVarBinary:
            return SqlValue(std::in_place_index<6>, bytes.begin(), bytes.end());
        default: {  // ntext, image
            std::uint64_t length = 0;
            ByteSpan reference;
            if (bytes.size() >= kLobHeaderSize) {
                length = read_u32(bytes, kLobLengthOffset);
                reference = bytes.subspan(kLobHeaderSize);
            }
            return SqlValue(std::in_place_index<10>,
                            domain::LazyLob(registry_->make_source(reference, length),
                                            column.type_code == ct::kNText, one_byte_text));
        }
    }
}

domain::DecodedRow RowDecoder::decode_row(const TableRowLayout& layout, ByteSpan bytes) const {
    const std::vector<ColumnDefinition>& columns = layout.table().columns;
    const RecordLayout& record = layout.record();
    const std::size_t n = columns.size();
    const std::size_t row_size = bytes.size();

    domain::DecodedRow row;
    row.reserve(n);
    for (const ColumnDefinition& column : columns) {
        row.emplace_back(column.name, SqlValue{});
    }
    auto store = [&](std::size_t j, SqlValue value) {
        row[layout.value_index(j)].second = std::move(value);
    };
    // A row too short for its null bitmap has no column marked null.
    const bool have_bitmap = record.has_null_bitmap(bytes);
    auto is_null = [&](std::size_t j) {
        return have_bitmap && record.null_bit(bytes, record.place(j).ordinal);
    };

    for (std::size_t j = 0; j < n; ++j) {
        const RecordLayout::Place& place = record.place(j);
        if (place.storage == StorageClass::kFixed && !is_null(j) &&
            place.position + place.width <= row_size) {
            store(j,
                  decode_fixed(columns[j].type_code, bytes.subspan(place.position, place.width)));
        }
    }

    if (record.has_bit_values(bytes)) {
        for (std::size_t j = 0; j < n; ++j) {
            const RecordLayout::Place& place = record.place(j);
            if (place.storage == StorageClass::kBit && !is_null(j)) {
                store(j, SqlValue(std::in_place_index<4>, record.bit_value(bytes, place.position)));
            }
        }
    }

    // Variable part. When every variable-length column is null the offset array is not read,
    // however short the row.
    bool any_variable_present = false;
    for (std::size_t j = 0; j < n && !any_variable_present; ++j) {
        any_variable_present = record.place(j).storage == StorageClass::kVariable && !is_null(j);
    }
    if (!any_variable_present || !record.has_offset_array(bytes)) {
        return row;
    }
    const ByteSpan data = bytes.subspan(record.variable_data_offset());
    for (std::size_t j = 0; j < n; ++j) {
        const RecordLayout::Place& place = record.place(j);
        if (place.storage != StorageClass::kVariable || is_null(j)) {
            continue;
        }
        const std::size_t start = record.variable_start(bytes, place.position);
        const std::size_t end = record.variable_end(bytes, place.position);
        if (start <= end && end <= data.size()) {
            store(j, decode_variable(columns[j], data.subspan(start, end - start),
                                     record.one_byte_text(bytes, place.position)));
        }
    }
    return row;
}

}  // namespace sdf::parsing
