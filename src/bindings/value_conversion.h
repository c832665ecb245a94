#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "application/table_row_range.h"
#include "domain/bytes.h"
#include "domain/row_values.h"

namespace sdf::bindings {

namespace py = pybind11;

// UTF-8 from the reader to a Python str. Stored text may hold lone UTF-16 surrogates (written as
// their three-byte pattern); they are kept in the str instead of failing the whole row.
py::str text_to_python(std::string_view utf8);

// A table name passed in from Python. Names read from a file may hold lone UTF-16 surrogates
// (list_tables keeps them), so the argument is encoded with surrogatepass: every name the
// reader hands out can be handed back.
struct TableName {
    std::string utf8;
};

// Choices the caller makes about the Python form of values.
struct ValueOptions {
    // Money as decimal.Decimal with exactly four digits after the point instead of the nearest
    // float; the stored count of ten-thousandths is exact either way.
    bool money_as_decimal = false;
};

// One column value as a new Python object (None, int, float, bool, str, bytes, datetime,
// Decimal, UUID or LazyLob).
py::object value_to_python(const domain::SqlValue& value, ValueOptions options = {});

// Makes the dicts of one table's rows, keys in column order. The first row's column names
// become a prototype dict (each name to None); every row's dict is a copy of it, which takes its
// keys table whole, with the values then replaced in place. The copy has the same compact
// string-keyed table as a dict built key by key, without the inserts and the resize on the way.
class RowDictMaker {
public:
    explicit RowDictMaker(ValueOptions options = {}) : options_(options) {}

    py::dict make(const domain::DecodedRow& row);

private:
    ValueOptions options_;
    std::vector<py::str> keys_;
    // Made with the first row, so that a maker may be made without the interpreter's lock.
    py::object prototype_;
};

// The dict of one row on its own; the rows of one table are made faster through a RowDictMaker.
py::dict row_to_dict(const domain::DecodedRow& row);

// The joined bytes of a few rows of a walk, copied out of it so that they can be decoded after
// the walk has moved on (the walk runs without the interpreter's lock, the decoding into Python
// objects with it): one buffer, and where each record ends in it.
class RecordBatch {
public:
    void clear() {
        bytes_.clear();
        ends_.clear();
    }
    void add(domain::ByteSpan record) {
        bytes_.insert(bytes_.end(), record.begin(), record.end());
        ends_.push_back(bytes_.size());
    }
    std::size_t size() const { return ends_.size(); }
    domain::ByteSpan at(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return domain::ByteSpan(bytes_).subspan(begin, ends_[i] - begin);
    }

private:
    domain::ByteVector bytes_;
    std::vector<std::size_t> ends_;
};

// Makes the dicts of one table's rows straight from their records: each value becomes its
// Python object as the record decoder hands it over (text from its stored UTF-16 in one step),
// with no decoded row between; keys as RowDictMaker makes them. Needs the interpreter's lock.
class RecordDictMaker {
public:
    RecordDictMaker(const application::TableRowRange& range, ValueOptions options);
    ~RecordDictMaker();
    RecordDictMaker(const RecordDictMaker&) = delete;
    RecordDictMaker& operator=(const RecordDictMaker&) = delete;

    // The dict of `record`, row `row` of the walk (counted from 0): an InvalidSdfException met
    // while decoding it is raised with the row's place added ("... (row N of table T)").
    py::dict make(domain::ByteSpan record, std::uint64_t row);

private:
    class ValueSink;

    const application::TableRowRange& range_;
    std::vector<py::str> keys_;
    py::object prototype_;
    std::unique_ptr<ValueSink> sink_;
};

}  // namespace sdf::bindings

namespace pybind11::detail {

template <>
struct type_caster<sdf::bindings::TableName> {
    PYBIND11_TYPE_CASTER(sdf::bindings::TableName, const_name("str"));

    bool load(handle source, bool /*convert*/) {
        if (!source || !PyUnicode_Check(source.ptr())) {
            // bytes and the like convert as pybind11 converts any string argument.
            make_caster<std::string> plain;
            if (!plain.load(source, false)) {
                return false;
            }
            value.utf8 = cast_op<std::string&&>(std::move(plain));
            return true;
        }
        object encoded = reinterpret_steal<object>(
            PyUnicode_AsEncodedString(source.ptr(), "utf-8", "surrogatepass"));
        if (!encoded) {
            PyErr_Clear();
            return false;
        }
        value.utf8.assign(PyBytes_AS_STRING(encoded.ptr()),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
        return true;
    }

    static handle cast(const sdf::bindings::TableName& name, return_value_policy, handle) {
        return sdf::bindings::text_to_python(name.utf8).release();
    }
};

}  // namespace pybind11::detail
