#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "application/sqlce_database.h"
#include "bindings/value_conversion.h"

namespace sdf::bindings {

// Registers ArrowBatch, ArrowBatchIterator and ArrowTableStream, in that order.
void register_arrow_classes(pybind11::module_& module);

// SqlceDatabase.read_arrow: an ArrowTableStream over the table's chosen columns (all when
// `columns` is None). An unknown column raises KeyError naming it; a column named twice, or
// `batch_rows` or `threads` below 1, ValueError; an unknown table IndexError. `threads` decode
// the batches; None for the cores this process may use. `share` (index, count) reads one run of
// the table's pages (application::TableShare), on the calling thread; ValueError unless
// 0 <= index < count <= kMaxTableShares.
pybind11::object make_arrow_stream(std::shared_ptr<const application::SqlceDatabase> database,
                                   const TableName& table_name,
                                   const std::optional<std::vector<TableName>>& columns,
                                   std::int64_t batch_rows, std::optional<std::int64_t> threads,
                                   std::optional<std::pair<std::int64_t, std::int64_t>> share);

}  // namespace sdf::bindings
