#pragma once

#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "domain/row_values.h"

namespace sdf::bindings {

namespace py = pybind11;

// UTF-8 from the reader to a Python str. Stored text may hold lone UTF-16 surrogates (written as
// their three-byte pattern); they are kept in the str instead of failing the whole row.
py::str text_to_python(std::string_view utf8);

// One column value as a new Python object (None, int, float, bool, str, bytes, datetime,
// Decimal, UUID or LazyLob).
py::object value_to_python(const domain::SqlValue& value);

// The dict of one row, keys in column order.
py::dict row_to_dict(const domain::DecodedRow& row);

// The same, with the keys made once per table by column_keys(); rows of one table share them.
py::dict row_to_dict(const domain::DecodedRow& row, const std::vector<py::str>& keys);
std::vector<py::str> column_keys(const domain::DecodedRow& row);

}  // namespace sdf::bindings
