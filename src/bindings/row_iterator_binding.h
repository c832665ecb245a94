#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "application/sqlce_database.h"
#include "bindings/value_conversion.h"

namespace sdf::bindings {

// Registers TableRowIterator.
void register_row_iterator_class(pybind11::module_& module);

// A new TableRowIterator over the table's rows, sitting on its first row. The caller ties its
// lifetime to the database object. With `money_as_decimal` money values come as Decimal.
pybind11::object make_row_iterator(const application::SqlceDatabase& database,
                                   const TableName& table_name, bool money_as_decimal);

}  // namespace sdf::bindings
