#include "bindings/database_binding.h"

#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <pybind11/stl.h>

#include "application/column_schema.h"
#include "application/composition_root.h"
#include "application/sqlce_database.h"
#include "bindings/arrow_binding.h"
#include "bindings/file_path.h"
#include "bindings/key_binding.h"
#include "bindings/row_iterator_binding.h"
#include "bindings/sql_script_binding.h"
#include "bindings/sqlite_rows_binding.h"
#include "bindings/text_rows_binding.h"
#include "bindings/value_conversion.h"
#include "domain/errors.h"
#include "domain/huge_pages.h"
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
    // PyGC_Disable returns the previous state, 1 when the collector was running. Needs the
    // interpreter's lock, as does the destructor.
    GarbageCollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GarbageCollectorPause() {
        // A collector that was already off stays off, whether the program disabled it or an outer
        // pause did; the outer one turns it on again.
        if (was_enabled_) {
            PyGC_Enable();
        }
    }
    // A copy would switch the collector back on when it dies, while the original still expects it
    // to be paused.
    GarbageCollectorPause(const GarbageCollectorPause&) = delete;
    GarbageCollectorPause& operator=(const GarbageCollectorPause&) = delete;

private:
    bool was_enabled_;
};

// Rows joined per pass without the interpreter's lock: enough that taking the lock back costs
// little per row, few enough that the batch stays small.
constexpr std::size_t kRowsPerBatch = 64;

py::list read_table(const SqlceDatabase& database, const TableName& table_name,
                    bool money_as_decimal) {
    // Rows are converted as the walk goes instead of after it, so a large table is never held
    // twice. The result is still all or nothing: a damaged row drops the list built so far.
    // Pages are read and rows joined with the interpreter's lock released, a batch at a time;
    // their values then become Python objects straight from the records.
    std::optional<application::TableRowRange> range;
    std::optional<application::TableRowRange::iterator> row;
    {
        const py::gil_scoped_release release;
        range.emplace(database.iterate_table(table_name.utf8));
        row.emplace(range->before_first());
    }
    const GarbageCollectorPause pause;
    py::list result;
    RecordDictMaker dicts(*range, ValueOptions{.money_as_decimal = money_as_decimal});
    RecordBatch batch;
    std::uint64_t rows = 0;
    bool more = true;
    while (more) {
        batch.clear();
        {
            const py::gil_scoped_release release;
            while (batch.size() < kRowsPerBatch && (more = row->next_record())) {
                batch.add(row->record());
            }
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const py::dict converted = dicts.make(batch.at(i), rows++);
            if (PyList_Append(result.ptr(), converted.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
    }
    return result;
}

// Decrypts straight into the memory of a new bytes object, so the file is not held a second time
// in a C++ buffer.
py::bytes export_decrypted(const SqlceDatabase& database) {
    const std::uint64_t size = database.page_count() * domain::kPageSize;
    // A null source makes a bytes object of the right size with undefined content. That is allowed
    // because nothing else can see the object until it has been filled and returned.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (raw == nullptr) {
        throw py::error_already_set();
    }
    // Takes over the only reference before the work starts, so an exception from the export frees
    // the object. raw stays valid as long as file lives.
    py::bytes file = py::reinterpret_steal<py::bytes>(raw);
    const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw)),
                                         static_cast<std::size_t>(size));
    {
        // The bytes object is not shared yet, so its memory can be written without the lock. The
        // inner block gives the lock back before the return.
        const py::gil_scoped_release release;
        domain::advise_huge_pages(buffer);
        database.export_decrypted_into(buffer);
    }
    return file;
}

// Fills a caller's writable buffer (a bytearray, an mmap, a NumPy array…) of exactly the file's
// size: memory the caller already has, so that exporting many files does not pay for fresh
// memory each time. The buffer's exporter keeps it from being resized while the view is held.
void export_decrypted_into(const SqlceDatabase& database, const py::buffer& target) {
    // Checked first, so a closed database is reported whatever the buffer's kind or size.
    if (database.is_closed()) {
        throw domain::DatabaseClosedException();
    }
    Py_buffer view;
    // Asks for writable memory in one contiguous block; an object that cannot give it, such as
    // bytes, fails here with Python's own error.
    if (PyObject_GetBuffer(target.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        throw py::error_already_set();
    }
    // From here on the view is released on every way out, including the size error below.
    const std::unique_ptr<Py_buffer, decltype(&PyBuffer_Release)> held(&view, &PyBuffer_Release);
    const std::uint64_t size = database.page_count() * domain::kPageSize;
    // view.len counts bytes, not items, so an array of wider elements is measured correctly.
    // Smaller and larger buffers are both refused before anything is written.
    if (static_cast<std::uint64_t>(view.len) != size) {
        throw py::value_error("buffer holds " + std::to_string(view.len) + " bytes; the file has " +
                              std::to_string(size));
    }
    const std::span<std::uint8_t> buffer(static_cast<std::uint8_t*>(view.buf),
                                         static_cast<std::size_t>(size));
    // Must be declared after held: locals are destroyed in reverse order, so the lock is back
    // before PyBuffer_Release runs, which needs it.
    const py::gil_scoped_release release;
    database.export_decrypted_into(buffer);
}

// Shared by both constructors. Opening runs without the lock, on arguments that are plain C++
// values; pybind11 wraps the returned pointer after the lock has been taken back.
std::shared_ptr<SqlceDatabase> open_database(const FilePath& path, const std::string& password,
                                             std::optional<std::uint64_t> cache_bytes,
                                             bool tolerate_damage) {
    const py::gil_scoped_release release;
    return application::open_database(
        path.bytes, password, cache_bytes,
        tolerate_damage ? application::Tolerance::kSalvage : application::Tolerance::kStrict);
}

// Builds a new list on each call, so changing it in Python does not affect the database.
py::list list_tables(const SqlceDatabase& database) {
    py::list names;
    for (const std::string& name : database.list_tables()) {
        names.append(text_to_python(name));
    }
    return names;
}

// The properties that make up a schema entry's value: its repr shows them, and equality and the
// hash compare them, so two entries describing the same column are interchangeable.
constexpr std::array kColumnSchemaFields = {
    "ordinal",  "name",    "type_name", "declared_size", "precision",     "scale",
    "nullable", "default", "identity",  "rowguid",       "identity_seed", "identity_increment"};

// Reads the fields through the Python properties rather than the C++ members, so repr, equality
// and hash see the same converted values. Each name in kColumnSchemaFields must therefore be
// registered as a property of ColumnSchema, or the lookup raises AttributeError. Equality and hash
// both use this tuple, which makes equal entries hash alike.
py::tuple column_schema_value(const py::object& column) {
    py::tuple value(kColumnSchemaFields.size());
    for (std::size_t i = 0; i < kColumnSchemaFields.size(); ++i) {
        value[i] = column.attr(kColumnSchemaFields[i]);
    }
    return value;
}

// Gives text such as ColumnSchema(ordinal=1, name='Id', ...), each value in its Python repr, so
// text is quoted and a missing value reads None.
std::string column_schema_repr(const py::object& column) {
    std::string text = "ColumnSchema(";
    for (std::size_t i = 0; i < kColumnSchemaFields.size(); ++i) {
        text += (i == 0 ? "" : ", ");
        text += kColumnSchemaFields[i];
        text += "=" + py::repr(column.attr(kColumnSchemaFields[i])).cast<std::string>();
    }
    return text + ")";
}

py::object column_schema_equals(const py::object& column, const py::object& other) {
    if (!py::isinstance<ColumnSchema>(other)) {
        // NotImplemented lets Python ask the other operand and then fall back to identity, so
        // comparing with an unrelated object gives False instead of an error. The object is shared
        // by the whole interpreter, hence a borrowed reference that pybind11 counts.
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    // Compares the tuples by Python's rules, field by field in the order of kColumnSchemaFields.
    return py::bool_(column_schema_value(column).equal(column_schema_value(other)));
}

std::string database_repr(const SqlceDatabase& database) {
    // The path is the file system's byte string; shown as os.fsdecode would give it back.
    const py::object path = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
        database.path().data(), static_cast<Py_ssize_t>(database.path().size())));
    // A null result means that decoding failed and set a Python error, which is passed on.
    if (!path) {
        throw py::error_already_set();
    }
    // repr adds the quotes and escapes lone surrogates, which stand for undecodable path bytes, so
    // the conversion to UTF-8 cannot fail on them.
    const std::string shown = py::repr(path).cast<std::string>();
    // Answered before the format version is asked for, so a closed database is described by its
    // path alone.
    if (database.is_closed()) {
        return "<SqlceDatabase " + shown + " closed>";
    }
    const py::object version = py::cast(database.get_format_version());
    // The version is shown by the name of its Python enum member, not by its number.
    return "<SqlceDatabase " + shown + " format=" + version.attr("name").cast<std::string>() +
           " open>";
}

}  // namespace

// Makes one tuple per recovered row, in the order the database reports them. The lock stays held
// throughout, as the loop creates Python objects at each step.
py::list recover_rows(const SqlceDatabase& database) {
    py::list result;
    for (const application::RecoveredRow& found : database.recover_rows()) {
        // Only a stale page is tested for; every other source is reported as free_slot, so a new
        // Source value would need its own case here.
        const char* source = found.source == application::RecoveredRow::Source::kStalePage
                                 ? "stale_page"
                                 : "free_slot";
        result.append(py::make_tuple(text_to_python(found.table), found.page, found.slot, source,
                                     row_to_dict(found.row)));
    }
    return result;
}

py::list lost_rows(const SqlceDatabase& database) {
    std::vector<application::LostRow> rows;
    {
        const py::gil_scoped_release release;
        rows = database.lost_and_found();
    }
    py::list result;
    for (const application::LostRow& row : rows) {
        result.append(py::make_tuple(
            row.table.empty() ? py::object(py::none()) : text_to_python(row.table), row.owner_id,
            row.page, row.slot,
            py::bytes(reinterpret_cast<const char*>(row.record.data()), row.record.size())));
    }
    return result;
}

py::list tables_held_aside(const SqlceDatabase& database) {
    py::list result;
    for (const auto& [name, reason] : database.tables_held_aside()) {
        result.append(py::make_tuple(text_to_python(name), text_to_python(reason)));
    }
    return result;
}

// Tests for presence, not for the value: page 0 comes out as 0, and only a missing number as None.
// Both branches are wrapped as py::object because int_ and none share no type the conditional
// could pick.
py::object optional_number(const std::optional<std::uint64_t>& value) {
    return value ? py::object(py::int_(*value)) : py::object(py::none());
}

// An enumeration whose members are also their str values (as enum.StrEnum, which Python 3.10
// lacks): a kind compares equal to its name and prints as it.
py::object make_str_enum(py::module_& module, const char* name, const py::list& members,
                         const char* doc) {
    const py::object str_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object made = py::module_::import("enum").attr("Enum")(
        name, members, py::arg("type") = str_type, py::arg("module") = module.attr("__name__"));
    made.attr("__str__") = str_type.attr("__str__");
    made.attr("__format__") = str_type.attr("__format__");
    made.attr("__doc__") = doc;
    module.attr(name) = made;
    return made;
}

std::string upper_case(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// ProblemKind and Severity: the kinds a check reports, each with how much it weighs.
py::object register_problem_kinds(py::module_& module) {
    py::list severities;
    severities.append(py::make_tuple("NOTE", "note"));
    severities.append(py::make_tuple("DAMAGE", "damage"));
    const py::object severity_class = make_str_enum(
        module, "Severity", severities,
        "How much a problem weighs: NOTE changes no read of the file's content (the file still "
        "counts as sound), DAMAGE does.");
    py::list kinds;
    py::dict severity_of;
    for (const application::ProblemKindInfo& info : application::problem_kinds()) {
        kinds.append(py::make_tuple(upper_case(info.name), std::string(info.name)));
        severity_of[py::str(std::string(info.name))] =
            severity_class(info.severity == application::Severity::kNote ? "note" : "damage");
    }
    const py::object kind_class =
        make_str_enum(module, "ProblemKind", kinds,
                      "What an integrity check found wrong, by the structure it lies in.");
    kind_class.attr("severity") =
        py::module_::import("builtins")
            .attr("property")(py::cpp_function([severity_of](const py::object& kind) {
                                  return severity_of[kind.attr("value")];
                              }),
                              py::none(), py::none(),
                              "How much a problem of this kind weighs (a Severity).");
    return kind_class;
}

void register_integrity_problem_class(py::module_& module) {
    using application::IntegrityProblem;
    const py::object kind_class = register_problem_kinds(module);
    py::class_<IntegrityProblem>(module, "IntegrityProblem",
                                 "One problem found by SqlceDatabase.check().")
        .def_property_readonly(
            "kind",
            [kind_class](const IntegrityProblem& problem) {
                return kind_class(std::string(application::problem_kind_info(problem.kind).name));
            })
        .def_property_readonly(
            "severity",
            [kind_class](const IntegrityProblem& problem) {
                return kind_class(std::string(application::problem_kind_info(problem.kind).name))
                    .attr("severity");
            })
        .def_property_readonly("table",
                               [](const IntegrityProblem& problem) -> py::object {
                                   if (problem.table.empty()) {
                                       return py::none();
                                   }
                                   return text_to_python(problem.table);
                               })
        .def_property_readonly(
            "page", [](const IntegrityProblem& problem) { return optional_number(problem.page); })
        .def_property_readonly(
            "slot", [](const IntegrityProblem& problem) { return optional_number(problem.slot); })
        .def_property_readonly(
            "message",
            [](const IntegrityProblem& problem) { return text_to_python(problem.message); })
        .def("__repr__", [](const IntegrityProblem& problem) {
            const py::object table = problem.table.empty()
                                         ? py::object(py::none())
                                         : py::object(text_to_python(problem.table));
            return py::str("<IntegrityProblem {} table={!r} page={!r} slot={!r}: {}>")
                .format(std::string(application::problem_kind_info(problem.kind).name), table,
                        optional_number(problem.page), optional_number(problem.slot),
                        text_to_python(problem.message));
        });
}

void register_database_classes(py::module_& module) {
    register_integrity_problem_class(module);
    py::class_<ColumnSchema>(module, "ColumnSchema", "Describes a single column of a table.")
        .def_readonly("ordinal", &ColumnSchema::ordinal)
        .def_property_readonly(
            "name", [](const ColumnSchema& column) { return text_to_python(column.name); })
        .def_property_readonly(
            "type_name", [](const ColumnSchema& column) { return std::string(column.type_name); })
        .def_readonly("declared_size", &ColumnSchema::declared_size)
        .def_readonly("precision", &ColumnSchema::precision)
        .def_readonly("scale", &ColumnSchema::scale)
        .def_readonly("nullable", &ColumnSchema::nullable)
        .def_property_readonly("default",
                               [](const ColumnSchema& column) -> py::object {
                                   if (!column.default_value) {
                                       return py::none();
                                   }
                                   return text_to_python(*column.default_value);
                               })
        .def_readonly("identity", &ColumnSchema::identity)
        .def_readonly("rowguid", &ColumnSchema::rowguid)
        .def_readonly("identity_seed", &ColumnSchema::identity_seed)
        .def_readonly("identity_increment", &ColumnSchema::identity_increment)
        .def("__repr__", &column_schema_repr)
        .def("__eq__", &column_schema_equals)
        .def("__hash__",
             [](const py::object& column) { return py::hash(column_schema_value(column)); });
    register_key_classes(module);
    register_sqlite_rows_class(module);
    register_text_rows_class(module);
    register_sql_script_class(module);

    // Shared ownership: an Arrow stream handed to another library keeps the database alive
    // without holding a Python reference.
    py::class_<SqlceDatabase, std::shared_ptr<SqlceDatabase>>(
        module, "SqlceDatabase", "Reads tables, schemas and rows from a .sdf database file.")
        .def(py::init([](const FilePath& path, std::optional<std::uint64_t> cache_bytes,
                         bool tolerate_damage) {
                 return open_database(path, std::string(), cache_bytes, tolerate_damage);
             }),
             py::arg("path"), py::kw_only(), py::arg("cache_bytes") = py::none(),
             py::arg("tolerate_damage") = false,
             "Open a .sdf file at the given path (str, bytes or os.PathLike).")
        .def(py::init([](const FilePath& path, const std::string& password,
                         std::optional<std::uint64_t> cache_bytes, bool tolerate_damage) {
                 return open_database(path, password, cache_bytes, tolerate_damage);
             }),
             py::arg("path"), py::arg("password"), py::kw_only(),
             py::arg("cache_bytes") = py::none(), py::arg("tolerate_damage") = false,
             "Open a password-protected .sdf file, auto-detecting its encryption mode.")
        .def("take_damage_notes", &SqlceDatabase::take_damage_notes,
             "What a database opened with tolerate_damage stepped past since the last call, in "
             "words: each reference to a page past the end of the file.")
        .def("list_tables", &list_tables, "Return the names of all tables in the database.")
        .def(
            "table_schema",
            [](const SqlceDatabase& database, const TableName& table_name) {
                return database.table_schema(table_name.utf8);
            },
            py::arg("table_name"), "Return the column schema of a table.")
        .def(
            "primary_key",
            [](const SqlceDatabase& database, const TableName& table_name) {
                return database.primary_key(table_name.utf8);
            },
            py::arg("table_name"), "Return the primary key of a table, or None.")
        .def(
            "indexes",
            [](const SqlceDatabase& database, const TableName& table_name) {
                return database.indexes(table_name.utf8);
            },
            py::arg("table_name"), "Return the indexes of a table.")
        .def(
            "foreign_keys",
            [](const SqlceDatabase& database, const TableName& table_name) {
                return database.foreign_keys(table_name.utf8);
            },
            py::arg("table_name"), "Return the foreign keys of a table.")
        .def(
            "unique_constraints",
            [](const SqlceDatabase& database, const TableName& table_name) {
                return database.unique_constraints(table_name.utf8);
            },
            py::arg("table_name"), "Return the unique constraints of a table.")
        .def("read_table", &read_table, py::arg("table_name"), py::kw_only(),
             py::arg("money_as_decimal") = false,
             "Return every row of a table as a list of column-name -> value mappings.")
        .def("sqlite_row_batches", &make_sqlite_row_batches, py::arg("table_name"),
             py::arg("batch_rows") = 1024, py::kw_only(), py::arg("salvage") = false,
             py::keep_alive<0, 1>(),
             "Iterate over a table's rows in batches: (rows, needs_care), rows a list of tuples "
             "of values SQLite stores as they are (None, int, float, str, bytes); needs_care is "
             "true when a batch holds a long value or text with a lone surrogate. With salvage, "
             "a row that cannot be read is stepped past and a damaged value is None, each "
             "listed in the iterator's losses.")
        .def("text_row_chunks", &make_text_row_chunks, py::arg("table_name"), py::arg("format"),
             py::kw_only(), py::arg("bytes_format") = "base64", py::arg("delimiter") = ",",
             py::arg("null") = "", py::arg("escape_formulas") = false,
             py::arg("keys") = std::vector<std::string>{},
             py::arg("real_columns") = std::vector<bool>{}, py::arg("columns") = py::none(),
             py::arg("chunk_rows") = 1000, py::arg("threads") = py::none(), py::keep_alive<0, 1>(),
             "Iterate over a table's rows as CSV (format 'csv') or JSON Lines ('jsonl') text "
             "in the forms of tamarack.dump: (text, rows) chunks of up to chunk_rows rows, "
             "formatted without the GIL; only the named columns, in their order, when columns "
             "is given. keys are the JSON texts before each value written "
             "('\"name\": '); real_columns flags the real columns. threads write the chunks "
             "(default: the usable cores; 1 writes each chunk as it is asked for). A damaged row "
             "raises after the chunk of the rows before it.")
        .def("sql_script_pieces", &make_sql_script_pieces, py::arg("table_name"),
             py::arg("dialect"), py::arg("insert_head"), py::kw_only(),
             py::arg("identity_column") = py::none(), py::arg("identity_rising") = true,
             py::arg("threads") = py::none(), py::keep_alive<0, 1>(),
             "Iterate over the INSERT statements of a table's rows in a SQL script of dialect "
             "'tsql', 'postgresql' or 'sqlite' (the forms of tamarack.sql_script), each "
             "statement starting with insert_head: (text, rows) pieces of about a megabyte, "
             "written without the GIL by threads threads (default: the usable cores; the text "
             "is the same whatever the number). identity_column names the column whose extreme "
             "the iterator keeps. A damaged row raises after the pieces of the rows before it.")
        .def("iterate_table", &make_row_iterator, py::arg("table_name"), py::kw_only(),
             py::arg("money_as_decimal") = false, py::keep_alive<0, 1>(),
             "Lazily iterate over the rows of a table, decoding one row at a time without "
             "materializing the whole table.")
        .def(
            "row_count",
            [](const SqlceDatabase& database, const TableName& table_name) {
                const py::gil_scoped_release release;
                return database.row_count(table_name.utf8);
            },
            py::arg("table_name"), "Return the number of rows in a table.")
        .def_property("trim_nchar", &SqlceDatabase::trims_fixed_text,
                      &SqlceDatabase::set_trim_fixed_text,
                      "Whether rows read from here on give nchar (fixed-width) text without the "
                      "spaces that pad it to its width; False (as stored) unless set.")
        .def("read_arrow", &make_arrow_stream, py::arg("table_name"),
             py::arg("columns") = py::none(), py::arg("batch_rows") = 65536, py::kw_only(),
             py::arg("threads") = py::none(), py::arg("share") = py::none(),
             "Return the rows of a table as Arrow data: an object with __arrow_c_stream__ and "
             "__arrow_c_schema__, typed from the declared schema; threads decode the batches "
             "(default: the usable cores; 1 decodes each batch as it is asked for). share=(i, n) "
             "reads only the rows whose heads lie in the i-th of n runs of the table's pages.")
        .def("get_encryption_mode", &SqlceDatabase::get_encryption_mode,
             "Return the encryption mode the database file was opened with.")
        .def_static(
            "get_encryption_mode_from_file",
            [](const FilePath& path) {
                return infrastructure::get_encryption_mode_from_file(path.bytes);
            },
            py::arg("path"), "Return the encryption mode of a .sdf file without opening it.")
        .def("resolved_encryption_mode", &SqlceDatabase::resolved_encryption_mode,
             "Return the encryption mode that was actually resolved by matching the password "
             "against the file.")
        .def("get_format_version", &SqlceDatabase::get_format_version,
             "Return the format version of the database file.")
        .def_static(
            "get_format_version_from_file",
            [](const FilePath& path) {
                return infrastructure::get_format_version_from_file(path.bytes);
            },
            py::arg("path"), "Return the format version of a .sdf file without opening it.")
        .def("recover_rows", &recover_rows,
             "Rows left behind outside the live rows: (table, page, slot, source, row) with "
             "source 'stale_page' or 'free_slot'.")
        .def("lost_rows", &lost_rows,
             "Rows no table can take, in a database opened with tolerate_damage: (table or "
             "None, owner root page id, page, slot, record bytes). Reads every page; empty for "
             "a strict database.")
        .def("tables_held_aside", &tables_held_aside,
             "Tables whose column definitions are incomplete, with why: (table, reason). They "
             "are not listed; their rows are in lost_and_found().")
        .def(
            "adopt_schema_from",
            [](SqlceDatabase& database, const SqlceDatabase& other) {
                py::list names;
                for (const std::string& name : database.adopt_schema_from(other)) {
                    names.append(text_to_python(name));
                }
                return names;
            },
            py::arg("other"),
            "Take the column definitions of other (a healthy file of the same schema) for the "
            "tables held aside that agree with it; return the tables taken back.")
        .def("check", &SqlceDatabase::check,
             "Check the whole file as an integrity check does; return the problems found (an "
             "empty list for a sound file).")
        .def("export_decrypted", &export_decrypted,
             "Return the raw bytes of the database file with encryption removed.")
        .def("export_decrypted_into", &export_decrypted_into, py::arg("buffer"),
             "Write the database file with encryption removed into buffer, a writable "
             "contiguous buffer (bytearray, mmap, NumPy array) of exactly the file's size; "
             "ValueError for another size.")
        .def(
            "export_decrypted_to",
            [](const SqlceDatabase& database, const FilePath& path) {
                const py::gil_scoped_release release;
                database.export_decrypted_to(path.bytes);
            },
            py::arg("path"),
            "Write the database file with encryption removed to a new file at path, page by "
            "page, readable by its owner only; the file appears only once complete.")
        .def(
            "close",
            [](SqlceDatabase& database) {
                const py::gil_scoped_release release;
                database.close();
            },
            "Release the file and every cached page. Later calls on the database, and on "
            "iterators and long values made from it, raise ValueError. Closing twice is fine.")
        .def_property_readonly("closed", &SqlceDatabase::is_closed,
                               "Whether close() has been called.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](SqlceDatabase& database, const py::object&, const py::object&, const py::object&) {
                const py::gil_scoped_release release;
                database.close();
                return false;
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
        .def_static(
            "verify_password",
            [](const FilePath& path, const std::string& password) {
                return SqlceDatabase::verify_password(path.bytes, password);
            },
            py::arg("path"), py::arg("password"),
            "Check whether the password matches a .sdf file, trying all known encryption "
            "modes.")
        .def_static(
            "verify_password_with_mode",
            [](const FilePath& path, const std::string& password, domain::EncryptionMode mode) {
                return SqlceDatabase::verify_password_with_mode(path.bytes, password, mode);
            },
            py::arg("path"), py::arg("password"), py::arg("mode"),
            "Check whether the password matches a .sdf file under a specific encryption "
            "mode.")
        .def("__repr__", &database_repr);
}

}  // namespace sdf::bindings
