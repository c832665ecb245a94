#pragma once

#include <pybind11/pybind11.h>

namespace sdf::bindings {

// Registers ColumnSchema, then SqlceDatabase with all its members in their documented order.
void register_database_classes(pybind11::module_& module);

}  // namespace sdf::bindings
