#include "parsing/row_decoder.h"

#include <algorithm>
#include <utility>

#include "domain/column_types.h"
#include "parsing/page_format.h"

namespace sdf::parsing {

namespace {

namespace ct = domain::column_type;
using domain::ByteSpan;
using domain::read_i16;
using domain::read_i32;
using domain::read_i64;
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

// `bytes` is exactly the column's width. Inlined: it runs once per fixed-width value.
[[gnu::always_inline]] inline void decode_fixed(std::uint16_t type_code, ByteSpan bytes,
                                                std::size_t target, IRecordValueSink& sink) {
    switch (type_code) {
        case ct::kTinyInt:
            return sink.unsigned_integer(target, bytes[0]);
        case ct::kSmallInt:
            return sink.signed_integer(target, read_i16(bytes, 0));
        case ct::kInt:
            return sink.signed_integer(target, read_i32(bytes, 0));
        case ct::kBigInt:
            return sink.signed_integer(target, read_i64(bytes, 0));
        case ct::kReal:
            return sink.real(target, read_f32(bytes, 0));
        case ct::kFloat:
            return sink.double_float(target, read_f64(bytes, 0));
        case ct::kMoney:
            return sink.money(target, domain::SqlMoney{read_i64(bytes, 0)});
        case ct::kDateTime:
            return sink.datetime(
                target, domain::SqlDateTime{
                            .days = static_cast<std::int32_t>(read_u32(bytes, kDateTimeDaysOffset)),
                            .ticks = read_u32(bytes, kDateTimeTicksOffset)});
        case ct::kUniqueIdentifier:
            return sink.guid(target, domain::SqlGuid{read_16_bytes(bytes, 0)});
        case ct::kNumeric:
            return sink.numeric(
                target,
                domain::SqlDecimal{.precision = bytes[kNumericPrecisionOffset],
                                   .scale = bytes[kNumericScaleOffset],
                                   .positive = bytes[kNumericSignOffset] == kNumericPositiveSign,
                                   .magnitude = read_16_bytes(bytes, kNumericMagnitudeOffset)});
        case ct::kNChar:
            return sink.text(target, bytes, false);
        default:  // binary, rowversion and types without a decoding: the raw bytes
            return sink.binary(target, bytes);
    }
}

// Makes the values of a decoded row.
class SqlValueSink final : public IRecordValueSink {
public:
    explicit SqlValueSink(domain::DecodedRow& row) : row_(row) {}

    void null(std::size_t) override {}
    void signed_integer(std::size_t target, std::int64_t value) override {
        row_[target].second.emplace<std::int64_t>(value);
    }
    void unsigned_integer(std::size_t target, std::uint64_t value) override {
        row_[target].second.emplace<std::uint64_t>(value);
    }
    void real(std::size_t target, float value) override {
        row_[target].second.emplace<double>(value);
    }
    void double_float(std::size_t target, double value) override {
        row_[target].second.emplace<double>(value);
    }
    void bit(std::size_t target, bool value) override { row_[target].second.emplace<bool>(value); }
    void money(std::size_t target, domain::SqlMoney value) override {
        row_[target].second.emplace<domain::SqlMoney>(value);
    }
    void datetime(std::size_t target, domain::SqlDateTime value) override {
        row_[target].second.emplace<domain::SqlDateTime>(value);
    }
    void numeric(std::size_t target, const domain::SqlDecimal& value) override {
        row_[target].second.emplace<domain::SqlDecimal>(value);
    }
    void guid(std::size_t target, const domain::SqlGuid& value) override {
        row_[target].second.emplace<domain::SqlGuid>(value);
    }
    void text(std::size_t target, ByteSpan stored, bool one_byte_text) override {
        row_[target].second.emplace<std::string>(domain::utf16_to_utf8(stored, one_byte_text));
    }
    void binary(std::size_t target, ByteSpan bytes) override {
        row_[target].second.emplace<domain::ByteVector>(bytes.begin(), bytes.end());
    }
    void long_value(std::size_t target, domain::LazyLob value) override {
        row_[target].second.emplace<domain::LazyLob>(std::move(value));
    }

private:
    domain::DecodedRow& row_;
};

}  // namespace

RowDecoder::RowDecoder(std::shared_ptr<ILobChainRegistry> registry)
    : registry_(std::move(registry)) {}

void RowDecoder::decode_variable(const ColumnDefinition& column, ByteSpan bytes, bool one_byte_text,
                                 std::size_t target, IRecordValueSink& sink) const {
    switch (column.type_code) {
        case ct::kNVarChar:
            return sink.text(target, bytes, one_byte_text);
        case ct::kVarBinary:
            return sink.binary(target, bytes);
        default: {  // ntext, image
            std::uint64_t length = 0;
            ByteSpan reference;
            if (bytes.size() >= kLobHeaderSize) {
                length = read_u32(bytes, kLobLengthOffset);
                reference = bytes.subspan(kLobHeaderSize);
            }
            const bool is_text = column.type_code == ct::kNText;
            if (domain::ByteVector* buffer = sink.long_value_buffer(target)) {
                registry_->append_value(reference, length, *buffer);
                return sink.long_value_read(target, is_text, one_byte_text);
            }
            return sink.long_value(
                target,
                domain::LazyLob(registry_->make_source(reference, length), is_text, one_byte_text));
        }
    }
}

void RowDecoder::decode_values(const TableRowLayout& layout, ByteSpan bytes,
                               std::span<const std::size_t> values, IRecordValueSink& sink) const {
    const std::vector<ColumnDefinition>& columns = layout.table().columns;
    const RecordLayout& record = layout.record();
    // A row too short for its null bitmap has no column marked null.
    const bool have_bitmap = record.has_null_bitmap(bytes);
    const bool have_bit_values = record.has_bit_values(bytes);
    // Only a variable-length value that is not null reads the offset array, so a row whose
    // variable-length columns are all null may end before it.
    const bool have_offset_array = record.has_offset_array(bytes);
    const ByteSpan data =
        have_offset_array ? bytes.subspan(record.variable_data_offset()) : ByteSpan{};

    // Decodes column j, which lies at `place`, into `target`; false when the record does not
    // hold its value.
    auto decode_column = [&](std::size_t j, std::uint16_t type_code,
                             const RecordLayout::Place& place, std::size_t target) {
        switch (place.storage) {
            case StorageClass::kFixed:
                if (place.position + place.width > bytes.size()) {
                    return false;
                }
                decode_fixed(type_code, bytes.subspan(place.position, place.width), target, sink);
                return true;
            case StorageClass::kBit:
                if (!have_bit_values) {
                    return false;
                }
                sink.bit(target, record.bit_value(bytes, place.position));
                return true;
            case StorageClass::kVariable: {
                if (!have_offset_array) {
                    return false;
                }
                const std::size_t start = record.variable_start(bytes, place.position);
                const std::size_t end = record.variable_end(bytes, place.position);
                if (start > end || end > data.size()) {
                    return false;
                }
                decode_variable(columns[j], data.subspan(start, end - start),
                                record.one_byte_text(bytes, place.position), target, sink);
                return true;
            }
        }
        return false;
    };

    for (std::size_t target = 0; target < values.size(); ++target) {
        const TableRowLayout::ValuePlan& plan = layout.plan(values[target]);
        if (plan.single_source) {
            const bool is_null = have_bitmap && RecordLayout::is_null(bytes, plan.null_bit);
            if (is_null || !decode_column(plan.column, plan.type_code, plan.place, target)) {
                sink.null(target);
            }
            continue;
        }
        const std::span<const std::size_t> sources = layout.value_sources(values[target]);
        // The columns that fill one value share its ordinal, so its null bit.
        const bool is_null =
            sources.empty() ||
            (have_bitmap && record.null_bit(bytes, record.place(sources[0]).ordinal));
        bool decoded = false;
        for (std::size_t k = 0; k < sources.size() && !is_null && !decoded; ++k) {
            const std::size_t j = sources[k];
            decoded = decode_column(j, columns[j].type_code, record.place(j), target);
        }
        if (!decoded) {
            sink.null(target);
        }
    }
}

domain::DecodedRow RowDecoder::decode_row(const TableRowLayout& layout, ByteSpan bytes) const {
    domain::DecodedRow row;
    row.reserve(layout.table().columns.size());
    for (const ColumnDefinition& column : layout.table().columns) {
        row.emplace_back(column.name, SqlValue{});
    }
    SqlValueSink sink(row);
    decode_values(layout, bytes, layout.all_values(), sink);
    return row;
}

}  // namespace sdf::parsing
