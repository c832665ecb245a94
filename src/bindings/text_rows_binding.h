#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "application/sqlce_database.h"
#include "bindings/value_conversion.h"

namespace sdf::bindings {

// Registers TextRowChunks.
void register_text_rows_class(pybind11::module_& module);

// SqlceDatabase.text_row_chunks: an iterator over the table's rows as CSV or JSON Lines text,
// at most `chunk_rows` rows a chunk, written by `threads` threads (default: the usable cores; see
// application::TextRows); only `columns`, in their order, when given (KeyError for a name that
// is no column, ValueError for one named twice). The caller ties its lifetime to the database
// object.
pybind11::object make_text_row_chunks(const application::SqlceDatabase& database,
                                      const TableName& table_name, const std::string& format,
                                      const std::string& bytes_format, const std::string& delimiter,
                                      const std::string& null_text, bool escape_formulas,
                                      const std::vector<std::string>& keys,
                                      const std::vector<bool>& real_columns,
                                      const std::optional<std::vector<TableName>>& columns,
                                      std::size_t chunk_rows, std::optional<std::int64_t> threads);

}  // namespace sdf::bindings
