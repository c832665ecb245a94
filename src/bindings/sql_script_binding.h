#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "application/sqlce_database.h"
#include "bindings/value_conversion.h"

namespace sdf::bindings {

// Registers SqlScriptPieces.
void register_sql_script_class(pybind11::module_& module);

// SqlceDatabase.sql_script_pieces: an iterator over the INSERT statements of a table's rows in
// a SQL script of `dialect` ("tsql", "postgresql", "sqlite"), each statement starting with
// `insert_head`, written by `threads` threads (default: the usable cores; see
// application::SqlScriptRows). The caller ties its lifetime to the database object.
pybind11::object make_sql_script_pieces(const application::SqlceDatabase& database,
                                        const TableName& table_name, const std::string& dialect,
                                        const TableName& insert_head,
                                        std::optional<std::size_t> identity_column,
                                        bool identity_rising, std::optional<std::int64_t> threads);

}  // namespace sdf::bindings
