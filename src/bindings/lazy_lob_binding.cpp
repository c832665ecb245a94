/*
 * Gives Python two ways to get at a long value: read the whole of it at once, or walk it chunk by
 * chunk. Both refuse a closed source first, then do the reading with the interpreter's lock
 * released and take the lock back before building any Python object. Comparison goes through the
 * full read, while repr uses only the value's kind and size.
 */
#include "bindings/lazy_lob_binding.h"

#include <memory>
#include <optional>

#include "bindings/value_conversion.h"
#include "domain/errors.h"
#include "domain/row_values.h"

namespace sdf::bindings {

namespace {

// Walks a long value's chunks (one long-value page each). Shares the value's source, which in
// turn shares the page storage, so it stays readable after its database object is gone.
class LazyLobChunkIterator {
public:
    // A null source counts as zero chunks, so the first __next__ stops at once.
    explicit LazyLobChunkIterator(std::shared_ptr<const domain::ILazyLobSource> source)
        : source_(std::move(source)), end_index_(source_ ? source_->chunk_count() : 0) {}

    py::bytes next() {
        // Checked before the end test, so once the source is closed even a finished iterator
        // raises DatabaseClosedException instead of StopIteration.
        if (source_ && source_->closed()) {
            throw domain::DatabaseClosedException();
        }
        if (next_index_ >= end_index_) {
            throw py::stop_iteration();
        }
        // A failed read leaves the index where it is, so the next call tries the same chunk.
        if (!held_chunk_) {
            // The inner scope ends the release before py::bytes is built below, which needs the
            // lock.
            const py::gil_scoped_release release;
            held_chunk_ = source_->read_chunk(next_index_);
        }
        // The chunk is dropped and the index advanced only after the bytes object exists. If
        // creating it throws, held_chunk_ still has the data and the next call hands out the same
        // chunk without reading it again.
        py::bytes chunk(reinterpret_cast<const char*>(held_chunk_->data()), held_chunk_->size());
        held_chunk_.reset();
        ++next_index_;
        return chunk;
    }

    // The total number of chunks, not those remaining: after two of five have been returned this
    // still gives 5.
    std::uint64_t length() const { return source_ ? source_->chunk_count() : 0; }

    std::string repr() const {
        return "<LazyLobChunkIterator chunk " + std::to_string(next_index_) + " of " +
               std::to_string(end_index_) + ">";
    }

private:
    // Must stay declared before end_index_, whose initializer calls through this member after the
    // constructor parameter has been moved from.
    std::shared_ptr<const domain::ILazyLobSource> source_;
    std::uint64_t next_index_ = 0;
    std::uint64_t end_index_ = 0;
    std::optional<domain::ByteVector> held_chunk_;
};

void ensure_open(const domain::LazyLob& lob);

// Returns str for a text value and bytes for a binary one. The result is first collected in a C++
// buffer, because no Python object may be created while the lock is released.
py::object read_lob(const domain::LazyLob& lob) {
    ensure_open(lob);
    if (lob.is_text()) {
        std::string text;
        {
            const py::gil_scoped_release release;
            text = lob.read_text();
        }
        return text_to_python(text);
    }
    domain::ByteVector bytes;
    {
        const py::gil_scoped_release release;
        bytes = lob.read_all();
    }
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A value without a source passes as open.
void ensure_open(const domain::LazyLob& lob) {
    if (lob.source() && lob.source()->closed()) {
        throw domain::DatabaseClosedException();
    }
}

// Both sides are read in full and compared by Python's rules, so a text value never equals a
// binary one, even when both are empty. A closed database on either side raises rather than giving
// False.
py::object lob_equals(const domain::LazyLob& self, const py::object& other) {
    if (py::isinstance<domain::LazyLob>(other)) {
        return py::bool_(read_lob(self).equal(read_lob(other.cast<const domain::LazyLob&>())));
    }
    if (py::isinstance<py::str>(other) || py::isinstance<py::bytes>(other)) {
        return py::bool_(read_lob(self).equal(other));
    }
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

// Skips ensure_open, so a value can still be printed after its database is closed. The length is
// the stored byte count, not characters.
std::string lob_repr(const domain::LazyLob& lob) {
    return std::string("<LazyLob ") + (lob.is_text() ? "text" : "binary") +
           " length=" + std::to_string(lob.size()) + ">";
}

}  // namespace

void register_lazy_lob_classes(py::module_& module) {
    // Registered before LazyLob so that the signature pybind11 generates for read_chunks shows the
    // Python class name instead of the C++ one.
    py::class_<LazyLobChunkIterator>(module, "LazyLobChunkIterator",
                                     "Lazy iterator over the chunks (LOB pages) of a LazyLob, "
                                     "produced by LazyLob.read_chunks().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &LazyLobChunkIterator::next)
        .def("__len__", &LazyLobChunkIterator::length)
        .def("__repr__", &LazyLobChunkIterator::repr);

    py::class_<domain::LazyLob>(module, "LazyLob",
                                "Ленивое LOB-значение (NText/Image), читаемое по требованию.")
        .def("read", &read_lob)
        .def("read_chunks",
             [](const domain::LazyLob& lob) {
                 // Raises from read_chunks itself when the database is already closed, rather than
                 // at the first __next__.
                 ensure_open(lob);
                 return LazyLobChunkIterator(lob.source());
             })
        .def_property_readonly("size", &domain::LazyLob::size,
                               "Stored length in bytes (for ntext, bytes of UTF-16LE or of the "
                               "one-byte form as stored, not characters); reads no data.")
        .def_property_readonly("is_text", &domain::LazyLob::is_text,
                               "True for an ntext value (read() gives str), False for image "
                               "(bytes).")
        .def("__eq__", &lob_equals)
        .def("__repr__", &lob_repr);
}

}  // namespace sdf::bindings
