#include "parsing/row_decoder.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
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

// Money is a count of ten-thousandths.
constexpr double kMoneyScale = 10000.0;

using domain::StorageClass;

StorageClass column_class(std::uint16_t type_code) {
    return domain::column_type_info(type_code).storage;
}

std::size_t fixed_width(const ColumnDefinition& column) {
    return domain::fixed_width(column.type_code, column.size);
}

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
            return SqlValue(std::in_place_index<3>,
                            static_cast<double>(read_signed<std::int64_t>(bytes)) / kMoneyScale);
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

domain::DecodedRow RowDecoder::decode_row(const TableDefinition& table, ByteSpan bytes) const {
    const std::vector<ColumnDefinition>& columns = table.columns;
    const std::size_t n = columns.size();
    const std::size_t row_size = bytes.size();

    domain::DecodedRow row;
    row.reserve(n);
    std::size_t bit_columns = 0;
    std::size_t variable_columns = 0;
    // A decoded value belongs to the first column of the table with the decoded column's
    // ordinal: with columns sorted by ordinal, the start of its run of equal ordinals. Found once
    // per column here, because a damaged catalog may give thousands of columns one ordinal and a
    // search for each value would cost the square of that on every row.
    std::vector<std::size_t> target(n);
    bool ordinals_ascending = true;
    for (std::size_t j = 0; j < n; ++j) {
        row.emplace_back(columns[j].name, SqlValue{});
        const StorageClass cls = column_class(columns[j].type_code);
        bit_columns += cls == StorageClass::kBit;
        variable_columns += cls == StorageClass::kVariable;
        const bool continues_run = j > 0 && columns[j - 1].ordinal == columns[j].ordinal;
        target[j] = continues_run ? target[j - 1] : j;
        ordinals_ascending =
            ordinals_ascending && (j == 0 || columns[j - 1].ordinal <= columns[j].ordinal);
    }
    if (!ordinals_ascending) {
        std::unordered_map<std::uint16_t, std::size_t> first_with_ordinal;
        for (std::size_t j = 0; j < n; ++j) {
            target[j] = first_with_ordinal.try_emplace(columns[j].ordinal, j).first->second;
        }
    }
    auto store = [&](std::size_t j, SqlValue value) { row[target[j]].second = std::move(value); };

    const std::size_t bitmap_size = (n + 7) / 8;
    const std::size_t bit_values_size = (bit_columns + 7) / 8;
    const std::size_t bitmap_offset = kRowHeaderSize;
    const std::size_t bit_values_offset = bitmap_offset + bitmap_size;
    const bool have_bitmap = bit_values_offset <= row_size;
    const bool have_bit_values = bit_values_offset + bit_values_size <= row_size;

    auto is_null = [&](std::uint16_t ordinal) {
        const std::size_t byte = ordinal / 8u;
        return have_bitmap && byte < bitmap_size &&
               ((bytes[bitmap_offset + byte] >> (ordinal % 8u)) & 1u) != 0;
    };

    // Fixed part: every fixed-width column takes its width, null or not.
    std::size_t at = bit_values_offset + bit_values_size;
    for (std::size_t j = 0; j < n; ++j) {
        if (column_class(columns[j].type_code) != StorageClass::kFixed) {
            continue;
        }
        const std::size_t width = fixed_width(columns[j]);
        if (!is_null(columns[j].ordinal) && at + width <= row_size) {
            store(j, decode_fixed(columns[j].type_code, bytes.subspan(at, width)));
        }
        at += width;
    }

    if (have_bit_values) {
        std::size_t k = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (column_class(columns[j].type_code) != StorageClass::kBit) {
                continue;
            }
            if (!is_null(columns[j].ordinal)) {
                const bool value = ((bytes[bit_values_offset + k / 8] >> (k % 8)) & 1u) != 0;
                store(j, SqlValue(std::in_place_index<4>, value));
            }
            ++k;
        }
    }

    // Variable part. When every variable-length column is null the offset array is not read,
    // however short the row.
    bool any_variable_present = false;
    for (std::size_t j = 0; j < n && !any_variable_present; ++j) {
        any_variable_present = column_class(columns[j].type_code) == StorageClass::kVariable &&
                               !is_null(columns[j].ordinal);
    }
    const std::size_t offsets_offset = at;
    const std::size_t data_offset = offsets_offset + kOffsetEntrySize * variable_columns;
    if (!any_variable_present || data_offset > row_size) {
        return row;
    }
    const ByteSpan data = bytes.subspan(data_offset);
    auto entry = [&](std::size_t i) {
        return read_u16(bytes, offsets_offset + kOffsetEntrySize * i);
    };
    std::size_t i = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (column_class(columns[j].type_code) != StorageClass::kVariable) {
            continue;
        }
        const std::size_t index = i++;
        if (is_null(columns[j].ordinal)) {
            continue;
        }
        const std::uint16_t own = entry(index);
        const std::size_t start = own & kOffsetStartMask;
        const std::size_t end =
            index + 1 < variable_columns ? entry(index + 1) & kOffsetStartMask : data.size();
        if (start <= end && end <= data.size()) {
            store(j, decode_variable(columns[j], data.subspan(start, end - start),
                                     (own & kOneByteTextFlag) != 0));
        }
    }
    return row;
}

}  // namespace sdf::parsing
