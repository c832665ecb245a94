#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "application/arrow_c_abi.h"
#include "domain/bytes.h"

namespace sdf::application {

// Fills `out` with an array that owns `buffers` (an empty buffer is exported as a null pointer,
// as Arrow expects of an absent validity bitmap) and `children`, which it takes over: their
// release callbacks are then called by the release of `out`, unless a consumer has moved a child
// out (left its release null). `out`'s release frees everything it owns.
void export_array(std::int64_t length, std::int64_t null_count,
                  std::vector<domain::ByteVector> buffers, std::vector<ArrowArray> children,
                  ArrowArray* out);

// Fills `out` with a schema node owning copies of its texts and taking over `children` as
// export_array does. `metadata` is already in Arrow's binary key-value form; empty for none.
void export_schema(const std::string& format, const std::string& name, const std::string& metadata,
                   std::int64_t flags, std::vector<ArrowSchema> children, ArrowSchema* out);

}  // namespace sdf::application
