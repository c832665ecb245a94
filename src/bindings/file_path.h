#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace sdf::bindings {

// A file system path passed in from Python: a str, bytes or any os.PathLike, turned into the
// file system's byte string the way os.fsencode does (so a str holding surrogate escapes for
// undecodable bytes names the same file it was made from).
struct FilePath {
    std::string bytes;
};

}  // namespace sdf::bindings

namespace pybind11::detail {

template <>
struct type_caster<sdf::bindings::FilePath> {
    PYBIND11_TYPE_CASTER(sdf::bindings::FilePath, const_name("str | bytes | os.PathLike"));

    bool load(handle source, bool /*convert*/) {
        if (!source || !(PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr()) ||
                         PyObject_HasAttrString(source.ptr(), "__fspath__"))) {
            return false;
        }
        PyObject* encoded = nullptr;
        if (PyUnicode_FSConverter(source.ptr(), &encoded) == 0) {
            // The object claimed to be a path but is not one that encodes: let the error stand
            // for the caller to see rather than reporting a mismatch of overloads.
            throw error_already_set();
        }
        value.bytes.assign(PyBytes_AS_STRING(encoded),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        Py_DECREF(encoded);
        return true;
    }

    static handle cast(const sdf::bindings::FilePath& path, return_value_policy, handle) {
        return PyUnicode_DecodeFSDefaultAndSize(path.bytes.data(),
                                                static_cast<Py_ssize_t>(path.bytes.size()));
    }
};

}  // namespace pybind11::detail
