#include "bindings/arrow_binding.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <utility>

#include "application/arrow_batch_walk.h"
#include "application/arrow_c_abi.h"
#include "bindings/decode_threads.h"

namespace sdf::bindings {

namespace {

using application::ArrowBatchWalk;
using application::SqlceDatabase;

// Capsule names of the Arrow PyCapsule interface.
constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kArrayCapsule = "arrow_array";
constexpr const char* kStreamCapsule = "arrow_array_stream";

// A capsule owns its struct: when the consumer has not taken the content over (moved it and
// left release null), the struct is released first.
template <typename Struct>
void destroy_capsule(PyObject* capsule, const char* name) {
    auto* content = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
    // The lookup fails, with a Python error set, when the capsule no longer carries the expected
    // name. A destructor has no caller to raise to, so the error is cleared and the struct left
    // alone.
    if (content == nullptr) {
        PyErr_Clear();
        return;
    }
    if (content->release != nullptr) {
        content->release(content);
    }
    // release frees only what the struct points to; the struct itself came from make_unique and is
    // deleted here even after a consumer emptied it.
    delete content;
}

void destroy_schema_capsule(PyObject* capsule) {
    destroy_capsule<ArrowSchema>(capsule, kSchemaCapsule);
}
void destroy_array_capsule(PyObject* capsule) {
    destroy_capsule<ArrowArray>(capsule, kArrayCapsule);
}
void destroy_stream_capsule(PyObject* capsule) {
    destroy_capsule<ArrowArrayStream>(capsule, kStreamCapsule);
}

// The struct comes in filled; the capsule made of it owns it from here on.
template <typename Struct>
py::capsule make_capsule(std::unique_ptr<Struct> content, const char* name,
                         PyCapsule_Destructor destroy) {
    py::capsule capsule(content.get(), name, destroy);
    // Given up only once the capsule exists: if creating it throws, content still deletes the
    // struct, and without this call both would delete it.
    static_cast<void>(content.release());
    return capsule;
}

// What a read_arrow call chose: enough to start any number of independent walks.
struct StreamRequest {
    std::shared_ptr<const SqlceDatabase> database;
    std::string table_name;
    std::vector<std::size_t> columns;
    std::size_t batch_rows;
    unsigned threads;
    std::optional<application::TableShare> share;

    std::unique_ptr<ArrowBatchWalk> open() const {
        return std::make_unique<ArrowBatchWalk>(database, table_name, columns, batch_rows, threads,
                                                share);
    }
};

py::capsule schema_capsule(const ArrowBatchWalk& stream) {
    auto schema = std::make_unique<ArrowSchema>();
    stream.export_schema(schema.get());
    return make_capsule(std::move(schema), kSchemaCapsule, &destroy_schema_capsule);
}

// One batch of rows. __arrow_c_array__ hands its columns over once.
class ArrowBatch {
public:
    // rows_ reads array_ after it was moved in, which works because members are initialized in the
    // order they are declared below.
    ArrowBatch(std::unique_ptr<ArrowSchema> schema, std::unique_ptr<ArrowArray> array)
        : schema_(std::move(schema)), array_(std::move(array)), rows_(array_->length) {}
    ArrowBatch(ArrowBatch&&) = default;
    ~ArrowBatch() {
        // Only a batch that was not exported or moved from still holds its structs here.
        if (schema_ && schema_->release != nullptr) {
            schema_->release(schema_.get());
        }
        if (array_ && array_->release != nullptr) {
            array_->release(array_.get());
        }
    }

    py::tuple export_array(const py::object& /*requested_schema*/) {
        // The first export moves array_ into a capsule and leaves it null, which marks the batch
        // as spent.
        if (!array_) {
            throw py::value_error("the batch was already exported");
        }
        py::capsule schema =
            make_capsule(std::move(schema_), kSchemaCapsule, &destroy_schema_capsule);
        py::capsule array = make_capsule(std::move(array_), kArrayCapsule, &destroy_array_capsule);
        return py::make_tuple(schema, array);
    }
    std::int64_t rows() const { return rows_; }

private:
    std::unique_ptr<ArrowSchema> schema_;
    std::unique_ptr<ArrowArray> array_;
    std::int64_t rows_;
};

// A walk handing out ArrowBatch objects; errors arrive as Python exceptions (InvalidSdfError
// for a damaged row).
class ArrowBatchIterator {
public:
    explicit ArrowBatchIterator(std::unique_ptr<ArrowBatchWalk> stream)
        : stream_(std::move(stream)) {}

    ArrowBatch next() {
        auto array = std::make_unique<ArrowArray>();
        bool more = false;
        {
            // Rows are decoded without Python: other threads run meanwhile.
            py::gil_scoped_release unlocked;
            // The lock is taken back when this block ends, also when next_batch throws, so the
            // code after it and the translation of errors can use Python again.
            more = stream_->next_batch(array.get());
        }
        if (!more) {
            throw py::stop_iteration();
        }
        auto schema = std::make_unique<ArrowSchema>();
        // Each batch gets a schema struct of its own, because __arrow_c_array__ gives schema and
        // array away together.
        stream_->export_schema(schema.get());
        return ArrowBatch(std::move(schema), std::move(array));
    }

private:
    std::unique_ptr<ArrowBatchWalk> stream_;
};

py::capsule stream_capsule(const StreamRequest& request) {
    auto stream = std::make_unique<ArrowArrayStream>();
    ArrowBatchWalk::export_to(request.open(), stream.get());
    return make_capsule(std::move(stream), kStreamCapsule, &destroy_stream_capsule);
}

// The NULLs of each of the request's columns, counted in one walk over its rows (each batch
// decoded, counted and dropped), without the interpreter's lock.
std::vector<std::int64_t> null_counts(const StreamRequest& request) {
    const py::gil_scoped_release release;
    const std::unique_ptr<ArrowBatchWalk> walk = request.open();
    std::vector<std::int64_t> counts(request.columns.size(), 0);
    ArrowArray batch{};
    while (walk->next_batch(&batch)) {
        for (std::int64_t i = 0; i < batch.n_children; ++i) {
            counts[static_cast<std::size_t>(i)] += batch.children[i]->null_count;
        }
        batch.release(&batch);
    }
    return counts;
}

}  // namespace

void register_arrow_classes(py::module_& module) {
    py::class_<ArrowBatch>(module, "ArrowBatch",
                           "One batch of rows as Arrow columns, produced by iterating an "
                           "ArrowTableStream.")
        .def("__arrow_c_array__", &ArrowBatch::export_array,
             py::arg("requested_schema") = py::none(),
             "Hand the batch over as Arrow PyCapsules (schema, array); possible once.")
        .def_property_readonly("num_rows", &ArrowBatch::rows);

    py::class_<ArrowBatchIterator>(module, "ArrowBatchIterator",
                                   "Iterator over the batches of one walk over a table.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &ArrowBatchIterator::next);

    py::class_<StreamRequest>(
        module, "ArrowTableStream",
        "A table's rows as Arrow data, produced by SqlceDatabase.read_arrow(). Every "
        "__arrow_c_stream__ call or iteration starts a new walk from the first row.")
        .def(
            "__arrow_c_schema__",
            [](const StreamRequest& request) { return schema_capsule(*request.open()); },
            "The schema of the batches as an Arrow PyCapsule.")
        .def(
            "__arrow_c_stream__",
            [](const StreamRequest& request, const py::object& /*requested_schema*/) {
                return stream_capsule(request);
            },
            py::arg("requested_schema") = py::none(),
            "A new Arrow C stream over the rows as a PyCapsule; the requested schema is not "
            "applied.")
        .def(
            "__iter__",
            [](const StreamRequest& request) { return ArrowBatchIterator(request.open()); },
            py::keep_alive<0, 1>())
        .def("null_counts", &null_counts,
             "The number of NULLs in each of the stream's columns, in their order, counted in one "
             "walk over the rows (nothing is kept).");
}

py::object make_arrow_stream(std::shared_ptr<const SqlceDatabase> database,
                             const TableName& table_name,
                             const std::optional<std::vector<TableName>>& columns,
                             std::int64_t batch_rows, std::optional<std::int64_t> threads,
                             std::optional<std::pair<std::int64_t, std::int64_t>> share) {
    const parsing::TableDefinition& table = database->find_table(table_name.utf8);
    if (batch_rows < 1) {
        throw py::value_error("batch_rows must be at least 1");
    }
    StreamRequest request{database,
                          table_name.utf8,
                          {},
                          static_cast<std::size_t>(batch_rows),
                          decode_threads(threads),
                          std::nullopt};
    if (share) {
        const auto [index, count] = *share;
        if (count < 1 || static_cast<std::uint64_t>(count) > application::kMaxTableShares ||
            index < 0 || index >= count) {
            throw py::value_error("share must be (index, count) with 0 <= index < count <= " +
                                  std::to_string(application::kMaxTableShares));
        }
        request.share = application::TableShare{static_cast<std::uint64_t>(index),
                                                static_cast<std::uint64_t>(count)};
    }
    if (!columns) {
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            request.columns.push_back(i);
        }
    }
    for (const TableName& wanted : columns.value_or(std::vector<TableName>{})) {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < table.columns.size() && !found; ++i) {
            if (table.columns[i].name == wanted.utf8) {
                found = i;
            }
        }
        if (!found) {
            py::set_error(PyExc_KeyError, text_to_python(wanted.utf8));
            throw py::error_already_set();
        }
        if (std::find(request.columns.begin(), request.columns.end(), *found) !=
            request.columns.end()) {
            throw py::value_error("column chosen twice: " + wanted.utf8);
        }
        request.columns.push_back(*found);
    }
    return py::cast(std::move(request));
}

}  // namespace sdf::bindings
