// Entry point of the _tamarack extension: the module frame, its exceptions and enumerations,
// and the registration of every class in a fixed order.
#include <pybind11/pybind11.h>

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

// A new exception type `module.name` deriving from ValueError, stored on the module.
void create_exception(py::module_& module, ExceptionStorage& storage, const char* name) {
    storage.call_once_and_store_result([&module, name] {
        return py::object(py::exception<void>(module, name, PyExc_ValueError));
    });
}

// The domain errors derive from std::runtime_error, which pybind11 would turn into
// RuntimeError; this translator is tried before pybind11's own.
void translate_domain_errors(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const domain::UnsupportedEncryptionModeException& e) {
        py::set_error(unsupported_mode_error.get_stored(), e.what());
    } catch (const domain::InvalidPasswordException& e) {
        py::set_error(invalid_password_error.get_stored(), e.what());
    } catch (const domain::InvalidSdfException& e) {
        py::set_error(invalid_sdf_error.get_stored(), e.what());
    } catch (const std::out_of_range& e) {
        // As pybind11 would, but the message may name a table whose name holds a lone
        // surrogate, which a strict UTF-8 decode of the message would refuse.
        py::set_error(PyExc_IndexError, text_to_python(e.what()));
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
    py::register_exception_translator(&translate_domain_errors);
    register_enums(module);
    register_lazy_lob_classes(module);
    register_row_iterator_class(module);
    register_database_classes(module);
}
