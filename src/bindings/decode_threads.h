#pragma once

#include <cstdint>
#include <optional>

namespace sdf::bindings {

// The threads a read decodes its rows with, from the `threads=` argument of a call: that many
// when given (ValueError when below 1), else the usable cores; at most kMaxDecodeThreads.
unsigned decode_threads(std::optional<std::int64_t> threads);

// More threads than this only wait on one another for the file and the page cache.
inline constexpr std::int64_t kMaxDecodeThreads = 64;

}  // namespace sdf::bindings
