#include "bindings/value_conversion.h"

#include <datetime.h>

#include <tuple>

namespace sdf::bindings {

namespace {

// The standard classes values are built from, looked up once on first use.
py::object cached_class(py::gil_safe_call_once_and_store<py::object>& storage, const char* module,
                        const char* name) {
    return storage
        .call_once_and_store_result(
            [module, name] { return py::module_::import(module).attr(name); })
        .get_stored();
}

py::object decimal_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return cached_class(storage, "decimal", "Decimal");
}

py::object uuid_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return cached_class(storage, "uuid", "UUID");
}

// The datetime C API, imported once; building a datetime through it avoids a Python-level call
// per value, which matters for tables of millions of rows.
const PyDateTime_CAPI* datetime_api() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<const PyDateTime_CAPI*> storage;
    return storage
        .call_once_and_store_result([] {
            auto* api =
                static_cast<const PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
            if (api == nullptr) {
                throw py::error_already_set();
            }
            return api;
        })
        .get_stored();
}

constexpr std::uint32_t kMillisPerHour = 3'600'000;
constexpr std::uint32_t kMillisPerMinute = 60'000;
constexpr std::uint32_t kMillisPerSecond = 1'000;
constexpr std::uint32_t kMicrosPerMilli = 1'000;

py::object datetime_to_python(const domain::SqlDateTime& value) {
    const auto date = value.calendar_date();
    const std::uint32_t ms = value.milliseconds();
    const int hour = static_cast<int>((ms / kMillisPerHour) % 24);
    const int minute = static_cast<int>((ms / kMillisPerMinute) % 60);
    const int second = static_cast<int>((ms / kMillisPerSecond) % 60);
    const int microsecond = static_cast<int>((ms % kMillisPerSecond) * kMicrosPerMilli);
    const PyDateTime_CAPI* api = datetime_api();
    PyObject* result =
        api->DateTime_FromDateAndTime(date.year, date.month, date.day, hour, minute, second,
                                      microsecond, Py_None, api->DateTimeType);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::object decimal_to_python(const domain::SqlDecimal& value) {
    const std::string digits = value.digits();
    py::tuple digit_tuple(digits.size());
    for (std::size_t i = 0; i < digits.size(); ++i) {
        digit_tuple[i] = py::int_(digits[i] - '0');
    }
    return decimal_class()(
        py::make_tuple(value.positive ? 0 : 1, digit_tuple, -static_cast<int>(value.scale)));
}

py::object guid_to_python(const domain::SqlGuid& value) {
    using namespace py::literals;
    const py::bytes raw(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size());
    return uuid_class()("bytes_le"_a = raw);
}

struct ValueToPython {
    py::object operator()(std::monostate) const { return py::none(); }
    py::object operator()(std::int64_t v) const { return py::int_(v); }
    py::object operator()(std::uint64_t v) const { return py::int_(v); }
    py::object operator()(double v) const { return py::float_(v); }
    py::object operator()(bool v) const { return py::bool_(v); }
    py::object operator()(const std::string& v) const { return text_to_python(v); }
    py::object operator()(const domain::ByteVector& v) const {
        return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
    }
    py::object operator()(const domain::SqlDateTime& v) const { return datetime_to_python(v); }
    py::object operator()(const domain::SqlDecimal& v) const { return decimal_to_python(v); }
    py::object operator()(const domain::SqlGuid& v) const { return guid_to_python(v); }
    py::object operator()(const domain::LazyLob& v) const { return py::cast(v); }
};

}  // namespace

py::str text_to_python(std::string_view utf8) {
    PyObject* text =
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

py::object value_to_python(const domain::SqlValue& value) {
    if (value.valueless_by_exception()) {
        throw std::runtime_error("column value holds no alternative");
    }
    return std::visit(ValueToPython{}, value);
}

py::dict row_to_dict(const domain::DecodedRow& row) {
    return row_to_dict(row, column_keys(row));
}

std::vector<py::str> column_keys(const domain::DecodedRow& row) {
    std::vector<py::str> keys;
    keys.reserve(row.size());
    for (const auto& [name, value] : row) {
        keys.push_back(text_to_python(name));
    }
    return keys;
}

py::dict row_to_dict(const domain::DecodedRow& row, const std::vector<py::str>& keys) {
    py::dict dict;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const py::object key = i < keys.size() ? py::object(keys[i]) : text_to_python(row[i].first);
        dict[key] = value_to_python(row[i].second);
    }
    return dict;
}

}  // namespace sdf::bindings
