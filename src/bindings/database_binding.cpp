#include "bindings/database_binding.h"

#include <pybind11/stl.h>

#include "application/column_schema.h"
#include "application/sqlce_database.h"
#include "bindings/row_iterator_binding.h"
#include "bindings/value_conversion.h"
#include "infrastructure/header_probe.h"

namespace sdf::bindings {

namespace {

using application::ColumnSchema;
using application::SqlceDatabase;

// Pauses Python's cyclic garbage collector while it lives. A table of a million rows makes
// millions of container objects (dicts, UUIDs, Decimals) that cannot form cycles; collections
// triggered by their allocation would scan them again and again.
class GarbageCollectorPause {
public:
    GarbageCollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GarbageCollectorPause() {
        if (was_enabled_) {
            PyGC_Enable();
        }
    }
    GarbageCollectorPause(const GarbageCollectorPause&) = delete;
    GarbageCollectorPause& operator=(const GarbageCollectorPause&) = delete;

private:
    bool was_enabled_;
};

py::list read_table(const SqlceDatabase& database, const TableName& table_name) {
    // Rows are converted as the walk goes instead of after it, so a large table is never held
    // twice. The result is still all or nothing: a damaged row drops the list built so far.
    const application::TableRowRange range = database.iterate_table(table_name.utf8);
    const GarbageCollectorPause pause;
    py::list result;
    std::vector<py::str> keys;
    for (auto row = range.begin(); !row.at_end(); ++row) {
        if (keys.empty()) {
            keys = column_keys(*row);
        }
        const py::dict converted = row_to_dict(*row, keys);
        if (PyList_Append(result.ptr(), converted.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return result;
}

py::list list_tables(const SqlceDatabase& database) {
    py::list names;
    for (const std::string& name : database.list_tables()) {
        names.append(text_to_python(name));
    }
    return names;
}

}  // namespace

void register_database_classes(py::module_& module) {
    py::class_<ColumnSchema>(module, "ColumnSchema", "Describes a single column of a table.")
        .def_readonly("ordinal", &ColumnSchema::ordinal)
        .def_property_readonly(
            "name", [](const ColumnSchema& column) { return text_to_python(column.name); })
        .def_property_readonly(
            "type_name", [](const ColumnSchema& column) { return std::string(column.type_name); })
        .def_readonly("declared_size", &ColumnSchema::declared_size)
        .def_readonly("precision", &ColumnSchema::precision)
        .def_readonly("scale", &ColumnSchema::scale);

    py::class_<SqlceDatabase>(module, "SqlceDatabase",
                              "Reads tables, schemas and rows from a .sdf database file.")
        .def(py::init<const std::string&>(), py::arg("path"), "Open a .sdf file at the given path.")
        .def(py::init<const std::string&, const std::string&>(), py::arg("path"),
             py::arg("password"),
             "Open a password-protected .sdf file, auto-detecting its encryption mode.")
        .def("list_tables", &list_tables, "Return the names of all tables in the database.")
        .def(
            "table_schema",
            [](const SqlceDatabase& database, const TableName& table_name) {
                return database.table_schema(table_name.utf8);
            },
            py::arg("table_name"), "Return the column schema of a table.")
        .def("read_table", &read_table, py::arg("table_name"),
             "Return every row of a table as a list of column-name -> value mappings.")
        .def("iterate_table", &make_row_iterator, py::arg("table_name"), py::keep_alive<0, 1>(),
             "Lazily iterate over the rows of a table, decoding one row at a time without "
             "materializing the whole table.")
        .def(
            "row_count",
            [](const SqlceDatabase& database, const TableName& table_name) {
                return database.row_count(table_name.utf8);
            },
            py::arg("table_name"), "Return the number of rows in a table.")
        .def("get_encryption_mode", &SqlceDatabase::get_encryption_mode,
             "Return the encryption mode the database file was opened with.")
        .def_static("get_encryption_mode_from_file", &infrastructure::get_encryption_mode_from_file,
                    py::arg("path"),
                    "Return the encryption mode of a .sdf file without opening it.")
        .def("resolved_encryption_mode", &SqlceDatabase::resolved_encryption_mode,
             "Return the encryption mode that was actually resolved by matching the password "
             "against the file.")
        .def("get_format_version", &SqlceDatabase::get_format_version,
             "Return the format version of the database file.")
        .def_static("get_format_version_from_file", &infrastructure::get_format_version_from_file,
                    py::arg("path"), "Return the format version of a .sdf file without opening it.")
        .def(
            "export_decrypted",
            [](const SqlceDatabase& database) {
                const domain::ByteVector file = database.export_decrypted();
                return py::bytes(reinterpret_cast<const char*>(file.data()), file.size());
            },
            "Return the raw bytes of the database file with encryption removed.")
        .def_static("verify_password", &SqlceDatabase::verify_password, py::arg("path"),
                    py::arg("password"),
                    "Check whether the password matches a .sdf file, trying all known encryption "
                    "modes.")
        .def_static("verify_password_with_mode", &SqlceDatabase::verify_password_with_mode,
                    py::arg("path"), py::arg("password"), py::arg("mode"),
                    "Check whether the password matches a .sdf file under a specific encryption "
                    "mode.");
}

}  // namespace sdf::bindings
