/*
 * Exposes four kinds of table key and index description to Python as read-only classes. Each
 * getter converts on the spot: stored UTF-8 names go through text_to_python or names_to_python, so
 * Python receives fresh objects and changing a returned list leaves the key untouched. The repr
 * helpers build on the same conversions, and one template supplies equality for all four classes.
 * Everything here creates Python objects, so the interpreter's lock must be held.
 */
#include "bindings/key_binding.h"

#include <string>
#include <vector>

#include "application/table_keys.h"
#include "bindings/value_conversion.h"

namespace sdf::bindings {

namespace {
using application::ForeignKey;
using application::IndexSchema;
using application::PrimaryKey;
using application::UniqueConstraint;

std::string names_repr(const std::vector<std::string>& names) {
    return py::repr(names_to_python(names)).cast<std::string>();
}

std::string name_repr(const std::string& name) {
    return py::repr(text_to_python(name)).cast<std::string>();
}

// Equal when every field is; anything of another class is left to Python (NotImplemented).
template <typename Value>
py::object equals(const Value& value, const py::object& other) {
    // NotImplemented makes Python try the other operand's comparison and then fall back to
    // identity, so comparing a key with a plain str gives False instead of raising. The borrow
    // takes a new reference to that shared object.
    if (!py::isinstance<Value>(other)) {
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    return py::bool_(value == other.cast<const Value&>());
}
}  // namespace

// Keeps the order of the names, which for columns is the order within the key. An empty vector
// gives an empty list.
py::list names_to_python(const std::vector<std::string>& names) {
    py::list list;
    for (const std::string& name : names) {
        list.append(text_to_python(name));
    }
    return list;
}

// No class gets an init, so Python code can receive these objects but not construct them. Defining
// __eq__ without __hash__ also makes pybind11 mark them unhashable, so they can't be set members
// or dict keys.
void register_key_classes(py::module_& module) {
    py::class_<PrimaryKey>(module, "PrimaryKey", "The primary key of a table.")
        .def_property_readonly("name",
                               [](const PrimaryKey& key) { return text_to_python(key.name); })
        .def_property_readonly("columns",
                               [](const PrimaryKey& key) { return names_to_python(key.columns); })
        .def("__eq__", &equals<PrimaryKey>)
        .def("__repr__", [](const PrimaryKey& key) {
            return "PrimaryKey(name=" + name_repr(key.name) +
                   ", columns=" + names_repr(key.columns) + ")";
        });

    // The two flags can use def_readonly because a bool converts directly. Names can't: pybind11's
    // own string conversion decodes strict UTF-8 and would raise on a lone surrogate.
    py::class_<IndexSchema>(module, "IndexSchema", "One index of a table.")
        .def_property_readonly("name",
                               [](const IndexSchema& index) { return text_to_python(index.name); })
        .def_property_readonly(
            "columns", [](const IndexSchema& index) { return names_to_python(index.columns); })
        .def_readonly("unique", &IndexSchema::unique)
        .def_readonly("primary_key", &IndexSchema::primary_key)
        .def("__eq__", &equals<IndexSchema>)
        .def("__repr__", [](const IndexSchema& index) {
            return "IndexSchema(name=" + name_repr(index.name) +
                   ", columns=" + names_repr(index.columns) +
                   ", unique=" + (index.unique ? "True" : "False") +
                   ", primary_key=" + (index.primary_key ? "True" : "False") + ")";
        });

    py::class_<ForeignKey>(module, "ForeignKey", "One foreign key of a table.")
        .def_property_readonly("name",
                               [](const ForeignKey& key) { return text_to_python(key.name); })
        .def_property_readonly("columns",
                               [](const ForeignKey& key) { return names_to_python(key.columns); })
        .def_property_readonly(
            "referred_table",
            [](const ForeignKey& key) { return text_to_python(key.referred_table); })
        .def_property_readonly(
            "referred_columns",
            [](const ForeignKey& key) { return names_to_python(key.referred_columns); })
        .def_property_readonly("on_delete",
                               [](const ForeignKey& key) { return std::string(key.on_delete); })
        .def_property_readonly("on_update",
                               [](const ForeignKey& key) { return std::string(key.on_update); })
        .def("__eq__", &equals<ForeignKey>)
        .def("__repr__", [](const ForeignKey& key) {
            // The names are escaped by repr, while the on_delete and on_update texts are placed
            // between the quotes as they stand.
            return "ForeignKey(name=" + name_repr(key.name) +
                   ", columns=" + names_repr(key.columns) +
                   ", referred_table=" + name_repr(key.referred_table) +
                   ", referred_columns=" + names_repr(key.referred_columns) + ", on_delete='" +
                   std::string(key.on_delete) + "', on_update='" + std::string(key.on_update) +
                   "')";
        });

    // An IndexSchema with the same name and columns doesn't equal a UniqueConstraint, since equals
    // accepts only its own class on either side.
    py::class_<UniqueConstraint>(module, "UniqueConstraint", "One unique constraint of a table.")
        .def_property_readonly("name",
                               [](const UniqueConstraint& key) { return text_to_python(key.name); })
        .def_property_readonly(
            "columns", [](const UniqueConstraint& key) { return names_to_python(key.columns); })
        .def("__eq__", &equals<UniqueConstraint>)
        .def("__repr__", [](const UniqueConstraint& key) {
            return "UniqueConstraint(name=" + name_repr(key.name) +
                   ", columns=" + names_repr(key.columns) + ")";
        });
}

}  // namespace sdf::bindings
