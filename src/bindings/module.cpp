// Entry point of the _tamarack extension: the module frame, its exceptions and enumerations,
// and the registration of every class in a fixed order.
#include <new>
#include <stdexcept>
#include <string_view>

#include <pybind11/pybind11.h>

#include "bindings/arrow_binding.h"
#include "bindings/database_binding.h"
#include "bindings/lazy_lob_binding.h"
#include "bindings/row_iterator_binding.h"
#include "bindings/value_conversion.h"
#include "domain/database_enums.h"
#include "domain/errors.h"

namespace py = pybind11;

namespace sdf::bindings {
namespace {

using ExceptionStorage = py::gil_safe_call_once_and_store<py::object>;

PYBIND11_CONSTINIT ExceptionStorage unsupported_mode_error;
PYBIND11_CONSTINIT ExceptionStorage invalid_password_error;
PYBIND11_CONSTINIT ExceptionStorage invalid_sdf_error;
PYBIND11_CONSTINIT ExceptionStorage not_an_sdf_error;
PYBIND11_CONSTINIT ExceptionStorage password_required_error;
PYBIND11_CONSTINIT ExceptionStorage password_too_long_error;
PYBIND11_CONSTINIT ExceptionStorage no_such_table_error;
PYBIND11_CONSTINIT ExceptionStorage sdf_io_error;

// A new exception type `module.name` deriving from ValueError, stored on the module.
void create_exception(py::module_& module, ExceptionStorage& storage, const char* name,
                      PyObject* base = PyExc_ValueError) {
    storage.call_once_and_store_result(
        [&module, name, base] { return py::object(py::exception<void>(module, name, base)); });
}

// An error text as a str. Texts carry table names (which may hold lone surrogates, written as
// their three-byte pattern) and paths (bytes from the file system, not always UTF-8): the first
// decode keeps the surrogates, and when the text is not UTF-8 at all the undecodable bytes come
// back as surrogate escapes, as os.fsdecode gives them. Never fails on any bytes.
py::str message_to_python(const char* what) {
    const std::string_view text(what);
    const auto size = static_cast<Py_ssize_t>(text.size());
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), size, "surrogatepass");
    if (decoded == nullptr) {
        PyErr_Clear();
        decoded = PyUnicode_DecodeUTF8(text.data(), size, "surrogateescape");
    }
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

void raise(ExceptionStorage& type, const std::exception& error) {
    py::set_error(type.get_stored(), message_to_python(error.what()));
}

void raise(PyObject* type, const std::exception& error) {
    py::set_error(type, message_to_python(error.what()));
}

// SdfIOError(errno, message, filename): an OSError with its errno, strerror and filename set.
void raise_io_error(const domain::SdfIOException& error) {
    py::set_error(sdf_io_error.get_stored(),
                  py::make_tuple(error.error_number(), message_to_python(error.what()),
                                 message_to_python(error.path().c_str())));
}

// The domain errors derive from std::runtime_error, which pybind11 would turn into
// RuntimeError; this translator is tried before pybind11's own. The standard exceptions are
// mapped as pybind11 maps them, but with texts decoded by message_to_python, so that a path or
// a name in a message never turns the error into a UnicodeDecodeError. pybind11's own
// exceptions (a Python error already set, StopIteration and the like) pass on to pybind11.
void translate_errors(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const domain::UnsupportedEncryptionModeException& e) {
        raise(unsupported_mode_error, e);
    } catch (const domain::PasswordRequiredException& e) {
        raise(password_required_error, e);
    } catch (const domain::InvalidPasswordException& e) {
        raise(invalid_password_error, e);
    } catch (const domain::NotAnSdfException& e) {
        raise(not_an_sdf_error, e);
    } catch (const domain::InvalidSdfException& e) {
        raise(invalid_sdf_error, e);
    } catch (const domain::NoSuchTableException& e) {
        raise(no_such_table_error, e);
    } catch (const domain::PasswordTooLongException& e) {
        raise(password_too_long_error, e);
    } catch (const domain::SdfIOException& e) {
        raise_io_error(e);
    } catch (const domain::DatabaseClosedException& e) {
        raise(PyExc_ValueError, e);
    } catch (const std::out_of_range& e) {
        raise(PyExc_IndexError, e);
    } catch (const std::overflow_error& e) {
        raise(PyExc_OverflowError, e);
    } catch (const std::invalid_argument& e) {
        raise(PyExc_ValueError, e);
    } catch (const std::length_error& e) {
        raise(PyExc_ValueError, e);
    } catch (const std::domain_error& e) {
        raise(PyExc_ValueError, e);
    } catch (const std::range_error& e) {
        raise(PyExc_ValueError, e);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        raise(PyExc_RuntimeError, e);
    }
}

void register_enums(py::module_& module) {
    using domain::EncryptionMode;
    using domain::FormatVersion;
    py::enum_<EncryptionMode>(module, "EncryptionMode", "Encryption mode of a .sdf database file.")
        .value("NONE", EncryptionMode::NONE)
        .value("TRIPLE_DES_SHA1", EncryptionMode::TRIPLE_DES_SHA1)
        .value("AES128_SHA1", EncryptionMode::AES128_SHA1)
        .value("AES128_SHA256", EncryptionMode::AES128_SHA256)
        .value("AES256_SHA512", EncryptionMode::AES256_SHA512);
    py::enum_<FormatVersion>(module, "FormatVersion", "Format version of a .sdf database file.")
        .value("UNKNOWN", FormatVersion::UNKNOWN)
        .value("SQLCE_30", FormatVersion::SQLCE_30)
        .value("SQLCE_35", FormatVersion::SQLCE_35)
        .value("SQLCE_35_SP2", FormatVersion::SQLCE_35_SP2)
        .value("SQLCE_40", FormatVersion::SQLCE_40);
}

}  // namespace
}  // namespace sdf::bindings

PYBIND11_MODULE(_tamarack, module, py::multiple_interpreters::not_supported()) {
    using namespace sdf::bindings;
    module.doc() = "Native reader for SQL Server Compact (.sdf) database files.";
    create_exception(module, unsupported_mode_error, "UnsupportedEncryptionModeError");
    create_exception(module, invalid_password_error, "InvalidPasswordError");
    create_exception(module, invalid_sdf_error, "InvalidSdfError");
    create_exception(module, not_an_sdf_error, "NotAnSdfError",
                     invalid_sdf_error.get_stored().ptr());
    create_exception(module, password_required_error, "PasswordRequiredError",
                     invalid_password_error.get_stored().ptr());
    create_exception(module, password_too_long_error, "PasswordTooLongError");
    create_exception(module, no_such_table_error, "NoSuchTableError", PyExc_IndexError);
    create_exception(module, sdf_io_error, "SdfIOError", PyExc_OSError);
    // str() of the error is its message alone, as it was when this was a RuntimeError; errno
    // and filename are attributes.
    {
        py::object type = sdf_io_error.get_stored();
        py::setattr(type, "__str__",
                    py::cpp_function([](py::handle self) { return py::str(self.attr("strerror")); },
                                     py::name("__str__"), py::is_method(type)));
    }
    py::register_exception_translator(&translate_errors);
    register_enums(module);
    register_lazy_lob_classes(module);
    register_row_iterator_class(module);
    register_arrow_classes(module);
    register_database_classes(module);
}
