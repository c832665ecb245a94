#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "application/arrow_c_abi.h"
#include "application/arrow_column_builder.h"
#include "domain/row_values.h"
#include "parsing/table_definition.h"

namespace sdf::application {

// Collects decoded rows of one table into a batch of Arrow columns: a struct array with one
// child per chosen column, in the chosen order.
class ArrowBatchBuilder {
public:
    // `columns` are positions in `table.columns`.
    ArrowBatchBuilder(const parsing::TableDefinition& table,
                      const std::vector<std::size_t>& columns);

    void append(const domain::DecodedRow& row);
    std::int64_t rows() const { return rows_; }
    // The most bytes held by one column; a batch ends before a string column's offsets overflow.
    std::size_t largest_column_size() const;

    // Moves the batch into `out` (a struct array; its release frees every column) and starts
    // the next one empty.
    void finish(ArrowArray* out);
    // The batches' schema: a struct of the chosen columns' fields.
    void export_schema(ArrowSchema* out) const;

private:
    std::vector<std::size_t> columns_;
    std::vector<ArrowColumnBuilder> builders_;
    std::int64_t rows_ = 0;
};

}  // namespace sdf::application
