#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace sdf::bindings {

namespace py = pybind11;

// PrimaryKey, IndexSchema, ForeignKey and UniqueConstraint: read-only values whose names come
// back as str (lone surrogates kept, as in every name the module hands out).
void register_key_classes(py::module_& module);

// The module's str for each name.
py::list names_to_python(const std::vector<std::string>& names);

}  // namespace sdf::bindings
