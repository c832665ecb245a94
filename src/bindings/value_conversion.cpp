/*
 * Builds the Python object for each kind of column value and gathers a row's objects into a dict.
 * There are two ways to a row dict: RowDictMaker converts an already decoded row through
 * value_to_python, while RecordDictMaker has the range decode a stored record straight into a sink
 * that makes the Python objects, with no SqlValue in between. Both copy a prototype dict whose
 * keys are already in place and then fill in the values. Everything here creates or touches Python
 * objects, so the GIL must be held throughout.
 */
#include "bindings/value_conversion.h"

#include <datetime.h>

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

#include "domain/coding.h"
#include "domain/errors.h"
#include "domain/value_text.h"

namespace sdf::bindings {

namespace {

// The standard classes values are built from, looked up once on first use.
py::object cached_class(py::gil_safe_call_once_and_store<py::object>& storage, const char* module,
                        const char* name) {
    // Each caller passes its own static storage, so one storage must serve one class only. The
    // GIL-safe once-call matters because an import can release the GIL, and a plain function-local
    // static could then deadlock with a second thread.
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
            // PyCapsule_Import has set the Python error when it returns null. Throwing from inside
            // the once-call leaves the storage unset, so the next call tries again.
            if (api == nullptr) {
                throw py::error_already_set();
            }
            return api;
        })
        .get_stored();
}

constexpr std::uint32_t kMicrosPerMilli = 1'000;

// The result is a naive datetime (no tzinfo), with milliseconds scaled up: 997 becomes 997000
// microseconds. A year outside Python's 1 to 9999 makes the C call fail, and its ValueError is
// passed on.
py::object datetime_to_python(const domain::SqlDateTime& value) {
    const auto date = value.calendar_date();
    const domain::SqlDateTime::TimeOfDay time = value.time_of_day();
    const int hour = static_cast<int>(time.hour);
    const int minute = static_cast<int>(time.minute);
    const int second = static_cast<int>(time.second);
    const int microsecond = static_cast<int>(time.millisecond * kMicrosPerMilli);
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
    // Going through text keeps each digit, which a float would not: "1.50" gives Decimal('1.50'),
    // trailing zero included.
    return decimal_class()(py::str(domain::decimal_text(value)));
}

py::object safe_uuid_unknown() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result(
            [] { return py::module_::import("uuid").attr("SafeUUID").attr("unknown"); })
        .get_stored();
}

// The unsigned integer of 16 big-endian bytes. Python 3.13 makes it in one call; before it, it
// is built from the two 64-bit halves.
py::object int_from_big_endian(const std::array<std::uint8_t, 16>& bytes) {
#if PY_VERSION_HEX >= 0x030D0000
    return py::reinterpret_steal<py::object>(
        PyLong_FromUnsignedNativeBytes(bytes.data(), bytes.size(), Py_ASNATIVEBYTES_BIG_ENDIAN));
#else
    // Failure in this function is told by an empty object with the Python error still set;
    // guid_to_python clears that error and falls back.
    const auto high = py::reinterpret_steal<py::object>(
        PyLong_FromUnsignedLongLong(domain::load_be64(bytes.data())));
    const auto low = py::reinterpret_steal<py::object>(
        PyLong_FromUnsignedLongLong(domain::load_be64(bytes.data() + 8)));
    const auto half_width = py::reinterpret_steal<py::object>(PyLong_FromLong(64));
    if (!high || !low || !half_width) {
        return py::object();
    }
    // Computes (high << 64) | low. Bytes that are zero but for a 1 at index 7 and a 2 at index 15
    // give high 1 and low 2, so the result is 2**64 + 2.
    const auto shifted =
        py::reinterpret_steal<py::object>(PyNumber_Lshift(high.ptr(), half_width.ptr()));
    if (!shifted) {
        return py::object();
    }
    return py::reinterpret_steal<py::object>(PyNumber_Or(shifted.ptr(), low.ptr()));
#endif
}

// UUID(bytes_le=...) stores two attributes, the 128-bit integer of the bytes in big-endian
// order and is_safe = SafeUUID.unknown; its keyword-argument __init__ costs more than the rest of
// a row. The object is made the same way directly, with UUID.__init__ as the fallback should the
// class ever refuse it.
py::object guid_to_python(const domain::SqlGuid& value) {
    const std::array<std::uint8_t, 16> big_endian = value.rfc4122_bytes();
    const py::object cls = uuid_class();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    const py::object number = int_from_big_endian(big_endian);
    if (number) {
        const py::tuple no_arguments;
        // tp_new makes the bare object without running __init__, so both attributes have to be set
        // by hand before it is handed out.
        auto made =
            py::reinterpret_steal<py::object>(type->tp_new(type, no_arguments.ptr(), nullptr));
        // UUID's own __setattr__ raises TypeError to keep instances immutable; the generic setter
        // goes past it.
        if (made && PyObject_GenericSetAttr(made.ptr(), py::str("int").ptr(), number.ptr()) == 0 &&
            PyObject_GenericSetAttr(made.ptr(), py::str("is_safe").ptr(),
                                    safe_uuid_unknown().ptr()) == 0) {
            return made;
        }
    }
    // Whichever step failed may have left an error set, and it must be gone before Python code is
    // called again. The fallback passes the bytes in their stored order, which is what bytes_le
    // expects, not the big-endian copy.
    PyErr_Clear();
    using namespace py::literals;
    const py::bytes raw(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size());
    return cls("bytes_le"_a = raw);
}

py::object money_to_python(const domain::SqlMoney& value, ValueOptions options) {
    // The Decimal is made from the exact decimal text. A double cannot hold most decimal fractions
    // exactly, 0.10 for one, so the float form is an approximation.
    if (options.money_as_decimal) {
        return decimal_class()(py::str(value.decimal_text()));
    }
    return py::float_(value.to_double());
}

// Adopts a new reference from the C API, or raises the error it set.
py::object adopt(PyObject* made) {
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(made);
}

// Visitor with one overload for each alternative of SqlValue. The separate bool overload gives
// True or False where the SQLite batches give 1 or 0, and a LazyLob is wrapped as its own Python
// object. Only money depends on the options.
struct ValueToPython {
    ValueOptions options;

    py::object operator()(std::monostate) const { return py::none(); }
    py::object operator()(std::int64_t v) const { return adopt(PyLong_FromLongLong(v)); }
    py::object operator()(std::uint64_t v) const { return adopt(PyLong_FromUnsignedLongLong(v)); }
    py::object operator()(double v) const { return adopt(PyFloat_FromDouble(v)); }
    py::object operator()(bool v) const { return py::bool_(v); }
    py::object operator()(const std::string& v) const { return text_to_python(v); }
    py::object operator()(const domain::ByteVector& v) const {
        return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
    }
    py::object operator()(const domain::SqlDateTime& v) const { return datetime_to_python(v); }
    py::object operator()(const domain::SqlDecimal& v) const { return decimal_to_python(v); }
    py::object operator()(const domain::SqlGuid& v) const { return guid_to_python(v); }
    py::object operator()(const domain::LazyLob& v) const { return py::cast(v); }
    py::object operator()(const domain::SqlMoney& v) const { return money_to_python(v, options); }
};

}  // namespace

// With surrogatepass the bytes ED A0 80 decode to the lone surrogate U+D800 instead of raising.
// Other malformed UTF-8 still raises UnicodeDecodeError.
py::str text_to_python(std::string_view utf8) {
    PyObject* text =
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

py::object value_to_python(const domain::SqlValue& value, ValueOptions options) {
    // A variant is left without a value when an assignment to it threw midway; std::visit could
    // not dispatch on it.
    if (value.valueless_by_exception()) {
        throw std::runtime_error("column value holds no alternative");
    }
    return std::visit(ValueToPython{options}, value);
}

py::dict row_to_dict(const domain::DecodedRow& row) {
    // The temporary maker builds its keys and prototype for this one row. For many rows, one maker
    // kept across them saves that work.
    return RowDictMaker().make(row);
}

// The first row fixes the keys, and later rows are matched to them by position, not by name, so
// one maker should serve rows of one column layout. A shorter row leaves None under the remaining
// keys, and a longer one takes the extra keys from its own names.
py::dict RowDictMaker::make(const domain::DecodedRow& row) {
    if (!prototype_) {
        py::object prototype = adopt(PyDict_New());
        std::vector<py::str> keys;
        for (const auto& [name, value] : row) {
            keys.push_back(text_to_python(name));
            if (PyDict_SetItem(prototype.ptr(), keys.back().ptr(), Py_None) != 0) {
                throw py::error_already_set();
            }
        }
        // Both members are set only after the loop has succeeded, so a failure above leaves the
        // maker as new and the next call starts over.
        keys_ = std::move(keys);
        prototype_ = std::move(prototype);
    }
    // The copy already holds the keys in column order, so the loop only replaces values. When two
    // columns share a name, the later value wins.
    auto dict = py::reinterpret_steal<py::dict>(adopt(PyDict_Copy(prototype_.ptr())).release());
    for (std::size_t i = 0; i < row.size(); ++i) {
        const py::object key =
            i < keys_.size() ? py::object(keys_[i]) : text_to_python(row[i].first);
        const py::object value = value_to_python(row[i].second, options_);
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return dict;
}

// Holds the Python object of each value of the row being decoded, in column order.
class RecordDictMaker::ValueSink final : public parsing::IRecordValueSink {
public:
    // There is one slot per column and the vector never grows, so each `target` must be below
    // `columns`.
    ValueSink(std::size_t columns, ValueOptions options) : values_(columns), options_(options) {}

    void null(std::size_t target) override { values_[target] = py::none(); }
    void signed_integer(std::size_t target, std::int64_t value) override {
        values_[target] = adopt(PyLong_FromLongLong(value));
    }
    void unsigned_integer(std::size_t target, std::uint64_t value) override {
        values_[target] = adopt(PyLong_FromUnsignedLongLong(value));
    }
    void real(std::size_t target, float value) override {
        // Widening to double is exact, so the float's own rounding shows: a stored 0.1 comes out
        // as 0.10000000149011612.
        values_[target] = adopt(PyFloat_FromDouble(value));
    }
    void double_float(std::size_t target, double value) override {
        values_[target] = adopt(PyFloat_FromDouble(value));
    }
    void bit(std::size_t target, bool value) override { values_[target] = py::bool_(value); }
    void money(std::size_t target, domain::SqlMoney value) override {
        values_[target] = money_to_python(value, options_);
    }
    void datetime(std::size_t target, domain::SqlDateTime value) override {
        values_[target] = datetime_to_python(value);
    }
    void numeric(std::size_t target, const domain::SqlDecimal& value) override {
        values_[target] = decimal_to_python(value);
    }
    void guid(std::size_t target, const domain::SqlGuid& value) override {
        values_[target] = guid_to_python(value);
    }
    void text(std::size_t target, domain::ByteSpan stored, bool one_byte_text) override {
        const char* data = reinterpret_cast<const char*>(stored.data());
        if (one_byte_text) {
            // One byte a character, each its own code point (as stored_text_to_utf8 reads it).
            values_[target] = adopt(
                PyUnicode_DecodeLatin1(data, static_cast<Py_ssize_t>(stored.size()), nullptr));
            return;
        }
        // UTF-16LE, lone surrogates kept (surrogatepass); an odd last byte is no character.
        int little_endian = -1;
        // The byte order is fixed at -1, so a leading FF FE stays in the text as U+FEFF instead of
        // being taken as a byte order mark. Clearing the lowest bit of the size drops an odd byte:
        // 7 stored bytes are read as 6, three code units.
        values_[target] = adopt(
            PyUnicode_DecodeUTF16(data, static_cast<Py_ssize_t>(stored.size() & ~std::size_t{1}),
                                  "surrogatepass", &little_endian));
    }
    void binary(std::size_t target, domain::ByteSpan bytes) override {
        // Python copies the bytes, so the record's memory need not outlive this call.
        values_[target] = adopt(PyBytes_FromStringAndSize(
            reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
    }
    void long_value(std::size_t target, domain::LazyLob value) override {
        values_[target] = py::cast(std::move(value));
    }

    // The value of column `i` of the row decoded last (None for a value never handed over).
    PyObject* value(std::size_t i) const { return values_[i] ? values_[i].ptr() : Py_None; }
    // Empties the slots but keeps their number, so a value missing from the next record reads as
    // None and not as the previous row's.
    void clear() {
        for (py::object& value : values_) {
            value = py::object();
        }
    }

private:
    std::vector<py::object> values_;
    ValueOptions options_;
};

// Keys come from the table's definition rather than from a first row, so they are ready before any
// record is decoded.
RecordDictMaker::RecordDictMaker(const application::TableRowRange& range, ValueOptions options)
    : range_(range),
      prototype_(adopt(PyDict_New())),
      sink_(std::make_unique<ValueSink>(range.table().columns.size(), options)) {
    for (const parsing::ColumnDefinition& column : range.table().columns) {
        keys_.push_back(text_to_python(column.name));
        if (PyDict_SetItem(prototype_.ptr(), keys_.back().ptr(), Py_None) != 0) {
            throw py::error_already_set();
        }
    }
}

// Defined here because destroying the unique_ptr needs the full ValueSink type, which only this
// file has.
RecordDictMaker::~RecordDictMaker() = default;

// decode_record fills the sink by column index, then the dict is put together from the slots in
// the same order.
py::dict RecordDictMaker::make(domain::ByteSpan record, std::uint64_t row) {
    try {
        range_.decode_record(record, range_.all_values(), *sink_);
    } catch (const domain::InvalidSdfException& error) {
        // A record that fails partway has already filled some slots; they are dropped before the
        // error that at_row makes from this one and `row` is raised.
        sink_->clear();
        std::rethrow_exception(range_.at_row(error, row));
    }
    auto dict = py::reinterpret_steal<py::dict>(adopt(PyDict_Copy(prototype_.ptr())).release());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        // value(i) lends its reference and the dict takes one of its own, so the values outlive
        // the clear() below.
        if (PyDict_SetItem(dict.ptr(), keys_[i].ptr(), sink_->value(i)) != 0) {
            throw py::error_already_set();
        }
    }
    // Without this the sink would keep the last row's objects, large ones included, alive until
    // the next call.
    sink_->clear();
    return dict;
}

}  // namespace sdf::bindings
