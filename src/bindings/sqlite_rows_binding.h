#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "application/sqlce_database.h"
#include "bindings/value_conversion.h"

namespace sdf::bindings {

// Registers SqliteRowBatches.
void register_sqlite_rows_class(pybind11::module_& module);

// An iterator over the table's rows in lists of up to `batch_rows` tuples of values that SQLite
// takes as they are. The caller ties its lifetime to the database object.
pybind11::object make_sqlite_row_batches(const application::SqlceDatabase& database,
                                         const TableName& table_name, std::size_t batch_rows,
                                         bool salvage);

}  // namespace sdf::bindings
