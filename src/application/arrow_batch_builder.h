#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "application/arrow_c_abi.h"
#include "application/arrow_column_builder.h"
#include "domain/row_values.h"
#include "parsing/i_record_value_sink.h"
#include "parsing/table_definition.h"

namespace sdf::application {

// Collects rows of one table into a batch of Arrow columns: a struct array with one child per
// chosen column, in the chosen order. A row arrives either as the record decoder hands its
// values over (as a sink, the k-th chosen column being target k, then end_row).
class ArrowBatchBuilder final : public parsing::IRecordValueSink {
public:
    // `columns` are positions in `table.columns`.
    ArrowBatchBuilder(const parsing::TableDefinition& table,
                      const std::vector<std::size_t>& columns);

    const std::vector<std::size_t>& columns() const { return columns_; }

    void null(std::size_t target) override { builders_[target].append_null(); }
    void signed_integer(std::size_t target, std::int64_t value) override {
        builders_[target].append_signed(value);
    }
    void unsigned_integer(std::size_t target, std::uint64_t value) override {
        builders_[target].append_unsigned(value);
    }
    void real(std::size_t target, float value) override { builders_[target].append_real(value); }
    void double_float(std::size_t target, double value) override {
        builders_[target].append_double(value);
    }
    void bit(std::size_t target, bool value) override { builders_[target].append_bit(value); }
    void money(std::size_t target, domain::SqlMoney value) override {
        builders_[target].append_money(value);
    }
    void datetime(std::size_t target, domain::SqlDateTime value) override {
        builders_[target].append_datetime(value);
    }
    void numeric(std::size_t target, const domain::SqlDecimal& value) override {
        builders_[target].append_numeric(value);
    }
    void guid(std::size_t target, const domain::SqlGuid& value) override {
        builders_[target].append_guid(value);
    }
    void text(std::size_t target, domain::ByteSpan stored, bool one_byte_text) override {
        builders_[target].append_text(stored, one_byte_text);
    }
    void binary(std::size_t target, domain::ByteSpan bytes) override {
        builders_[target].append_binary(bytes);
    }
    void long_value(std::size_t target, domain::LazyLob value) override {
        builders_[target].append_long_value(value);
    }
    domain::ByteVector* long_value_buffer(std::size_t target) override {
        return &builders_[target].long_value_buffer();
    }
    void long_value_read(std::size_t target, bool is_text, bool one_byte_text) override {
        builders_[target].long_value_read(is_text, one_byte_text);
    }
    // Every chosen column has had its value of the row.
    void end_row() { ++rows_; }

    std::int64_t rows() const { return rows_; }
    // A batch ends early once one column holds this many bytes, well before the 32-bit offsets
    // of a string or binary column could overflow (one value holds at most about 200 KB).
    static constexpr std::size_t kBatchBytesLimit = std::size_t{1} << 30;
    // The most bytes held by one column.
    std::size_t largest_column_size() const {
        std::size_t largest = 0;
        for (const std::size_t i : sized_builders_) {
            largest = std::max(largest, builders_[i].data_size());
        }
        return largest;
    }
    // Whether the batch has its `batch_rows` rows, or a column its kBatchBytesLimit bytes.
    bool full(std::size_t batch_rows) const {
        return rows_ >= static_cast<std::int64_t>(batch_rows) ||
               largest_column_size() >= kBatchBytesLimit;
    }
    // Makes room in every column for `rows` more rows, in one region of memory for the batch.
    void reserve(std::size_t rows);

    // Moves the batch into `out` (a struct array; its release frees every column) and starts
    // the next one empty.
    void finish(ArrowArray* out);
    // Drops the rows of the batch under way (and a row begun): the next batch starts empty.
    void discard_rows();
    // The batches' schema: a struct of the chosen columns' fields.
    void export_schema(ArrowSchema* out) const;

private:
    std::vector<std::size_t> columns_;
    std::vector<ArrowColumnBuilder> builders_;
    std::int64_t rows_ = 0;
    // The builders whose sizes largest_column_size compares: every variable-layout one, and of
    // the others (which all grow by their own width per row) the one with the widest values.
    std::vector<std::size_t> sized_builders_;
};

}  // namespace sdf::application
