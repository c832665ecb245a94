#include "parsing/row_decoder.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "parsing/page_format.h"
#include "parsing/record_values.h"

namespace sdf::parsing {

namespace {

using domain::ByteSpan;
using domain::SqlValue;

// Makes the values of a decoded row. With `damaged`, a damaged value is left none and noted there.
class SqlValueSink final : public IRecordValueSink {
public:
    explicit SqlValueSink(domain::DecodedRow& row, std::vector<std::string>* damaged = nullptr)
        : row_(row), damaged_(damaged) {}

    void damaged(std::size_t target, std::string_view column, const std::string& what) override {
        if (damaged_ == nullptr) {
            IRecordValueSink::damaged(target, column, what);
            return;
        }
        damaged_->push_back("column " + std::string(column) + ": " + what);
    }

    // Nothing to write: decode_row has already put an empty SqlValue in the entry.
    void null(std::size_t) override {}
    void signed_integer(std::size_t target, std::int64_t value) override {
        row_[target].second.emplace<std::int64_t>(value);
    }
    void unsigned_integer(std::size_t target, std::uint64_t value) override {
        row_[target].second.emplace<std::uint64_t>(value);
    }
    void real(std::size_t target, float value) override {
        // Widened to double, which holds every float value exactly, so real and float columns end
        // up with the same type in a row.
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
        // Copies the bytes, so the value does not depend on the record's memory afterwards.
        row_[target].second.emplace<domain::ByteVector>(bytes.begin(), bytes.end());
    }
    void long_value(std::size_t target, domain::LazyLob value) override {
        row_[target].second.emplace<domain::LazyLob>(std::move(value));
    }

private:
    domain::DecodedRow& row_;
    std::vector<std::string>* damaged_;
};

domain::DecodedRow empty_row(const TableRowLayout& layout) {
    domain::DecodedRow row;
    row.reserve(layout.table().columns.size());
    for (const ColumnDefinition& column : layout.table().columns) {
        row.emplace_back(column.name, SqlValue{});
    }
    return row;
}

}  // namespace

RowDecoder::RowDecoder(std::shared_ptr<ILobChainRegistry> registry)
    : registry_(std::move(registry)) {}

void RowDecoder::decode_long_value(ByteSpan bytes, bool is_text, bool one_byte_text,
                                   std::size_t target, IRecordValueSink& sink) const {
    std::uint64_t length = 0;
    ByteSpan reference;
    // A field shorter than the 8-byte header leaves length 0 and an empty reference, which still
    // go to the registry below. A field of exactly 8 bytes keeps its length but has an empty
    // reference.
    if (bytes.size() >= kLobHeaderSize) {
        length = read_u32(bytes, kLobLengthOffset);
        reference = bytes.subspan(kLobHeaderSize);
    }
    // The sink chooses how the value is read: if it offers a buffer, the registry fills it now and
    // the sink is told when that is done; with a null buffer it gets a LazyLob built on a source
    // instead.
    if (domain::ByteVector* buffer = sink.long_value_buffer(target)) {
        registry_->append_value(reference, length, *buffer);
        return sink.long_value_read(target, is_text, one_byte_text);
    }
    return sink.long_value(
        target, domain::LazyLob(registry_->make_source(reference, length), is_text, one_byte_text));
}

void RowDecoder::decode_values(const TableRowLayout& layout, ByteSpan bytes,
                               std::span<const std::size_t> values, IRecordValueSink& sink) const {
    decode_record_values(layout, bytes, values, sink, *this);
}

domain::DecodedRow RowDecoder::decode_row(const TableRowLayout& layout, ByteSpan bytes) const {
    domain::DecodedRow row = empty_row(layout);
    SqlValueSink sink(row);
    decode_values(layout, bytes, layout.all_values(), sink);
    return row;
}

domain::DecodedRow decode_row_keeping_damage(const IRowDecoder& decoder,
                                             const TableRowLayout& layout, ByteSpan bytes,
                                             std::vector<std::string>& damaged) {
    domain::DecodedRow row = empty_row(layout);
    SqlValueSink sink(row, &damaged);
    decoder.decode_values(layout, bytes, layout.all_values(), sink);
    return row;
}

}  // namespace sdf::parsing
