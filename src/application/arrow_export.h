#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "application/arrow_c_abi.h"
#include "application/batch_memory.h"

namespace sdf::application {

// The Arrow C data interface is spoken by hand here, on purpose. nanoarrow (the Arrow project's
// C library, made to be vendored) was weighed for it: what it would replace is about 300 lines
// (this file, the struct definitions of arrow_c_abi.h and the stream callbacks of
// arrow_batch_walk.cpp); taken in, it is about 9,000 lines of C with a header to configure, and
// its arrays own each buffer as an ArrowBuffer with a deallocator of its own, where an array here
// owns all its buffers in one holder sharing the batch's region (batch_memory.h), one allocation
// a batch. The column builders, where the time goes, are this reader's own either way.

// The most buffers an exported array has: validity, offsets or values, data.
inline constexpr std::size_t kMaxArrowBuffers = 3;

// Fills `out` with an array that owns `buffers`, moved out of the span (at most
// kMaxArrowBuffers; an empty buffer is exported as a null pointer, as Arrow expects of an absent
// validity bitmap), and `children`, which it takes over: their release callbacks are then called
// by the release of `out`, unless a consumer has moved a child out (left its release null).
// `out`'s release frees everything it owns.
void export_array(std::int64_t length, std::int64_t null_count, std::span<ArrowBufferBytes> buffers,
                  std::vector<ArrowArray> children, ArrowArray* out);

// One key-value pair of a field's metadata.
struct ArrowMetadataEntry {
    std::string_view key;
    std::string_view value;
};

// Fills `out` with a schema node owning copies of its texts and taking over `children` as
// export_array does. `metadata` is encoded in Arrow's binary key-value form; none when empty.
void export_schema(std::string_view format, std::string_view name,
                   std::span<const ArrowMetadataEntry> metadata, std::int64_t flags,
                   std::vector<ArrowSchema> children, ArrowSchema* out);

}  // namespace sdf::application
